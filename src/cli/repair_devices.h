// The devices named on `repair`'s command line, checked and resolved before
// the summary and its question: each exists and is a block device, the
// disk is a whole disk, the root, /boot and ESP are partitions or volumes,
// and the root is not in use by the live system. Links the user may type
// (/dev/disk/by-uuid/…, /dev/disk/by-id/…, /dev/VG/LV) are followed to the
// device they name.
#pragma once

#include <optional>
#include <string>

namespace grub_repair::cli {

enum class DeviceRole {
    Disk,      // --disk: a whole disk
    Root,      // --root: a partition or volume the live system does not use
    Partition, // --boot, --esp: a partition or volume
};

struct DeviceCheck {
    std::string device;                  // the device to use: the resolved name
    std::optional<std::string> refusal;  // why it is refused, saying what is accepted
    bool resolved = false;               // `device` differs from what was typed
};

// Checks `typed`, given with `option` ("--root") in `role`.
DeviceCheck check_repair_device(const std::string& option, const std::string& typed, DeviceRole role);

// The longest device path accepted: "/dev/" and one name of NAME_MAX bytes,
// or a link below /dev/disk (by-id names are long, but not this long).
inline constexpr std::size_t MAX_DEVICE_PATH_LENGTH = 512;

}  // namespace grub_repair::cli
