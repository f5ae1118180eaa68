// What one repair is asked to do: the devices, the disk that gets GRUB's
// boot code and the user's options. The run makes it once from the front
// ends' choices; the repair sequence, the UEFI installation and the backup
// set take it as it is. A new option goes into RepairOptions and reaches
// every layer from there.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/mount_layout.h"

namespace grub_repair {

// How to repair, as the user chose it.
struct RepairOptions {
    bool uefi = false;                  // install for UEFI (else BIOS)
    bool hybrid = false;                // install for the other mode too
    bool fallback = true;               // copy GRUB to the removable-media path of the ESP
    std::string bootloader_id = "GRUB"; // the entry name (directory on the ESP, firmware entry)
    bool firmware_entry = true;         // write the firmware boot entry after a UEFI installation
    bool keep_other_systems = true;     // other systems stay in GRUB's menu
};

struct RepairRequest {
    // The devices as the run mounts them: the ESP only in UEFI mode.
    MountLayout devices;
    // The disk that gets GRUB's boot code (BIOS and hybrid installations).
    std::optional<std::string> disk;
    bool separate_boot = false;  // a /boot partition was named
    RepairOptions options;
    // The other systems the run found on the machine before the mount
    // ("Windows（NTFS 分区 /dev/sda3）"), for GRUB's menu.
    std::vector<std::string> other_systems;
};

}  // namespace grub_repair
