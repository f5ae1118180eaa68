#pragma once

#include <string>

#include "core/op_result.h"
#include "installed_system/target.h"

namespace grub_repair {

// Restores missing kernel images and initramfs files in the target's /boot.
OpResult check_and_restore_kernel(const Target& target, const std::string& distro_type,
                                  bool has_separate_boot);

}  // namespace grub_repair
