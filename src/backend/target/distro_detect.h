// Names the target's distribution: "ubuntu", "debian", "arch", "centos",
// "fedora", "opensuse", "void", "gentoo", "nixos" or "unknown".
#pragma once

#include <string>
#include "target/target.h"

namespace grub_repair {

std::string detect_distro_type(const Target& target);

bool is_redhat_family(const std::string& distro_type);  // centos rhel fedora rocky almalinux
bool is_debian_family(const std::string& distro_type);  // debian ubuntu
bool is_arch_family(const std::string& distro_type);    // arch manjaro

}  // namespace grub_repair
