// The root below which the probes read the running system's own files
// (/sys/firmware/..., /live, /proc/mounts). "/" in the program; tests point
// it at a fixture tree.
#pragma once

#include <string>

namespace grub_repair {

void set_system_root(const std::string& root);
const std::string& system_root();
// An absolute path of the running system, as seen below the system root.
std::string system_path(const std::string& absolute_path);

}  // namespace grub_repair
