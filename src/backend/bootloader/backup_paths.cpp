/*
 * Reads, walks and copies files of a target system, and describes an item as a short text so that
 * two states can be compared. File access goes through a TargetRoot, and a file's content is read
 * only after its open descriptor has proved to be a regular file that the root holds.
 * describe_before() builds its text from the manifest, describe_now() from the file system; the
 * two have to use the same spelling or untouched items would look changed.
 */
#include "bootloader/backup_paths.h"

#include "core/owned_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/command_runner.h"
#include "core/sha256.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

void set_error(std::string* error, int err) {
    if (error) *error = std::strerror(err);
}

// The path must contain a slash. "/files/0001" gives "/files" and the leaf "0001"; for "/x" the
// parent is "/" rather than an empty string.
std::string parent_of(const std::string& path, std::string& leaf) {
    const size_t slash = path.rfind('/');
    leaf = path.substr(slash + 1);
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Works on the text alone and does not resolve symbolic links. A ".." at the top is dropped, so
// "/a/../../b" becomes "/b"; a relative path gains a leading slash, and an empty one stays empty.
std::string plain_target_path(const std::string& path) {
    if (path.empty()) return "";
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// Visits a directory before its entries. A missing `top` is not an error and returns true. False
// means that `visit` asked to stop or a directory could not be listed; only the latter sets
// `error`.
bool walk_target_tree(const TargetRoot& root, const std::string& top,
                      const std::function<bool(const std::string& path)>& visit, std::string* error) {
    auto st = stat_in_target(root, top, false);
    if (!st) return true;
    if (!visit(top)) return false;
    if (!S_ISDIR(st->st_mode)) return true;
    std::string why;
    auto names = list_target_dir(root, top, &why);
    if (!names) {
        if (error) *error = "无法列出 " + top + ": " + why;
        return false;
    }
    // Sorting makes the order of visits independent of the order in which the directory is listed.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names)
        if (!walk_target_tree(root, top + "/" + name, visit, error)) return false;
    return true;
}

std::optional<std::string> copy_into_set(const TargetRoot& src_root, const std::string& src_path,
                                         const TargetRoot& store, const std::string& dst_path, std::string* error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the check below then turns both away.
    Fd src(open_in_target(src_root, src_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (src.fd < 0) {
        set_error(error, -src.fd);
        return std::nullopt;
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so the answer is about the very file that is read
    // afterwards.
    if (::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode) || !src_root.holds(st)) {
        if (error) *error = "不是目标系统上的普通文件";
        return std::nullopt;
    }
    std::string leaf;
    Fd dir(open_in_target(store, parent_of(dst_path, leaf), O_RDONLY | O_DIRECTORY));
    if (dir.fd < 0) {
        set_error(error, -dir.fd);
        return std::nullopt;
    }
    // O_EXCL makes an existing name an error instead of overwriting an earlier copy. The mode
    // stays 0600 until all the bytes are written.
    Fd dst(::openat(dir.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (dst.fd < 0) {
        set_error(error, errno);
        return std::nullopt;
    }
    Sha256 digest;
    char buf[1 << 16];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(src.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_error(error, errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        digest.update(buf, static_cast<size_t>(n));
        // A write may take fewer bytes than asked, so it goes on from `done`. A failure leaves
        // only this inner loop; the test of `ok` after it ends the outer one.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(dst.fd, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                set_error(error, errno);
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (ok) {
        (void)::fchmod(dst.fd, st.st_mode & 07777);
        // Times are set after the last write, since a later write would move the modification time
        // again.
        const timespec times[2] = {st.st_atim, st.st_mtim};
        (void)::futimens(dst.fd, times);
        return digest.hex();
    }
    ::unlinkat(dir.fd, leaf.c_str(), 0);
    // The partial copy has been unlinked by now, so a failed call leaves no truncated file under
    // that name.
    return std::nullopt;
}

std::optional<std::string> target_file_sha256(const TargetRoot& root, const std::string& path) {
    Fd fd(open_in_target(root, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !root.holds(st)) return std::nullopt;
    return sha256_of_fd(fd.fd);
}

std::string describe_before(const BackupItem& item) {
    if (item.kind == BackupItemKind::None) return "";
    if (item.kind == BackupItemKind::Dir) return "dir";
    if (item.kind == BackupItemKind::Link) return "link:" + item.link;
    return item.fingerprint.empty() ? item.sha256 : "fp:" + item.fingerprint;
}

std::string describe_now(const TargetRoot& root, const BackupItem& item) {
    auto st = stat_in_target(root, item.path, false);
    if (!st) return "";
    if (S_ISDIR(st->st_mode)) return "dir";
    if (S_ISLNK(st->st_mode)) return "link:" + read_target_link(root, item.path).value_or("");
    if (!S_ISREG(st->st_mode)) return "special";
    // The item decides the form: one kept by fingerprint is compared by size and time without
    // reading its content. Size 1024 and 5 ns past second 1700000000 give
    // "fp:1024:1700000000.000000005".
    if (!item.fingerprint.empty())
        return fmt::format("fp:{}:{}.{:09}", st->st_size, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
    // "unreadable" cannot equal a digest, so a file that can no longer be read compares as
    // different.
    return target_file_sha256(root, item.path).value_or("unreadable");
}

// Empty when blkid fails as well as when it prints nothing.
std::string filesystem_uuid(const std::string& device) {
    CommandResult r = run_command({"blkid", "-o", "value", "-s", "UUID", device}, "读取 " + device + " 的 UUID", 30);
    return r.success ? trim(r.stdout_text) : "";
}

}  // namespace grub_repair
