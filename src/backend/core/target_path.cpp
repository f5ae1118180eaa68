/*
 * Reads and changes files of a mounted target system, resolving their paths with the target's
 * directory as root so that links in them cannot lead out into the running system. TargetRoot
 * keeps the descriptor from which paths are resolved and the device numbers of live file systems
 * bound into the target. Before contents are used or entries changed, the opened file or directory
 * is compared with those devices. New contents go to a temporary file beside the destination,
 * which is flushed and then renamed into place. The opening helpers without an error argument
 * return a negative errno on failure, and their callers turn it into text.
 */
#include "core/target_path.h"

#include "core/owned_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

namespace grub_repair {
namespace {

// Callers that need no reason pass null. `err` is a positive errno value, so results of the
// opening helpers are negated first.
void set_error(std::string* error, int err) {
    if (error) *error = std::strerror(err);
}

void set_text(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Drops the leading slashes: "//boot/grub" becomes "boot/grub". An empty path or one of slashes
// only becomes ".", the root itself.
std::string relative(const std::string& path) {
    size_t i = 0;
    while (i < path.size() && path[i] == '/') ++i;
    std::string rel = path.substr(i);
    return rel.empty() ? "." : rel;
}

int openat2_in(int dirfd, const std::string& rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    // RESOLVE_IN_ROOT makes an absolute link start at dirfd and keeps ".." from climbing above it:
    // a link to /etc/fstab reaches the target's own file. Magic links, such as those in
    // /proc/self/fd, jump straight to an object without walking a path, so they are refused.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long r = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (r >= 0) return static_cast<int>(r);
        // The kernel answers EAGAIN when a rename or mount elsewhere during the walk kept it from
        // proving that ".." stayed inside. Trying again is the expected reaction.
        if (errno == EAGAIN || errno == EINTR) continue;
        return -errno;
    }
}

// Opens the parent directory of `path` inside the target and gives the last
// component's name.
int open_parent(const TargetRoot& root, const std::string& path, std::string& leaf) {
    // "/boot/grub/grub.cfg" gives the parent "boot/grub" and the leaf "grub.cfg"; "/vmlinuz" gives
    // "." and "vmlinuz". Links in the parent are followed inside the target, while the leaf is
    // left unresolved for the caller's *at call.
    std::string rel = relative(path);
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    size_t slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // These name a directory rather than an entry in one. The root itself ends here too, since
    // relative("/") is ".".
    if (leaf == "." || leaf == ".." || leaf.empty()) return -EINVAL;
    return open_in_target(root, parent, O_PATH | O_DIRECTORY);
}

// The live pseudo file systems that are bound into a mounted target.
constexpr const char* LIVE_BIND_PATHS[] = {"/dev", "/dev/pts", "/proc", "/sys", "/run"};

// Reasons that no errno value expresses; they reach the caller through set_text.
const char* const FOREIGN_FILE_TEXT = "位于 Live 系统的文件系统上，拒绝访问";
const char* const NOT_REGULAR_TEXT = "不是普通文件";

// fstat of an opened file that must lie on one of the target's own file
// systems; false with *error set otherwise.
bool on_own_file_system(const TargetRoot& root, int fd, struct stat& st, std::string* error) {
    // Asks the open descriptor rather than the path, so the answer is about the very file the
    // caller goes on to use, even if the name is given to another one meanwhile.
    if (::fstat(fd, &st) != 0) {
        set_error(error, errno);
        return false;
    }
    if (!root.holds(st)) {
        set_text(error, FOREIGN_FILE_TEXT);
        return false;
    }
    return true;
}

// Opens a file or directory whose contents the caller will use and checks
// that it is of the wanted kind and on one of the target's own file
// systems. Never blocks on opening. Returns the descriptor or -1 with
// *error set.
int open_checked(const TargetRoot& root, const std::string& path, int flags, bool directory, std::string* error) {
    // openat2 refuses O_PATH together with flags that only mean something for reading.
    const int extra = (flags & O_PATH) ? 0 : O_NONBLOCK | O_NOCTTY;
    // Without O_NONBLOCK, opening a FIFO would wait for its other end; O_NOCTTY keeps a terminal
    // from becoming the controlling one. On failure the Fd holds the negative errno, which its
    // destructor does not close.
    Fd fd(open_in_target(root, path, flags | extra | (directory ? O_DIRECTORY : 0)));
    if (fd.fd < 0) {
        set_error(error, -fd.fd);
        return -1;
    }
    struct stat st {};
    if (!on_own_file_system(root, fd.fd, st, error)) return -1;
    // A directory can be opened read-only without an error, so it is turned away here. When a
    // directory is wanted, O_DIRECTORY has already made the open fail for other kinds.
    if (!directory && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode))
            set_error(error, EISDIR);
        else
            set_text(error, NOT_REGULAR_TEXT);
        return -1;
    }
    // The flag was needed for the opening alone; the caller gets a descriptor with ordinary
    // blocking reads.
    if (!directory) ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
    return fd.release();
}

