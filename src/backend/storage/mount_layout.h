// The parts of the mount layout that mounting and unmounting share.
#pragma once

#include <array>
#include <string>

namespace grub_repair {

// The live system's pseudo file systems bound into the target, in mounting
// order; unmounting goes the other way.
inline const std::array<std::string, 5> BIND_PATHS = {"/dev", "/dev/pts", "/proc", "/sys", "/run"};

}  // namespace grub_repair
