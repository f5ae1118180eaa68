// Boot loader operations offered to callers of the backend beside the
// repair itself: loader directories on the ESP, rEFInd, the firmware entry.
#pragma once

#include <string>
#include <vector>

#include "core/op_result.h"
#include "installed_system/target.h"

namespace grub_repair {

// One directory under the ESP's EFI/ that holds EFI images.
struct LoaderDirectory {
    std::string name;                // as stored under EFI/
    std::string path;                // host path <mount point>/boot/efi/EFI/<name>
    std::vector<std::string> files;  // names ending in ".efi", listing order
};

std::vector<LoaderDirectory> detect_existing_grub_entries(const Target& target);

OpResult install_refind(const Target& target);

// Creates a firmware boot entry for GRUB with efibootmgr (run on the host).
bool update_firmware_boot_order(const Target& target, const std::string& efi_bootloader_id = "GRUB");

}  // namespace grub_repair
