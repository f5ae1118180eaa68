// The parts of the mount layout that mounting and unmounting share.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace grub_repair {

// The live system's pseudo file systems bound into the target, in mounting
// order; unmounting goes the other way.
inline const std::array<std::string, 5> BIND_PATHS = {"/dev", "/dev/pts", "/proc", "/sys", "/run"};

// What one mount of the target put where: the devices below the mount point.
struct MountLayout {
    std::string root_device;
    std::optional<std::string> subvolume;    // the root was mounted through this Btrfs subvolume
    std::optional<std::string> boot_device;  // mounted at /boot
    std::optional<std::string> esp_device;   // mounted at /boot/efi

    bool operator==(const MountLayout&) const = default;
};

}  // namespace grub_repair
