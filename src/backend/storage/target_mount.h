// Assembling the target below a fresh mount point, and taking it down again.
#pragma once

#include <optional>
#include <string>

#include "core/op_result.h"
#include "storage/mount_layout.h"

namespace grub_repair {

struct MountResult {
    bool ok = false;
    std::string mount_point;  // empty when no mount point was made
    std::string error;
    MountLayout layout;       // what was mounted, when ok
};

MountResult mount_target_system(const std::string& root_partition,
                                const std::optional<std::string>& boot_partition = std::nullopt,
                                const std::optional<std::string>& efi_partition = std::nullopt,
                                const std::optional<std::string>& btrfs_subvolume = std::nullopt);

// Can return ok together with an error text (the directory could not be removed).
OpResult unmount_target_system(const std::string& mount_point);

// Whether the path is a mount point of the running system.
bool is_mount_point(const std::string& path);

}  // namespace grub_repair
