// The text of a hand-made Boot Loader Specification entry and the values it
// is built from. Pure functions over file contents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace grub_repair {

struct OsIdentity {
    std::string name = "Linux";
    std::string version;  // empty: none
};

// NAME= and VERSION_ID= of an os-release text; a later line of a key wins.
OsIdentity parse_os_identity(std::string_view os_release_text);

// "{name}" or "{name} {version}".
std::string bls_title(const OsIdentity& identity);

// The trimmed machine-id text; "unknown" when there is none, when it is
// empty, or when it could not stand as part of a file name.
std::string bls_machine_id(const std::optional<std::string>& machine_id_text);

// The five lines of the entry for one kernel, each ended by a line feed.
// A root mounted through a Btrfs subvolume adds "rootflags=subvol=<path>"
// to the options, or the kernel would mount the file system's default
// subvolume, where the system may not be.
std::string bls_entry_text(const std::string& kernel_ver, const std::string& title, const std::string& root_device,
                           const std::string& distro_type,
                           const std::optional<std::string>& root_subvolume = std::nullopt);

}  // namespace grub_repair
