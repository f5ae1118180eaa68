#include "installed_system/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/target_path.h"
#include "platform/system_root.h"

namespace grub_repair {
namespace {

constexpr const char* RESOLV_CONF = "/etc/resolv.conf";
constexpr const char* RESOLV_LEAF = "resolv.conf";

// Leaves of the kept original and of the absence mark in /etc.
const std::string KEPT_LEAF = std::string(KEPT_RESOLV_CONF).substr(5);
const std::string ABSENT_LEAF = std::string(ABSENT_RESOLV_CONF).substr(5);

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void set_error(std::string* error, int err) {
    if (error) *error = std::strerror(err);
}

// The target's root must not be the live system's own root.
bool is_live_root(const Target& target) {
    struct stat root {}, live {};
    if (::fstat(target.root().fd(), &root) != 0 || ::stat("/", &live) != 0) return false;
    return root.st_dev == live.st_dev && root.st_ino == live.st_ino;
}

// The target's /etc, opened for reading its entries, on the target's own
// file systems. -errno on failure.
int open_etc(const Target& target) {
    int fd = open_in_target(target.root(), "/etc", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !target.root().holds(st)) {
        ::close(fd);
        return -EXDEV;
    }
    return fd;
}

bool entry_exists(int etc_fd, const std::string& leaf) {
    struct stat st {};
    return ::fstatat(etc_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves the target's own entry aside (or marks it absent). Returns 0 or an errno.
int keep_original(int etc_fd) {
    struct stat st {};
    if (::fstatat(etc_fd, RESOLV_LEAF, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing file may be kept as absent; a failure to look at an
        // existing one must not lead to overwriting it.
        if (errno != ENOENT) return errno;
        Fd mark(::openat(etc_fd, ABSENT_LEAF.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (mark.get() < 0) return errno;
        return ::fsync(mark.get()) == 0 ? 0 : errno;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (::renameat2(etc_fd, RESOLV_LEAF, etc_fd, KEPT_LEAF.c_str(), RENAME_NOREPLACE) != 0) return errno;
    return 0;
}

// Undoes keep_original after a failed copy.
void unkeep(int etc_fd) {
    if (entry_exists(etc_fd, KEPT_LEAF)) {
        ::renameat(etc_fd, KEPT_LEAF.c_str(), etc_fd, RESOLV_LEAF);
    } else {
        ::unlinkat(etc_fd, ABSENT_LEAF.c_str(), 0);
    }
}

}  // namespace

bool live_resolv_conf_exists() {
    struct stat st {};
    return ::stat(system_path(RESOLV_CONF).c_str(), &st) == 0;
}

bool replace_target_resolv_conf(const Target& target, std::string* error) {
    if (is_live_root(target)) {
        set_error(error, EINVAL);
        return false;
    }
    Fd etc(open_etc(target));
    if (etc.get() < 0) {
        set_error(error, -etc.get());
        return false;
    }
    const bool kept_before = entry_exists(etc.get(), KEPT_LEAF) || entry_exists(etc.get(), ABSENT_LEAF);
    if (!kept_before) {
        if (int err = keep_original(etc.get()); err != 0) {
            set_error(error, err);
            return false;
        }
        ::fsync(etc.get());
    }
    // The copy lands in a temporary file renamed into place. The swap is the
    // program's own and put back when the repair ends, so it goes through a
    // handle without the target's write watch: a backup set must not take
    // it for a change of the repair (an undo would then remove the file).
    TargetRoot unwatched(target.mount_point());
    if (!unwatched.is_open() ||
        !copy_file_to_target(TargetRoot::live(system_root()), RESOLV_CONF, unwatched, RESOLV_CONF, error)) {
        if (!unwatched.is_open()) set_error(error, -unwatched.fd());
        if (!kept_before) unkeep(etc.get());
        return false;
    }
    return true;
}

bool restore_target_resolv_conf(const Target& target) {
    Fd etc(open_etc(target));
    if (etc.get() < 0) return false;
    int err = 0;
    if (entry_exists(etc.get(), KEPT_LEAF)) {
        if (::renameat(etc.get(), KEPT_LEAF.c_str(), etc.get(), RESOLV_LEAF) != 0) err = errno;
    } else if (entry_exists(etc.get(), ABSENT_LEAF)) {
        if (::unlinkat(etc.get(), RESOLV_LEAF, 0) != 0 && errno != ENOENT) err = errno;
        if (err == 0 && ::unlinkat(etc.get(), ABSENT_LEAF.c_str(), 0) != 0) err = errno;
    } else {
        return false;
    }
    ::fsync(etc.get());
    if (err == 0) {
        log_debug("已恢复目标系统的 /etc/resolv.conf");
    } else {
        log_warning(std::string("恢复目标系统的 /etc/resolv.conf 失败: ") + std::strerror(err));
    }
    return true;
}

bool recover_left_resolv_conf(const Target& target) {
    bool left = false;
    {
        Fd etc(open_etc(target));
        if (etc.get() < 0) return false;
        left = entry_exists(etc.get(), KEPT_LEAF) || entry_exists(etc.get(), ABSENT_LEAF);
    }
    if (!left) return false;
    log_warning("发现中断的运行留下的 DNS 配置替换，恢复目标系统原来的 /etc/resolv.conf");
    restore_target_resolv_conf(target);
    return true;
}

}  // namespace grub_repair
