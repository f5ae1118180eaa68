#include "storage/filesystem_probes.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/text_util.h"

namespace grub_repair {

namespace {
constexpr int PROBE_TIMEOUT = 10;  // seconds
}  // namespace

namespace {
constexpr int MOUNT_TIMEOUT = 60;  // seconds

CommandResult list_on(const std::string& path, const std::string& description) {
    return run_command({"btrfs", "subvolume", "list", path}, description, PROBE_TIMEOUT);
}
}  // namespace

namespace {

// A fresh directory below /tmp with the device mounted read-only on it, for
// the time of one listing. The end of the scope takes it down: a busy file
// system is detached lazily, and the directory is removed only when empty
// (rmdir refuses a directory that is still mounted on).
class TemporaryReadOnlyMount {
public:
    explicit TemporaryReadOnlyMount(const std::string& device) : device_(device) {}
    ~TemporaryReadOnlyMount() { take_down(); }
    TemporaryReadOnlyMount(const TemporaryReadOnlyMount&) = delete;
    TemporaryReadOnlyMount& operator=(const TemporaryReadOnlyMount&) = delete;

    // The failed command's result, or an empty (successful) one.
    CommandResult mount() {
        dir_ = "/tmp/grub_repair_btrfs_XXXXXX";
        if (::mkdtemp(dir_.data()) == nullptr) {
            std::string error = std::string("无法创建临时目录: ") + std::strerror(errno);
            dir_.clear();
            log_error(error);
            return {false, "", error, std::nullopt};
        }
        // Read-only and without replaying the log tree: looking at a broken
        // system's disk must not change it.
        CommandResult mounted = run_command({"sudo", "mount", "-o", "ro,rescue=nologreplay", device_, dir_},
                                            "只读挂载 btrfs 分区: " + device_, MOUNT_TIMEOUT);
        mounted_ = mounted.success;
        return mounted;
    }
    const std::string& dir() const { return dir_; }

private:
    void take_down() noexcept {
        if (dir_.empty()) return;
        try {
            bool clean = true;
            if (mounted_ &&
                !run_command({"sudo", "umount", dir_}, "卸载临时挂载点: " + dir_, MOUNT_TIMEOUT).success) {
                clean = run_command({"sudo", "umount", "-l", dir_}, "延迟卸载临时挂载点: " + dir_, MOUNT_TIMEOUT)
                            .success;
            }
            if (::rmdir(dir_.c_str()) != 0 && mounted_) clean = false;
            if (!clean) log_warning("临时挂载点未能清理: " + dir_);
        } catch (...) {
            // Nothing may leave a destructor; the directory stays for a later look.
        }
    }

    std::string device_;
    std::string dir_;
    bool mounted_ = false;
};

}  // namespace

CommandResult list_btrfs_subvolumes(const std::string& device, const std::string& description,
                                    const std::optional<std::string>& mount_point) {
    if (mount_point && !mount_point->empty()) return list_on(*mount_point, description);
    TemporaryReadOnlyMount temporary(device);
    CommandResult mounted = temporary.mount();
    if (!mounted.success) return mounted;
    return list_on(temporary.dir(), description);
}

std::string detect_filesystem_type(const std::string& partition) {
    try {
        CommandResult result = run_command({"blkid", "-s", "TYPE", "-o", "value", partition},
                                           "检测文件系统类型: " + partition, PROBE_TIMEOUT);
        if (!result.success) return "unknown";
        std::string fs_type = trim(result.stdout_text);
        log_debug(partition + " 的文件系统类型: " + fs_type);
        return fs_type;
    } catch (const std::exception& e) {
        log_debug(std::string("检测文件系统类型失败: ") + e.what());
        return "unknown";
    }
}

}  // namespace grub_repair
