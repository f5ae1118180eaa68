// Probes of one device or mounted path: file system type and Btrfs subvolumes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_runner.h"

namespace grub_repair {

// blkid's TYPE of the device, trimmed (possibly empty); "unknown" when blkid fails.
std::string detect_filesystem_type(const std::string& partition);

// Runs "btrfs subvolume list" for a Btrfs device. The tool only lists a
// mounted file system, never a device node, so it runs on `mount_point` when
// the device is mounted there, or else on a ReadOnlyMount of the device
// (readonly_mount.h), taken down again afterwards.
// `description` names the listing command in the log.
CommandResult list_btrfs_subvolumes(const std::string& device, const std::string& description,
                                    const std::optional<std::string>& mount_point = std::nullopt);

// Subvolume names of a "btrfs subvolume list" output, in listing order.
// A name is the rest of its line after "path" and the blanks that follow
// it, blanks inside the name kept.
std::vector<std::string> parse_subvolume_list(const std::string& output);

// Whether a subvolume name may go into the mount option "subvol={name}":
// not empty, no comma (it would start further mount options) and no
// control character. Check before mounting.
bool is_usable_subvolume_name(std::string_view name);
// "无效的 Btrfs 子卷名称: {name}（不能含逗号或控制字符）"
std::string unusable_subvolume_name_text(std::string_view name);

}  // namespace grub_repair
