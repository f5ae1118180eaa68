/*
 * Builds argument vectors for running a program inside the target: the chroot prefix, then each
 * given word as its own argument, unchanged and unquoted.
 */
#include "target/chroot_command.h"

namespace grub_repair {

std::vector<std::string> chroot_cmd_prefix(const std::string& mount_point) {
    return {"sudo", "chroot", mount_point};
}

std::vector<std::string> chroot_command(const std::string& mount_point, const std::vector<std::string>& words) {
    std::vector<std::string> command = chroot_cmd_prefix(mount_point);
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

}  // namespace grub_repair
