#include "storage/readonly_mount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/text_util.h"
#include "storage/leftover_mounts.h"
#include "storage/read_only_flag.h"

namespace grub_repair {
namespace {
constexpr int MOUNT_TIMEOUT = 60;  // seconds

// The looks open now, for end_read_only_looks. The mutex is held while a
// look is set up or taken down, so a stop never finds one half made.
std::mutex looks_mutex;
std::vector<ReadOnlyMount*> open_looks;
bool looks_ended = false;

// A device's read-only flag as the looks of this process hold it. Looks at
// the same device overlap (the window lists a Btrfs root's subvolumes while
// it looks for other systems on the same partition): the first one sets the
// flag, the last one to end puts the device's own flag back. Each look
// restoring what it saw would leave the device read-only when the first
// one ends first.
struct FlagHold {
    int device_fd = -1;
    int old_flag = 0;
    int record_fd = -1;  // the locked record of the old flag (read_only_flag.h)
    int users = 0;
};
std::map<dev_t, FlagHold> held_flags;

// Whether the kernel has a file system of block device `rdev` mounted now
// (the third field of mountinfo, "major:minor").
bool device_is_mounted(dev_t rdev) {
    std::ifstream in("/proc/self/mountinfo");
    const std::string wanted = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        if (fields >> id >> parent >> numbers && numbers == wanted) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> read_only_mount_options(const std::string& fstype) {
    const std::string safe = ",nodev,nosuid,noexec";
    if (fstype == "ext4" || fstype == "ext3") return "ro,noload" + safe;
    if (fstype == "ext2") return "ro" + safe;  // no journal to replay
    if (fstype == "btrfs") return "ro,rescue=nologreplay" + safe;
    if (fstype == "xfs") return "ro,norecovery" + safe;
    // NTFS only to look for Windows, by the driver's name: the system
    // search never mounts a partition blkid calls "ntfs".
    if (fstype == "ntfs3" || fstype == "ntfs-3g") return "ro" + safe;
    return std::nullopt;
}

ReadOnlyMount::ReadOnlyMount(const std::string& device, const std::string& fstype, const std::string& extra) {
    std::optional<std::string> options = read_only_mount_options(fstype);
    if (!options) {
        error_ = "不支持只读检查的文件系统: " + (fstype.empty() ? std::string("无") : fstype);
        return;
    }
    if (!extra.empty()) *options += "," + extra;
    std::lock_guard<std::mutex> lock(looks_mutex);
    if (looks_ended) {
        error_ = "正在停止，不再挂载 " + device;
        return;
    }
    // The device read-only for the look. A file system that is mounted
    // already stays as it is: its driver is live (nothing to replay), and a
    // read-only device would break the writes of that other mount.
    // A run killed during its look left its flag set: put it back first.
    restore_leftover_read_only_flags();
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && held_flags.count(st.st_rdev) != 0) {
        // Another look of ours holds the device read-only already.
        ::close(fd);
        ++held_flags[st.st_rdev].users;
        rdev_ = st.st_rdev;
        holds_flag_ = true;
    } else if (fd >= 0 && S_ISBLK(st.st_mode) && !device_is_mounted(st.st_rdev)) {
        int before = 0;
        const int read_only = 1;
        if (::ioctl(fd, BLKROGET, &before) != 0) {
            error_ = "无法读取 " + device + " 的只读标志: " + std::strerror(errno);
            ::close(fd);
            return;
        }
        if (before != 0) {
            // Read-only already (a write-protected medium, or the look of
            // another run, which puts its flag back itself): nothing to
            // set, nothing to put back.
            ::close(fd);
        } else {
            // Recorded before it changes, so a kill during the look cannot
            // leave the device read-only for good.
            FlagHold hold{fd, before, record_read_only_flag(device, st.st_rdev, before), 1};
            if (::ioctl(fd, BLKROSET, &read_only) != 0) {
                error_ = "无法把 " + device + " 设为只读: " + std::strerror(errno);
                drop_read_only_record(hold.record_fd, st.st_rdev);
                ::close(fd);
                return;
            }
            held_flags[st.st_rdev] = hold;
            rdev_ = st.st_rdev;
            holds_flag_ = true;
            log_debug("只读查看期间设备设为只读: " + device);
        }
    } else if (fd >= 0) {
        ::close(fd);
    }
    std::string dir = "/tmp/grub_repair_look_XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        error_ = std::string("无法创建临时目录: ") + std::strerror(errno);
        end_locked();
        return;
    }
    dir_ = dir;
    hold_mount_point(dir_);
    open_looks.push_back(this);
    CommandResult r = run_command({"mount", "-t", fstype, "-o", *options, device, dir_}, "只读挂载: " + device,
                                  MOUNT_TIMEOUT);
    if (!r.success) {
        error_ = trim(r.stderr_text);
        end_locked();
        return;
    }
    mounted_ = true;
}

void ReadOnlyMount::end() {
    std::lock_guard<std::mutex> lock(looks_mutex);
    end_locked();
}

// A busy file system is detached lazily; the directory is removed only when
// empty (rmdir refuses one that is still mounted on). The device gets its
// own flag back once nothing of the look is mounted on it.
void ReadOnlyMount::end_locked() {
    open_looks.erase(std::remove(open_looks.begin(), open_looks.end(), this), open_looks.end());
    if (mounted_) {
        CommandResult r = run_command({"umount", dir_}, "卸载只读挂载: " + dir_, MOUNT_TIMEOUT);
        if (!r.success) run_command({"umount", "-l", dir_}, "延迟卸载: " + dir_, MOUNT_TIMEOUT);
        mounted_ = false;
    }
    if (!dir_.empty()) {
        if (::rmdir(dir_.c_str()) != 0) log_warning("临时目录未能删除: " + dir_);
        release_mount_point(dir_);
        dir_.clear();
    }
    if (holds_flag_) {
        holds_flag_ = false;
        auto held = held_flags.find(rdev_);
        if (held != held_flags.end() && --held->second.users == 0) {
            FlagHold& hold = held->second;
            if (::ioctl(hold.device_fd, BLKROSET, &hold.old_flag) != 0)
                log_warning(std::string("无法恢复设备的只读标志: ") + std::strerror(errno));
            else
                drop_read_only_record(hold.record_fd, rdev_);  // a failed restore leaves it for the next run
            ::close(hold.device_fd);
            held_flags.erase(held);
        }
    }
}

ReadOnlyMount::~ReadOnlyMount() {
    try {
        end();
    } catch (...) {
        // Nothing may leave a destructor; the directory stays for a later look.
    }
}

void end_read_only_looks() {
    std::lock_guard<std::mutex> lock(looks_mutex);
    looks_ended = true;
    while (!open_looks.empty()) open_looks.back()->end_locked();
}

}  // namespace grub_repair
