#include "storage/leftover_mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/command_runner.h"
#include "core/log.h"
#include "storage/mount_info.h"
#include "storage/read_only_flag.h"

namespace grub_repair {
namespace {

// Where runs make their mount points: the target's below "/", the
// read-only looks of the checks before a repair below /tmp.
struct Place {
    const char* dir;
    const char* prefix;
};
constexpr Place PLACES[] = {{"/", "mnt_grub_repair_"}, {"/tmp/", "grub_repair_look_"}};
constexpr const char* LOCK_DIR = "/run/lock";
constexpr const char* LOCK_SUFFIX = ".lock";
// An empty mount point without a lock file may belong to a run that has
// just made it and not yet locked it: only an older one is a leftover.
constexpr time_t UNLOCKED_EMPTY_AGE = 60;

std::mutex held_mutex;
std::map<std::string, int> held;  // mount point -> locked descriptor

std::string lock_path(const std::string& mount_point) {
    const size_t slash = mount_point.rfind('/');
    return std::string(LOCK_DIR) + "/" + mount_point.substr(slash == std::string::npos ? 0 : slash + 1) + LOCK_SUFFIX;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whose a mount point is, as far as its lock tells.
enum class Owner { alive, dead, unrecorded };

struct Claim {
    Owner owner = Owner::unrecorded;
    int fd = -1;  // the lock, held by us while we take a dead run's leftover down
};

Claim claim(const std::string& mount_point) {
    const int fd = ::open(lock_path(mount_point).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {Owner::unrecorded, -1};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return {Owner::alive, -1};
    }
    return {Owner::dead, fd};
}

void drop_claim(const std::string& mount_point, Claim& c) {
    if (c.fd < 0) return;
    if (!exists(mount_point)) ::unlink(lock_path(mount_point).c_str());
    ::close(c.fd);
    c.fd = -1;
}

// The device numbers and the sources of the mounts at exactly `path`.
struct MountSource {
    dev_t device = 0;
    std::string source;
};

std::vector<MountSource> sources_at(const std::string& path) {
    std::vector<MountSource> found;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
        if (decode_mountinfo_path(point) != path) continue;
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype, source;
        tail >> fstype >> source;
        unsigned major_number = 0, minor_number = 0;
        std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number);
        found.push_back({makedev(major_number, minor_number), decode_mountinfo_path(source)});
    }
    return found;
}

// Whether a mount of the leftover is one of the named devices: the same
// block device, or the same path once links are resolved.
bool holds_named(const MountSource& mount, const std::vector<std::string>& devices) {
    char* real_source = ::realpath(mount.source.c_str(), nullptr);
    const std::string source = real_source ? real_source : mount.source;
    std::free(real_source);
    for (const auto& device : devices) {
        if (device.empty()) continue;
        struct stat st {};
        if (::stat(device.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == mount.device) return true;
        char* real_device = ::realpath(device.c_str(), nullptr);
        const bool same = real_device && source == real_device;
        std::free(real_device);
        if (same) return true;
    }
    return false;
}

std::vector<std::string> leftover_dirs() {
    std::vector<std::string> dirs;
    for (const Place& place : PLACES) {
        DIR* dir = ::opendir(place.dir);
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind(place.prefix, 0) == 0) dirs.push_back(place.dir + name);
        }
        ::closedir(dir);
    }
    return dirs;
}

// The mount point a lock file's name stands for, or empty.
std::string mount_point_of_lock(const std::string& lock_name) {
    const std::string suffix = LOCK_SUFFIX;
    if (lock_name.size() <= suffix.size() ||
        lock_name.compare(lock_name.size() - suffix.size(), std::string::npos, suffix) != 0)
        return "";
    const std::string name = lock_name.substr(0, lock_name.size() - suffix.size());
    for (const Place& place : PLACES)
        if (name.rfind(place.prefix, 0) == 0) return place.dir + name;
    return "";
}

