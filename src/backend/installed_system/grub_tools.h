// Finding GRUB's tools in the target, installing them when they are missing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/op_result.h"
#include "installed_system/target.h"

namespace grub_repair {

inline constexpr const char* NETWORK_CHECK_ADDRESS = "223.5.5.5";

// Finds GRUB's install and configuration tools in the target (installing
// them when they are missing) and stores their paths in the target.
OpResult check_chroot_environment(Target& target, const std::string& distro_type = "unknown");
std::pair<std::optional<std::string>, std::optional<std::string>> get_grub_cmd_path(const Target& target);
std::pair<std::vector<std::string>, std::string> get_grub_packages(const std::string& distro_type);
bool auto_install_grub(const Target& target, const std::string& distro_type);
// Network from inside the target for a package installation, with the live
// system's DNS settings copied in when it has none; logs why not.
bool ensure_target_network(const Target& target);

}  // namespace grub_repair
