// A look inside a file system that must not change it: mounted read-only,
// without replaying its journal or log, on a fresh directory below /tmp
// that is unmounted and removed again when the value goes away.
#pragma once

#include <optional>
#include <string>

namespace grub_repair {

// The mount options that keep a file system of this type unchanged, or no
// value for a type the tool does not look into: ext2/3/4 "ro,noload" (no
// journal replay), Btrfs "ro,rescue=nologreplay", XFS "ro,norecovery";
// always with nodev, nosuid and noexec.
std::optional<std::string> read_only_mount_options(const std::string& fstype);

class ReadOnlyMount {
public:
    // Mounts `device` (of type `fstype`); `extra_options` are appended
    // ("subvolid=5"). Check ok() before use; error() says why not.
    ReadOnlyMount(const std::string& device, const std::string& fstype, const std::string& extra_options = "");
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

    bool ok() const { return mounted_; }
    const std::string& path() const { return dir_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace grub_repair