// Opens the parent directory of `path` for writing entries into it, on one
// of the target's own file systems. Returns the descriptor or -1 with
// *error set.
int open_parent_checked(const TargetRoot& root, const std::string& path, std::string& leaf, std::string* error) {
    // The descriptor is opened with O_PATH: enough for openat, renameat2 and unlinkat relative to
    // it, but not for fsync. The check covers the parent, because a new entry comes to lie on its
    // file system.
    Fd parent(open_parent(root, path, leaf));
    if (parent.fd < 0) {
        set_error(error, -parent.fd);
        return -1;
    }
    struct stat st {};
    if (!on_own_file_system(root, parent.fd, st, error)) return -1;
    return parent.release();
}

bool write_all(int fd, const char* p, size_t left, std::string* error) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_error(error, errno);
            return false;
        }
        // write may take only a part of the bytes; the loop goes on with the rest.
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Flushes a directory's entries to disk. fsync needs a descriptor opened
// for reading: an O_PATH one fails with EBADF.
bool sync_directory(int dir_fd) {
    // Opening "." relative to dir_fd reaches the same directory again, this time readable, without
    // going through its path.
    Fd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.fd >= 0 && ::fsync(dir.fd) == 0;
}

// A file being written beside its destination; removed unless committed.
class TempFile {
public:
    TempFile(int parent_fd, const std::string& leaf) : parent_fd_(parent_fd) {
        // For "grub.cfg" the first name tried is ".grub.cfg.tmp" followed by the process id and
        // ".0". O_EXCL refuses a name already in use, and only then is the next number tried; any
        // other error ends the loop. Mode 0600 keeps the contents private until the caller sets
        // the final bits.
        for (int attempt = 0; attempt < 100 && fd_.fd < 0; ++attempt) {
            name_ = "." + leaf + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(attempt);
            fd_.fd = ::openat(parent_fd, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_.fd < 0 && errno != EEXIST) break;
        }
        // errno still comes from the last failed openat.
        if (fd_.fd < 0) error_ = errno;
    }
    ~TempFile() {
        // Without an open descriptor, name_ may belong to a file that someone else made, so it is
        // left alone.
        if (!committed_ && fd_.fd >= 0) ::unlinkat(parent_fd_, name_.c_str(), 0);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_.fd; }
    int open_error() const { return error_; }
    // Flushes the data and puts the file in place of `leaf`.
    bool commit(const std::string& leaf, ExistingFile existing, std::string* error) {
        // The data must reach the disk before the rename; otherwise a power cut could leave the
        // final name on an empty or partial file.
        if (::fsync(fd_.fd) != 0) {
            set_error(error, errno);
            return false;
        }
        // With RENAME_NOREPLACE the kernel fails with EEXIST if the leaf is present, which leaves
        // no gap between a test and the rename. With 0 the old file is replaced in one step: a
        // reader sees either the old contents or the new.
        unsigned flags = existing == ExistingFile::Keep ? RENAME_NOREPLACE : 0;
        if (::renameat2(parent_fd_, name_.c_str(), parent_fd_, leaf.c_str(), flags) != 0) {
            set_error(error, errno);
            return false;
        }
        // From here the temporary name is gone and the destructor must not unlink it. The file is
        // already in place, so the outcome of the directory flush does not change the result.
        committed_ = true;
        sync_directory(parent_fd_);
        return true;
    }

private:
    int parent_fd_;
    Fd fd_;
    std::string name_;
    int error_ = 0;
    bool committed_ = false;
};

