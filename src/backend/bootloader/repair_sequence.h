#pragma once

#include <functional>
#include <string>

#include "core/op_result.h"
#include "installed_system/target.h"

namespace grub_repair {

// Asked between the stages of a repair: true ends the repair there.
using StopRequested = std::function<bool()>;

inline constexpr const char* REPAIR_STOPPED_TEXT = "修复被中断";

// The repair inside the mounted target: tools, kernels, BLS entries, UEFI
// and/or BIOS installation, grub.cfg. After a successful UEFI installation
// `firmware_entry` writes the firmware boot entry on the live system
// (a failure there is only a warning). A stop requested while a stage runs
// lets that stage finish; the repair then ends with REPAIR_STOPPED_TEXT.
OpResult chroot_and_repair_grub(Target& target, const std::string& target_disk, bool is_uefi,
                                const std::string& distro_type, bool install_hybrid = false,
                                bool use_fallback = true, const std::string& efi_bootloader_id = "GRUB",
                                bool has_separate_boot = false, bool firmware_entry = true,
                                const StopRequested& stop_requested = {});

}  // namespace grub_repair
