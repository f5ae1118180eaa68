// Commands inside the target: "sudo", "chroot", the mount point, then the
// tool and its arguments, run as an argument vector (never through a shell).
// Target::command and Target::run put the prefix in front.
#pragma once

#include <string>
#include <vector>

namespace grub_repair {

std::vector<std::string> chroot_cmd_prefix(const std::string& mount_point);

}  // namespace grub_repair
