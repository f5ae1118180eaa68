#include "storage/readonly_mount.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {
constexpr int MOUNT_TIMEOUT = 60;  // seconds
}

std::optional<std::string> read_only_mount_options(const std::string& fstype) {
    const std::string safe = ",nodev,nosuid,noexec";
    if (fstype == "ext4" || fstype == "ext3") return "ro,noload" + safe;
    if (fstype == "ext2") return "ro" + safe;  // no journal to replay
    if (fstype == "btrfs") return "ro,rescue=nologreplay" + safe;
    if (fstype == "xfs") return "ro,norecovery" + safe;
    return std::nullopt;
}

ReadOnlyMount::ReadOnlyMount(const std::string& device, const std::string& fstype, const std::string& extra) {
    std::optional<std::string> options = read_only_mount_options(fstype);
    if (!options) {
        error_ = "不支持只读检查的文件系统: " + (fstype.empty() ? std::string("无") : fstype);
        return;
    }
    if (!extra.empty()) *options += "," + extra;
    std::string dir = "/tmp/grub_repair_look_XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        error_ = std::string("无法创建临时目录: ") + std::strerror(errno);
        return;
    }
    dir_ = dir;
    CommandResult r = run_command({"mount", "-t", fstype, "-o", *options, device, dir_}, "只读挂载: " + device,
                                  MOUNT_TIMEOUT);
    if (!r.success) {
        error_ = trim(r.stderr_text);
        ::rmdir(dir_.c_str());
        dir_.clear();
        return;
    }
    mounted_ = true;
}

// A busy file system is detached lazily; the directory is removed only when
// empty (rmdir refuses one that is still mounted on).
ReadOnlyMount::~ReadOnlyMount() {
    if (dir_.empty()) return;
    try {
        if (mounted_) {
            CommandResult r = run_command({"umount", dir_}, "卸载只读挂载: " + dir_, MOUNT_TIMEOUT);
            if (!r.success) run_command({"umount", "-l", dir_}, "延迟卸载: " + dir_, MOUNT_TIMEOUT);
        }
        if (::rmdir(dir_.c_str()) != 0) log_warning("临时目录未能删除: " + dir_);
    } catch (...) {
        // Nothing may leave a destructor; the directory stays for a later look.
    }
}

}  // namespace grub_repair