// Refuses a directory where a file is to be put.
bool destination_is_dir(int parent_fd, const std::string& leaf) {
    // A link to a directory does not count as one: the rename replaces the link itself. A missing
    // leaf gives false as well.
    struct stat st {};
    return ::fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A file being written in place of `path` in the target: the parent opened
// on one of the target's own file systems, a directory at the destination
// refused, and the temporary file beside it. ok() false: *error says why.
class NewTargetFile {
public:
    NewTargetFile(const TargetRoot& root, const std::string& path, std::string* error) {
        // Told before anything is opened or created, and therefore also for a write that fails
        // afterwards.
        root.notify_write(path);
        parent_.fd = open_parent_checked(root, path, leaf_, error);
        if (parent_.fd < 0) return;
        if (destination_is_dir(parent_.fd, leaf_)) {
            set_error(error, EISDIR);
            return;
        }
        tmp_.emplace(parent_.fd, leaf_);
        if (tmp_->fd() < 0) {
            set_error(error, tmp_->open_error());
            // An empty tmp_ is what ok() reports as failure; fd() and commit() may be called only
            // after ok() was true.
            tmp_.reset();
        }
    }
    bool ok() const { return tmp_.has_value(); }
    int fd() const { return tmp_->fd(); }
    bool commit(ExistingFile existing, std::string* error) { return tmp_->commit(leaf_, existing, error); }

private:
    Fd parent_;  // outlives the temporary file, which is removed through it
    std::string leaf_;
    std::optional<TempFile> tmp_;
};

}  // namespace

// Joins text only and resolves no links: "/mnt" or "/mnt/" with "/boot" gives "/mnt/boot". An
// empty root gives "/boot".
std::string host_path(const std::string& root, const std::string& target_path) {
    size_t i = 0;
    while (i < target_path.size() && target_path[i] == '/') ++i;
    std::string r = root;
    if (r.empty() || r.back() != '/') r += '/';
    return r + target_path.substr(i);
}

TargetRoot::TargetRoot(std::string path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A failed open is kept as a negative errno, which open_in_target later hands to its callers.
    // The constructor itself reports nothing.
    fd_ = fd >= 0 ? fd : -errno;
    struct stat root {};
    if (fd_ < 0 || ::fstat(fd_, &root) != 0) return;
    for (const char* live : LIVE_BIND_PATHS) {
        struct stat st {};
        // A path on the same device as the root is left out; listing it would make holds() refuse
        // the target's own files.
        if (::stat(live, &st) == 0 && st.st_dev != root.st_dev) foreign_devices_.push_back(st.st_dev);
    }
}

TargetRoot TargetRoot::live(std::string path) {
    TargetRoot root(std::move(path));
    // With an empty list holds() accepts every device, so files below /dev, /proc, /sys and /run
    // can be used through this root.
    root.foreign_devices_.clear();
    return root;
}

TargetRoot::~TargetRoot() { close(); }

TargetRoot::TargetRoot(TargetRoot&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      foreign_devices_(std::move(other.foreign_devices_)),
      write_watch_(std::move(other.write_watch_)) {
    // The moved-from object closes nothing, and later opens through it fail with EBADF.
    other.fd_ = -EBADF;
}

TargetRoot& TargetRoot::operator=(TargetRoot&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        fd_ = other.fd_;
        foreign_devices_ = std::move(other.foreign_devices_);
        write_watch_ = std::move(other.write_watch_);
        other.fd_ = -EBADF;
    }
    return *this;
}

void TargetRoot::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -EBADF;
}

// Refuses listed devices instead of demanding the root's own: a separate /boot or EFI partition
// has another device number and still belongs to the target.
bool TargetRoot::holds(const struct stat& st) const {
    for (dev_t dev : foreign_devices_)
        if (st.st_dev == dev) return false;
    return true;
}

int open_in_target(const TargetRoot& root, const std::string& path, int flags, mode_t mode) {
    if (root.fd() < 0) return root.fd();
    return openat2_in(root.fd(), relative(path), flags, mode);
}

