// Placing GRUB's EFI image (and shim) on the ESP by hand, for targets whose
// grub-install refuses because of Secure Boot.
#pragma once

#include <string>
#include <vector>
#include "installed_system/target.h"

namespace grub_repair {

// Copies EFI images already present in the target into
// <mount_point>/boot/efi/EFI/<bootloader_id>/: the GRUB image under the
// machine's GRUB image name, shim under shim<arch>.efi, each from its own
// source. Builds the GRUB image with grub2-mkimage inside the target when no
// GRUB image is found. True when an image was
// copied or built; every failure is logged.
bool manual_install_efi_files(const Target& target, const std::string& efi_target,
                               const std::string& efi_grub_file, const std::string& efi_boot_file,
                               const std::string& bootloader_id = "GRUB");

// Target paths of the existing images that may serve, in the order they are
// looked at (the same path may occur twice); the ESP's EFI tree comes last.
std::vector<std::string> manual_efi_candidates(const Target& target, const std::string& efi_target,
                                                const std::string& efi_grub_file);

}  // namespace grub_repair
