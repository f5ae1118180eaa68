// A look inside a file system that must not change it: mounted read-only,
// without replaying its journal or log, on a fresh directory below /tmp
// that is unmounted and removed again when the value goes away. The driver's
// "ro" alone is not enough (ext4 cleans up orphan inodes on a read-only
// mount): the block device itself is set read-only (BLKROSET) for the look
// and its own flag is put back afterwards.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace grub_repair {

// The mount options that keep a file system of this type unchanged, or no
// value for a type the tool does not look into: ext2/3/4 "ro,noload" (no
// journal replay), Btrfs "ro,rescue=nologreplay", XFS "ro,norecovery";
// NTFS "ro" under the driver's own name ("ntfs3", "ntfs-3g"), so that a
// search by blkid's type "ntfs" never mounts Windows' partitions;
// always with nodev, nosuid and noexec.
std::optional<std::string> read_only_mount_options(const std::string& fstype);

// Ends every look that is open now, from any thread: unmounts it (lazily),
// puts back the device's read-only flag and removes the directory. For a
// stop that ends the program; a look whose constructor is still mounting
// is waited for. Looks made afterwards are refused.
void end_read_only_looks();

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

    // Takes the look down; a second call does nothing.
    void end();

private:
    friend void end_read_only_looks();
    void end_locked();  // with the looks' lock held

    std::string dir_;
    std::string error_;
    bool mounted_ = false;
    bool holds_flag_ = false;  // shares the hold of the device's read-only flag
    dev_t rdev_ = 0;
};

}  // namespace grub_repair
