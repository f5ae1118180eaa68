#pragma once

#include <string>

#include "core/op_result.h"
#include "target/target.h"

namespace grub_repair {

// The repair inside the mounted target: tools, kernels, BLS entries, UEFI
// and/or BIOS installation, grub.cfg. After a successful UEFI installation
// `firmware_entry` writes the firmware boot entry on the live system
// (a failure there is only a warning).
OpResult chroot_and_repair_grub(Target& target, const std::string& target_disk, bool is_uefi,
                                const std::string& distro_type, bool install_hybrid = false,
                                bool use_fallback = true, const std::string& efi_bootloader_id = "GRUB",
                                bool has_separate_boot = false, bool firmware_entry = true);

}  // namespace grub_repair
