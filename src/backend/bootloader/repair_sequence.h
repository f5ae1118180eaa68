#pragma once

#include <string>

#include "core/op_result.h"
#include "target/target.h"

namespace grub_repair {

// The repair inside the mounted target: tools, kernels, BLS entries, UEFI
// and/or BIOS installation, grub.cfg.
OpResult chroot_and_repair_grub(Target& target, const std::string& target_disk, bool is_uefi,
                                const std::string& distro_type, bool install_hybrid = false,
                                bool use_fallback = true, const std::string& efi_bootloader_id = "GRUB",
                                bool has_separate_boot = false);

}  // namespace grub_repair
