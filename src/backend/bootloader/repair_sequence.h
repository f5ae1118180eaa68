#pragma once

#include <functional>
#include <string>

#include "bootloader/repair_request.h"
#include "core/op_result.h"
#include "installed_system/target.h"

namespace grub_repair {

// Asked between the stages of a repair: true ends the repair there.
using StopRequested = std::function<bool()>;

inline constexpr const char* REPAIR_STOPPED_TEXT = "修复被中断";

// The repair inside the mounted target: tools, kernels, BLS entries, UEFI
// and/or BIOS installation, grub.cfg. After a successful UEFI installation
// the option `firmware_entry` writes the firmware boot entry on the live
// system (a failure there is only a warning). A stop requested while a
// stage runs lets that stage finish; the repair then ends with
// REPAIR_STOPPED_TEXT.
OpResult chroot_and_repair_grub(Target& target, const RepairRequest& request, const std::string& distro_type,
                                const StopRequested& stop_requested = {});

}  // namespace grub_repair
