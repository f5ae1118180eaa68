#pragma once

#include <string>

#include "core/op_result.h"
#include "installed_system/target.h"

namespace grub_repair {

// Regenerates Boot Loader Specification entries on targets that use them.
OpResult restore_bls_entries(const Target& target, const std::string& distro_type);

}  // namespace grub_repair
