// The removable-media fallback image: EFI/Boot/<boot image name> on the ESP,
// which firmware starts when no NVRAM entry works.
#pragma once

#include <string>
#include "installed_system/target.h"

namespace grub_repair {

// Copies the target's GRUB EFI image to the fallback path on the ESP mounted
// at <mount_point>/boot/efi. When shim stands beside that image, shim
// becomes the fallback image and the GRUB image, shim's helpers and
// grub.cfg go beside it under their own names. True when the copy was
// made; every failure is logged.
bool install_efi_fallback(const Target& target, const std::string& efi_grub_file, const std::string& efi_boot_file,
                          const std::string& bootloader_id = "GRUB");

}  // namespace grub_repair
