/*
 * Builds the words that precede a tool run inside the target; for "/mnt" the full prefix is sudo,
 * chroot, /mnt.
 */
#include "installed_system/chroot_command.h"

namespace grub_repair {

std::vector<std::string> bare_chroot_prefix(const std::string& mount_point) { return {"chroot", mount_point}; }

std::vector<std::string> chroot_cmd_prefix(const std::string& mount_point) {
    std::vector<std::string> prefix{"sudo"};
    for (std::string& word : bare_chroot_prefix(mount_point)) prefix.push_back(std::move(word));
    return prefix;
}

}  // namespace grub_repair
