// Keeps the machine's other systems in the target's GRUB menu: when the
// repair may (RepairOptions::keep_other_systems) and another system was
// found (before the mount, or on the ESP now mounted), the target gets
// os-prober and GRUB_DISABLE_OS_PROBER=false in /etc/default/grub before
// grub.cfg is regenerated.
#pragma once

#include <string>
#include <vector>

#include "bootloader/repair_request.h"
#include "installed_system/target.h"
#include "platform/platform_probes.h"

namespace grub_repair {

// The other systems' names: those the request names, then each Windows or
// other distribution's loader directory on the mounted ESP not named yet
// (`esp_checked`: only in a UEFI or hybrid repair, whose ESP is mounted).
std::vector<std::string> other_systems_in_target(const Target& target, const RepairRequest& request,
                                                 const EfiParameters& params, bool esp_checked);

// True when GRUB's menu will carry the other systems: some were found, the
// option is on, os-prober is there (or was installed) and the setting is
// written. Every "no" is said plainly in the log.
bool keep_other_systems_in_menu(const Target& target, const RepairRequest& request, const std::string& distro_type,
                                const EfiParameters& params, bool esp_checked);

}  // namespace grub_repair
