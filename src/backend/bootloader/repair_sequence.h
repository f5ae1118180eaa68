#pragma once

#include <functional>
#include <string>

#include "core/op_result.h"
#include "target/target.h"

namespace grub_repair {

// Asked between the stages of a repair: true ends the repair there.
using StopRequested = std::function<bool()>;

inline constexpr const char* REPAIR_STOPPED_TEXT = "修复被中断";

// The repair inside the mounted target: tools, kernels, BLS entries, UEFI
// and/or BIOS installation, grub.cfg. A stop requested while a stage runs
// lets that stage finish; the repair then ends with REPAIR_STOPPED_TEXT.
OpResult chroot_and_repair_grub(Target& target, const std::string& target_disk, bool is_uefi,
                                const std::string& distro_type, bool install_hybrid = false,
                                bool use_fallback = true, const std::string& efi_bootloader_id = "GRUB",
                                bool has_separate_boot = false, const StopRequested& stop_requested = {});

}  // namespace grub_repair
