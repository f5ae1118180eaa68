#include "core/target_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace grub_repair {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

void set_error(std::string* error, int err) {
    if (error) *error = std::strerror(err);
}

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
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long r = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EAGAIN || errno == EINTR) continue;
        return -errno;
    }
}

int open_root(const std::string& root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
}

// Opens the parent directory of `path` inside the target and gives the last
// component's name.
int open_parent(const std::string& root, const std::string& path, std::string& leaf) {
    std::string rel = relative(path);
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    size_t slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (leaf == "." || leaf == ".." || leaf.empty()) return -EINVAL;
    return open_in_target(root, parent, O_PATH | O_DIRECTORY);
}

}  // namespace

std::string host_path(const std::string& root, const std::string& target_path) {
    size_t i = 0;
    while (i < target_path.size() && target_path[i] == '/') ++i;
    std::string r = root;
    if (r.empty() || r.back() != '/') r += '/';
    return r + target_path.substr(i);
}

int open_in_target(const std::string& root, const std::string& path, int flags, mode_t mode) {
    Fd rootfd(open_root(root));
    if (rootfd.fd < 0) return rootfd.fd;
    return openat2_in(rootfd.fd, relative(path), flags, mode);
}

std::optional<struct stat> stat_in_target(const std::string& root, const std::string& path, bool follow_last) {
    Fd fd(open_in_target(root, path, O_PATH | (follow_last ? 0 : O_NOFOLLOW)));
    if (fd.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return std::nullopt;
    return st;
}

bool target_exists(const std::string& root, const std::string& path) {
    return stat_in_target(root, path).has_value();
}

bool target_is_dir(const std::string& root, const std::string& path) {
    auto st = stat_in_target(root, path);
    return st && S_ISDIR(st->st_mode);
}

bool target_is_file(const std::string& root, const std::string& path) {
    auto st = stat_in_target(root, path);
    return st && S_ISREG(st->st_mode);
}

std::optional<std::string> resolve_in_target(const std::string& root, const std::string& path) {
    Fd fd(open_in_target(root, path, O_PATH));
    if (fd.fd < 0) return std::nullopt;
    char buf[4096];
    std::string proc = "/proc/self/fd/" + std::to_string(fd.fd);
    ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> read_target_file(const std::string& root, const std::string& path, std::string* error) {
    Fd fd(open_in_target(root, path, O_RDONLY));
    if (fd.fd < 0) {
        set_error(error, -fd.fd);
        return std::nullopt;
    }
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            set_error(error, errno);
            return std::nullopt;
        }
    }
}

std::optional<std::vector<std::string>> list_target_dir(const std::string& root, const std::string& path,
                                                        std::string* error) {
    int fd = open_in_target(root, path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        set_error(error, -fd);
        return std::nullopt;
    }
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

bool make_target_dirs(const std::string& root, const std::string& path, mode_t mode, std::string* error) {
    Fd current(open_root(root));
    if (current.fd < 0) {
        set_error(error, -current.fd);
        return false;
    }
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
        int next = open_in_target(root, walked, O_PATH | O_DIRECTORY);
        if (next == -ENOENT) {
            if (::mkdirat(current.fd, part.c_str(), mode) != 0 && errno != EEXIST) {
                set_error(error, errno);
                return false;
            }
            next = open_in_target(root, walked, O_PATH | O_DIRECTORY);
        }
        if (next < 0) {
            set_error(error, -next);
            return false;
        }
        Fd replaced(current.release());
        current.fd = next;
    }
    return true;
}

bool write_target_file(const std::string& root, const std::string& path, const std::string& content, mode_t mode,
                       std::string* error) {
    Fd fd(open_in_target(root, path, O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (fd.fd < 0) {
        set_error(error, -fd.fd);
        return false;
    }
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            set_error(error, errno);
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool remove_target_entry(const std::string& root, const std::string& path, std::string* error) {
    std::string leaf;
    Fd parent(open_parent(root, path, leaf));
    if (parent.fd < 0) {
        set_error(error, -parent.fd);
        return false;
    }
    if (::unlinkat(parent.fd, leaf.c_str(), 0) != 0) {
        set_error(error, errno);
        return false;
    }
    return true;
}

std::optional<std::string> read_target_link(const std::string& root, const std::string& path) {
    std::string leaf;
    Fd parent(open_parent(root, path, leaf));
    if (parent.fd < 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::readlinkat(parent.fd, leaf.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

bool make_target_symlink(const std::string& root, const std::string& link_text, const std::string& path,
                         std::string* error) {
    std::string leaf;
    Fd parent(open_parent(root, path, leaf));
    if (parent.fd < 0) {
        set_error(error, -parent.fd);
        return false;
    }
    if (::symlinkat(link_text.c_str(), parent.fd, leaf.c_str()) != 0) {
        set_error(error, errno);
        return false;
    }
    return true;
}

bool copy_file_to_target(const std::string& src_root, const std::string& src_path, const std::string& dst_root,
                         const std::string& dst_path, std::string* error) {
    Fd src(open_in_target(src_root, src_path, O_RDONLY));
    if (src.fd < 0) {
        set_error(error, -src.fd);
        return false;
    }
    struct stat st {};
    if (::fstat(src.fd, &st) != 0) {
        set_error(error, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        set_error(error, EISDIR);
        return false;
    }
    std::string leaf;
    Fd parent(open_parent(dst_root, dst_path, leaf));
    if (parent.fd < 0) {
        set_error(error, -parent.fd);
        return false;
    }
    // A destination that is a symbolic link would be followed by rename's
    // caller later; refuse a directory in its place.
    struct stat dst_st {};
    if (::fstatat(parent.fd, leaf.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dst_st.st_mode)) {
        set_error(error, EISDIR);
        return false;
    }
    std::string tmp_name = "." + leaf + ".tmp" + std::to_string(::getpid());
    Fd dst(::openat(parent.fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (dst.fd < 0) {
        set_error(error, errno);
        return false;
    }
    auto abandon = [&](int err) {
        set_error(error, err);
        ::unlinkat(parent.fd, tmp_name.c_str(), 0);
        return false;
    };
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(src.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        if (n == 0) break;
        const char* p = buf;
        while (n > 0) {
            ssize_t w = ::write(dst.fd, p, static_cast<size_t>(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                return abandon(errno);
            }
            p += w;
            n -= w;
        }
    }
    // Permission bits only: some file systems (FAT) refuse them, which is no failure.
    (void)::fchmod(dst.fd, st.st_mode & 07777);
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fsync(dst.fd) != 0) return abandon(errno);
    if (::renameat(parent.fd, tmp_name.c_str(), parent.fd, leaf.c_str()) != 0) return abandon(errno);
    // Times are set after the rename so nothing touches them afterwards.
    (void)::futimens(dst.fd, times);
    ::fsync(parent.fd);
    return true;
}

}  // namespace grub_repair
