// Commands inside the target: "sudo", "chroot", the mount point, then the
// tool and its arguments, run as an argument vector (never through a shell).
// Target::command and Target::run put the prefix in front; a command that
// runs with an environment its caller sets goes without sudo, which would
// reset it (Target::terminal_command).
#pragma once

#include <string>
#include <vector>

namespace grub_repair {

std::vector<std::string> chroot_cmd_prefix(const std::string& mount_point);
// "chroot" and the mount point.
std::vector<std::string> bare_chroot_prefix(const std::string& mount_point);

}  // namespace grub_repair
