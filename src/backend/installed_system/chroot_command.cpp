#include "installed_system/chroot_command.h"

namespace grub_repair {

std::vector<std::string> chroot_cmd_prefix(const std::string& mount_point) {
    return {"sudo", "chroot", mount_point};
}

}  // namespace grub_repair
