// Probes of one device or mounted path: file system type and Btrfs subvolumes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command_runner.h"

namespace grub_repair {

// blkid's TYPE of the device, trimmed (possibly empty); "unknown" when blkid fails.
std::string detect_filesystem_type(const std::string& partition);
// Whether "btrfs subvolume get-default" succeeds on the path.
bool is_btrfs_subvolume(const std::string& mount_point);
// The subvolume that most likely holds the root file system, or no value.
std::optional<std::string> get_btrfs_root_subvolume(const std::string& partition);

// Runs "btrfs subvolume list" for a Btrfs device. The tool only lists a
// mounted file system, never a device node, so it runs on `mount_point` when
// the device is mounted there, or else on a read-only mount of the device on
// a fresh directory below /tmp that is unmounted and removed afterwards.
// `description` names the listing command in the log.
CommandResult list_btrfs_subvolumes(const std::string& device, const std::string& description,
                                    const std::optional<std::string>& mount_point = std::nullopt);

// Subvolume names of a "btrfs subvolume list" output, in listing order.
std::vector<std::string> parse_subvolume_list(const std::string& output);

}  // namespace grub_repair
