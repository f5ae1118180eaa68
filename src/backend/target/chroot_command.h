// Commands inside the target: "sudo", "chroot", the mount point, then the
// tool and its arguments, run as an argument vector (never through a shell).
#pragma once

#include <string>
#include <vector>

namespace grub_repair {

std::vector<std::string> chroot_cmd_prefix(const std::string& mount_point);
// The prefix followed by `words`.
std::vector<std::string> chroot_command(const std::string& mount_point, const std::vector<std::string>& words);

}  // namespace grub_repair
