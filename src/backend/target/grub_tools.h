// Finding GRUB's tools in the target, installing them when they are missing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/op_result.h"

namespace grub_repair {

inline constexpr const char* NETWORK_CHECK_ADDRESS = "223.5.5.5";

// Paths of GRUB's install and configuration tools inside the target, set by
// a successful check_chroot_environment and read by the repair sequence.
extern std::optional<std::string> _grub_install_cmd;
extern std::optional<std::string> _grub_mkconfig_cmd;

OpResult check_chroot_environment(const std::string& mount_point, const std::string& distro_type = "unknown");
std::pair<std::optional<std::string>, std::optional<std::string>> _get_grub_cmd_path(const std::string& mount_point);
std::pair<std::vector<std::string>, std::string> _get_grub_packages(const std::string& distro_type);
bool _auto_install_grub(const std::string& mount_point, const std::string& distro_type);

}  // namespace grub_repair