std::optional<struct stat> stat_in_target(const TargetRoot& root, const std::string& path, bool follow_last) {
    // O_PATH neither needs read permission on the file nor triggers a device or waits on a FIFO.
    // Together with O_NOFOLLOW it opens a final link itself, so fstat then describes the link.
    Fd fd(open_in_target(root, path, O_PATH | (follow_last ? 0 : O_NOFOLLOW)));
    if (fd.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return std::nullopt;
    return st;
}

bool target_exists(const TargetRoot& root, const std::string& path) {
    // A failed look-up of any kind, such as a denied directory on the way, also counts as not
    // existing.
    return stat_in_target(root, path).has_value();
}

bool target_is_dir(const TargetRoot& root, const std::string& path) {
    auto st = stat_in_target(root, path);
    return st && S_ISDIR(st->st_mode);
}

bool target_is_file(const TargetRoot& root, const std::string& path) {
    auto st = stat_in_target(root, path);
    return st && S_ISREG(st->st_mode);
}

std::optional<std::string> resolve_in_target(const TargetRoot& root, const std::string& path) {
    Fd fd(open_in_target(root, path, O_PATH));
    if (fd.fd < 0) return std::nullopt;
    char buf[4096];
    // The kernel names an open descriptor's file by its path as this process sees it. For a target
    // mounted at /mnt the result thus begins with "/mnt" and has no links left in it.
    std::string proc = "/proc/self/fd/" + std::to_string(fd.fd);
    ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> read_target_file(const TargetRoot& root, const std::string& path, std::string* error,
                                            size_t max_bytes) {
    Fd fd(open_checked(root, path, O_RDONLY, false, error));
    if (fd.fd < 0) return std::nullopt;
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<size_t>(n));
            // Counts the bytes really read, not the size fstat gives, so a file that grows
            // meanwhile is caught too. Exactly max_bytes is still accepted.
            if (content.size() > max_bytes) {
                set_error(error, EFBIG);
                return std::nullopt;
            }
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            set_error(error, errno);
            return std::nullopt;
        }
    }
}

std::optional<std::vector<std::string>> list_target_dir(const TargetRoot& root, const std::string& path,
                                                        std::string* error) {
    int fd = open_checked(root, path, O_RDONLY, true, error);
    if (fd < 0) return std::nullopt;
    // On success the stream owns the descriptor and closedir closes it, which is why fd is a plain
    // int here; only the failure branch closes it by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        set_error(error, errno);
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool make_target_dirs(const TargetRoot& root, const std::string& path, mode_t mode, std::string* error) {
    // `current` is the directory reached so far and the one in which the next part is created.
    // Directories that already exist keep their mode; for new ones the process's umask applies to
    // `mode`.
    Fd current(open_checked(root, "/", O_PATH, true, error));
    if (current.fd < 0) return false;
    std::string rel = relative(path);
    size_t start = 0;
    while (start < rel.size()) {
        size_t slash = rel.find('/', start);
        std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        start = slash == std::string::npos ? rel.size() : slash + 1;
        if (part.empty() || part == ".") continue;
        // Each step resolves from the target's root, so ".." and links in
        // the parts already walked stay inside it.
        std::string walked = rel.substr(0, start);
        // For "boot/grub" the walked text is "boot/" in the first round and "boot/grub" in the
        // second. Only ENOENT leads to creating; any other failure comes up again in open_checked
        // below, which words it.
        Fd existing(open_in_target(root, walked, O_PATH | O_DIRECTORY));
        if (existing.fd == -ENOENT) {
            root.notify_write(walked);
            // EEXIST means that the name appeared meanwhile or is a dangling link. The opening
            // below tells the two apart: a directory is entered, a dangling link fails.
            if (::mkdirat(current.fd, part.c_str(), mode) != 0 && errno != EEXIST) {
                set_error(error, errno);
                return false;
            }
        }
        // The device check runs at each level before anything is created inside it, so no
        // directory is made on a live file system.
        int next = open_checked(root, walked, O_PATH, true, error);
        if (next < 0) return false;
        // Takes over the old descriptor and closes it at the end of this round, after `current`
        // has received the new one.
        Fd replaced(current.release());
        current.fd = next;
    }
    return true;
}

bool write_target_file(const TargetRoot& root, const std::string& path, const std::string& content, mode_t mode,
                       std::string* error, ExistingFile existing) {
    // A failure before the rename removes the temporary file and leaves the old contents as they
    // were. If `path` is a link, the link is replaced and the file it points to stays untouched.
    NewTargetFile tmp(root, path, error);
    if (!tmp.ok()) return false;
    if (!write_all(tmp.fd(), content.data(), content.size(), error)) return false;
    // Permission bits only: FAT refuses them, which is no failure.
    (void)::fchmod(tmp.fd(), mode);
    return tmp.commit(existing, error);
}

bool remove_target_entry(const TargetRoot& root, const std::string& path, std::string* error) {
    root.notify_write(path);
    std::string leaf;
    Fd parent(open_parent_checked(root, path, leaf, error));
    if (parent.fd < 0) return false;
    // Removes a link itself, not what it points to; a directory is refused.
    if (::unlinkat(parent.fd, leaf.c_str(), 0) != 0) {
        set_error(error, errno);
        return false;
    }
    return true;
}

bool remove_target_dir(const TargetRoot& root, const std::string& path, std::string* error) {
    root.notify_write(path);
    std::string leaf;
    Fd parent(open_parent_checked(root, path, leaf, error));
    if (parent.fd < 0) return false;
    // Only an empty directory can be removed this way; one with entries fails with ENOTEMPTY.
    if (::unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR) != 0) {
        set_error(error, errno);
        return false;
    }
    return true;
}

