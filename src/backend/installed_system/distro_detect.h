// Names the target's distribution: "ubuntu", "debian", "arch", "centos",
// "fedora", "opensuse", "void", "gentoo", "nixos" or "unknown".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include "installed_system/target.h"

namespace grub_repair {

std::string detect_distro_type(const Target& target);
// The parts that read the texts (UTF-8 already checked): the type named by
// an os-release's ID= or ID_LIKE= ("unknown" when none), and the type whose
// name an /etc/issue holds.
std::string distro_type_from_os_release(std::string_view content);
std::optional<std::string> distro_type_from_issue(std::string_view content);

bool is_redhat_family(const std::string& distro_type);  // centos rhel fedora rocky almalinux
bool is_debian_family(const std::string& distro_type);  // debian ubuntu
bool is_arch_family(const std::string& distro_type);    // arch manjaro

}  // namespace grub_repair