// Lock files whose mount point directory is gone and whose program is too.
void remove_stale_locks() {
    DIR* dir = ::opendir(LOCK_DIR);
    if (!dir) return;
    std::vector<std::string> mount_points;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string mount_point = mount_point_of_lock(entry->d_name);
        if (!mount_point.empty()) mount_points.push_back(mount_point);
    }
    ::closedir(dir);
    for (const auto& mount_point : mount_points) {
        if (exists(mount_point)) continue;
        Claim c = claim(mount_point);
        drop_claim(mount_point, c);
    }
}

bool old_enough(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime >= UNLOCKED_EMPTY_AGE;
}

// Unmounts everything at or below the mount point, innermost first; a mount
// that stays busy is detached lazily. True when nothing is left mounted.
bool unmount_all(const std::string& mount_point) {
    const auto mounts = mounts_at_or_below(mount_point);
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (!is_listed_mount(*it)) continue;
        if (run_command({"sudo", "umount", *it}, "清理遗留挂载 " + *it).success) continue;
        run_command({"sudo", "umount", "-l", *it}, "延迟卸载遗留挂载 " + *it);
    }
    return mounts_at_or_below(mount_point).empty();
}

}  // namespace

void hold_mount_point(const std::string& mount_point) {
    const int fd = ::open(lock_path(mount_point).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        log_debug("无法创建挂载点锁文件: " + lock_path(mount_point));
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    std::lock_guard<std::mutex> lock(held_mutex);
    held[mount_point] = fd;
}

void release_mount_point(const std::string& mount_point) {
    if (exists(mount_point)) return;
    std::lock_guard<std::mutex> lock(held_mutex);
    auto it = held.find(mount_point);
    if (it == held.end()) return;
    ::unlink(lock_path(mount_point).c_str());
    ::close(it->second);
    held.erase(it);
}

std::vector<std::string> take_down_leftover_mounts(const std::vector<std::string>& devices) {
    // A device a dead run's look left read-only would refuse the mount.
    restore_leftover_read_only_flags();
    std::vector<std::string> taken_down;
    for (const auto& mount_point : leftover_dirs()) {
        {
            std::lock_guard<std::mutex> lock(held_mutex);
            if (held.count(mount_point)) continue;  // our own
        }
        struct stat st {};
        if (::lstat(mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        Claim c = claim(mount_point);
        if (c.owner == Owner::alive) {
            log_debug("挂载点属于正在运行的程序，不予处理: " + mount_point);
            continue;
        }
        const auto mounts = mounts_at_or_below(mount_point);
        if (mounts.empty()) {
            if (c.owner == Owner::dead || old_enough(mount_point)) {
                if (::rmdir(mount_point.c_str()) == 0)
                    log_info("已删除中断的运行留下的空挂载点目录: " + mount_point);
            }
            drop_claim(mount_point, c);
            continue;
        }
        bool ours = false;
        std::string held_device;
        for (const auto& m : mounts)
            for (const auto& source : sources_at(m))
                if (!ours && holds_named(source, devices)) {
                    ours = true;
                    held_device = source.source;
                }
        if (!ours) {
            log_debug("遗留挂载点不含所选分区，不予处理: " + mount_point);
            drop_claim(mount_point, c);
            continue;
        }
        log_warning("发现中断的运行留下的挂载点: " + mount_point + "（" + held_device + " 等 " +
                    std::to_string(mounts.size()) + " 处挂载），先行清理");
        if (unmount_all(mount_point)) {
            ::rmdir(mount_point.c_str());
            log_success("✓ 已清理遗留挂载点: " + mount_point);
            taken_down.push_back(mount_point);
        } else {
            log_warning("遗留挂载点未能完全清理: " + mount_point);
        }
        drop_claim(mount_point, c);
    }
    remove_stale_locks();
    return taken_down;
}

}  // namespace grub_repair