// Tells whether the existing directories above the last component are reached without a link. For
// "/boot/grub/fonts/a.pf2" it tries "boot/grub/fonts", then "boot/grub", then "boot", then ".".
// The first one that opens settles the answer, since the kernel checked each component on the way
// to it.
bool target_dirs_are_plain(const TargetRoot& root, const std::string& path) {
    if (root.fd() < 0) return false;
    std::string rel = relative(path);
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    // The directories above the last component, deepest existing one first.
    size_t slash = rel.rfind('/');
    std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
    for (;;) {
        open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long r;
        do {
            r = ::syscall(SYS_openat2, root.fd(), dir.c_str(), &how, sizeof how);
        } while (r < 0 && (errno == EAGAIN || errno == EINTR));
        if (r >= 0) {
            ::close(static_cast<int>(r));
            return true;
        }
        // Only a missing directory moves the search one level up. A link gives ELOOP and a file in
        // the way ENOTDIR, and both mean no.
        if (errno != ENOENT || dir == ".") return false;
        slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    }
}

std::optional<std::string> read_target_link(const TargetRoot& root, const std::string& path) {
    std::string leaf;
    Fd parent(open_parent(root, path, leaf));
    if (parent.fd < 0) return std::nullopt;
    char buf[4096];
    // Gives the text stored in the link, relative or absolute, without resolving it. An entry that
    // is no link has no value.
    ssize_t n = ::readlinkat(parent.fd, leaf.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

bool make_target_symlink(const TargetRoot& root, const std::string& link_text, const std::string& path,
                         std::string* error) {
    root.notify_write(path);
    std::string leaf;
    Fd parent(open_parent_checked(root, path, leaf, error));
    if (parent.fd < 0) return false;
    // The text is stored as given, and what it points to need not exist. Unlike write_target_file,
    // this fails with EEXIST when `path` is already there.
    if (::symlinkat(link_text.c_str(), parent.fd, leaf.c_str()) != 0) {
        set_error(error, errno);
        return false;
    }
    return true;
}

bool copy_file_to_target(const TargetRoot& src_root, const std::string& src_path, const TargetRoot& dst_root,
                         const std::string& dst_path, std::string* error) {
    // The source is opened and checked first, so a missing or refused one leaves the destination
    // untouched and its watch untold.
    Fd src(open_checked(src_root, src_path, O_RDONLY, false, error));
    if (src.fd < 0) return false;
    struct stat st {};
    // Mode and times are taken before the first read, which may itself change the access time.
    if (::fstat(src.fd, &st) != 0) {
        set_error(error, errno);
        return false;
    }
    NewTargetFile tmp(dst_root, dst_path, error);
    if (!tmp.ok()) return false;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(src.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_error(error, errno);
            return false;
        }
        if (n == 0) break;
        if (!write_all(tmp.fd(), buf, static_cast<size_t>(n), error)) return false;
    }
    // Permission bits only: some file systems (FAT) refuse them, which is no failure.
    (void)::fchmod(tmp.fd(), st.st_mode & 07777);
    // The temporary file's descriptor stays open across the rename and still refers to the same
    // file, now under its final name, so the times set through it land on the destination.
    if (!tmp.commit(ExistingFile::Replace, error)) return false;
    // Times are set after the rename so nothing touches them afterwards.
    timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(tmp.fd(), times);
    return true;
}

}  // namespace grub_repair
