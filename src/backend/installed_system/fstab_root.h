// The root device named by an fstab, for a boot entry's "root=" option.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace grub_repair {

// Used when the fstab names no root file system.
inline constexpr std::string_view DEFAULT_ROOT_DEVICE = "/dev/mapper/cl-root";

// The first field of the first line (comment lines skipped, fields split on
// any white space) whose second field is exactly "/". Tags such as UUID=,
// LABEL= and PARTUUID= are returned as they stand: the kernel command line
// takes them. DEFAULT_ROOT_DEVICE when no line names "/".
std::string fstab_root_device(std::string_view fstab_text);

// The Btrfs subvolume the same "/" line mounts: the value of its "subvol="
// option (fourth field), without leading slashes; no value when the line
// is missing or names none ("subvolid=" alone is not a name).
std::optional<std::string> fstab_root_subvolume(std::string_view fstab_text);

}  // namespace grub_repair
