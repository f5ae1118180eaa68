#pragma once

#include <string>

#include "core/op_result.h"
#include "platform/platform_probes.h"
#include "installed_system/target.h"

namespace grub_repair {

// Makes sure the target has GRUB's modules for the machine's EFI target.
OpResult check_and_install_efi_modules(const Target& target, const std::string& distro_type, bool is_uefi);

// The same for given EFI parameters (the running machine's, normally).
OpResult check_and_install_efi_modules(const Target& target, const std::string& distro_type, bool is_uefi,
                                       const EfiParameters& efi_parameters);

}  // namespace grub_repair
