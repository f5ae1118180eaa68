/*
 * Swaps the live system's resolver file into a target and later undoes it. A process-wide map from
 * mount point to saved original links the two calls: replacing saves, copies, then records;
 * restoring looks the entry up, rebuilds the old file, link or absence, and drops the entry. One
 * mutex is held across both the map and the file work. The mount point's text is the key, so both
 * calls must spell it the same way.
 */
#include "target/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "platform/system_root.h"
#include "core/target_path.h"

namespace grub_repair {
namespace {

constexpr const char* RESOLV_CONF = "/etc/resolv.conf";
constexpr const char* RESOLV_LEAF = "resolv.conf";

// What the target had at /etc/resolv.conf before the repair touched it.
struct KeptResolvConf {
    // Decides what put_back does: absent removes the entry, file and link rebuild it from the
    // fields below.
    enum class Kind { absent, file, link } kind = Kind::absent;
    std::string content;  // file bytes, or the link's text
    mode_t mode = 0644;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec times[2] = {};
};

std::mutex kept_mutex;
std::map<std::string, KeptResolvConf>& kept_by_mount_point() {
    static std::map<std::string, KeptResolvConf> kept;
    return kept;
}

// Closes its descriptor at the end of the scope. A negative value, such as the error code
// open_in_target returns, is allowed and not closed. Copying is disabled because two owners would
// close the same number twice.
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
bool is_live_root(const std::string& mount_point) {
    // Compares device and inode, since different path texts can name the same directory. A path
    // that cannot be looked at counts as not live.
    struct stat target {}, live {};
    if (::stat(mount_point.c_str(), &target) != 0 || ::stat("/", &live) != 0) return false;
    return target.st_dev == live.st_dev && target.st_ino == live.st_ino;
}

std::optional<KeptResolvConf> keep_original(const std::string& mount_point, std::string* error) {
    KeptResolvConf kept;
    auto st = stat_in_target(mount_point, RESOLV_CONF, false);
    if (!st) {
        // Only a missing file may be "kept" as absent; a failure to look at an
        // existing one must not lead to overwriting it.
        int fd = open_in_target(mount_point, RESOLV_CONF, O_PATH | O_NOFOLLOW);
        if (fd >= 0) ::close(fd);
        // stat_in_target gives no reason for a failure, so the open above supplies one as a
        // negative errno. If that open succeeds although the look failed, EIO is reported and
        // nothing gets replaced.
        if (fd != -ENOENT) {
            set_error(error, fd < 0 ? -fd : EIO);
            return std::nullopt;
        }
        return kept;
    }
    // Drops the file type bits and keeps the permission and set-ID bits: 0100644 becomes 0644.
    kept.mode = st->st_mode & 07777;
    kept.uid = st->st_uid;
    kept.gid = st->st_gid;
    // Access time first, then modification time, the order futimens takes in make_kept_entry.
    kept.times[0] = st->st_atim;
    kept.times[1] = st->st_mtim;
    if (S_ISLNK(st->st_mode)) {
        auto text = read_target_link(mount_point, RESOLV_CONF);
        if (!text) {
            set_error(error, EIO);
            return std::nullopt;
        }
        kept.kind = KeptResolvConf::Kind::link;
        kept.content = *text;
        return kept;
    }
    // A directory or device cannot be rebuilt by put_back, so it is refused here, before anything
    // is overwritten.
    if (!S_ISREG(st->st_mode)) {
        set_error(error, S_ISDIR(st->st_mode) ? EISDIR : EINVAL);
        return std::nullopt;
    }
    auto content = read_target_file(mount_point, RESOLV_CONF, error);
    if (!content) return std::nullopt;
    kept.kind = KeptResolvConf::Kind::file;
    kept.content = *content;
    return kept;
}

bool write_all(int fd, const std::string& content) {
    const char* p = content.data();
    size_t left = content.size();
    // write may take only part of the data: with 100 bytes left and 60 written, the loop goes on
    // with the last 40. An interrupted call is repeated.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Makes the kept entry under a temporary name in the target's /etc, so the
// rename over the repair's copy is all-or-nothing.
bool make_kept_entry(int etc_fd, const std::string& name, const KeptResolvConf& kept) {
    if (kept.kind == KeptResolvConf::Kind::link) {
        if (::symlinkat(kept.content.c_str(), etc_fd, name.c_str()) != 0) return false;
        (void)::fchownat(etc_fd, name.c_str(), kept.uid, kept.gid, AT_SYMLINK_NOFOLLOW);
        return true;
    }
    // O_EXCL refuses a name that already exists, and mode 0600 keeps the content private until the
    // kept owner and mode are set.
    Fd fd(::openat(etc_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    bool ok = write_all(fd.get(), kept.content);
    (void)::fchown(fd.get(), kept.uid, kept.gid);
    // Comes after fchown, because a change of owner can clear set-ID bits.
    ok = ok && ::fchmod(fd.get(), kept.mode) == 0;
    // The bytes are flushed before put_back renames the file into place, so a crash does not leave
    // the final name on unwritten content.
    ok = ok && ::fsync(fd.get()) == 0;
    (void)::futimens(fd.get(), kept.times);
    return ok;
}

bool put_back(const std::string& mount_point, const KeptResolvConf& kept, std::string* error) {
    if (kept.kind == KeptResolvConf::Kind::absent) {
        // An entry that is already gone is the state wanted, so this is success.
        if (!stat_in_target(mount_point, RESOLV_CONF, false)) return true;
        return remove_target_entry(mount_point, RESOLV_CONF, error);
    }
    Fd etc(open_in_target(mount_point, "/etc", O_PATH | O_DIRECTORY));
    if (etc.get() < 0) {
        set_error(error, -etc.get());
        return false;
    }
    // With process id 1234 the name is ".resolv.conf.restore1234". It lies in the same directory
    // because a rename cannot cross file systems. A leftover of that name is removed first, since
    // creating the entry fails on an existing one.
    std::string tmp = std::string(".") + RESOLV_LEAF + ".restore" + std::to_string(::getpid());
    ::unlinkat(etc.get(), tmp.c_str(), 0);
    if (!make_kept_entry(etc.get(), tmp, kept) || ::renameat(etc.get(), tmp.c_str(), etc.get(), RESOLV_LEAF) != 0) {
        set_error(error, errno);
        ::unlinkat(etc.get(), tmp.c_str(), 0);
        return false;
    }
    ::fsync(etc.get());
    return true;
}

}  // namespace

bool live_resolv_conf_exists() {
    struct stat st {};
    return ::stat(system_path(RESOLV_CONF).c_str(), &st) == 0;
}

bool replace_target_resolv_conf(const std::string& mount_point, std::string* error) {
    // Checked before anything is saved or written: with the live root as target, the copy would
    // land on its own source.
    if (is_live_root(mount_point)) {
        set_error(error, EINVAL);
        return false;
    }
    std::lock_guard<std::mutex> lock(kept_mutex);
    auto& kept = kept_by_mount_point();
    std::optional<KeptResolvConf> original;
    // Saves only on the first call for a mount point. On a second call the target already holds
    // the repair's copy, and saving that would lose the original.
    if (kept.find(mount_point) == kept.end()) {
        original = keep_original(mount_point, error);
        if (!original) return false;
    }
    // The copy lands in a temporary file renamed over the target's entry: a
    // symbolic link there is replaced itself, never written through.
    if (!copy_file_to_target(system_root(), RESOLV_CONF, mount_point, RESOLV_CONF, error)) return false;
    // Recorded only after the copy succeeded, so a failed replacement leaves nothing for a restore
    // to act on.
    if (original) kept.emplace(mount_point, std::move(*original));
    return true;
}

void restore_target_resolv_conf(const std::string& mount_point) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    auto& kept = kept_by_mount_point();
    auto it = kept.find(mount_point);
    if (it == kept.end()) return;
    std::string error;
    if (put_back(mount_point, it->second, &error)) {
        log_debug("已恢复目标系统的 /etc/resolv.conf");
    } else {
        log_warning("恢复目标系统的 /etc/resolv.conf 失败: " + error);
    }
    // Forgotten even when putting back failed: a second restore does nothing, and a later
    // replacement saves whatever stands there then.
    kept.erase(it);
}

}  // namespace grub_repair
