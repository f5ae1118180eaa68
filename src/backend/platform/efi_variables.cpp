/*
 * Reads, writes and removes the firmware's boot variables as files in the efivarfs directory.
 * is_boot_variable_name() is the gate for all three: reading skips other names, and writing and
 * removing refuse them before a path is built. Both changing calls then clear the immutable flag,
 * since the kernel would otherwise reject the change. Values pass through as raw bytes, so what
 * read_boot_variables() returned can be given back to write_efi_variable() unchanged. Failures are
 * told through the return value, with a text in `error` if the caller passed one.
 */
#include "platform/efi_variables.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/system_root.h"

namespace grub_repair {
namespace {

constexpr long EFIVARFS_MAGIC = 0xde5e81e4;
// Upper limit for one variable's content; read_raw() gives up with EFBIG beyond it, so a file that
// never ends cannot fill memory.
constexpr size_t MAX_VARIABLE_BYTES = 64 * 1024;

void set_error(std::string* error, int err) {
    if (error) *error = std::strerror(err);
}

std::string path_of(const std::string& name) { return efivars_dir() + "/" + name; }

// efivarfs marks most variables immutable; writing or removing needs the flag cleared.
void clear_immutable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A file that does not exist yet has no flag to clear. Other failures are left to the open or
    // unlink that follows, which reports them.
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
        // Only this bit is dropped; the other flags are written back as they were read.
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
}

bool is_hex4(const std::string& text, size_t at) {
    if (text.size() < at + 4) return false;
    for (size_t i = at; i < at + 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

std::optional<std::string> read_raw(const std::string& path, std::string* error) {
    // O_NOFOLLOW makes the open fail when the entry itself is a symbolic link, so only content in
    // the directory's own files is taken.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, errno);
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_error(error, errno);
            ::close(fd);
            return std::nullopt;
        }
        // A count of zero is the end of the file; an interrupted read was already retried above.
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > MAX_VARIABLE_BYTES) {
            set_error(error, EFBIG);
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string efivars_dir() { return system_path("/sys/firmware/efi/efivars"); }

bool efivars_present() {
    struct stat st {};
    return ::stat(efivars_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_boot_variable_name(const std::string& name) {
    const std::string suffix = std::string("-") + EFI_GLOBAL_GUID;
    // A name made of the suffix alone is refused too, so `base` below has at least one character.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string base = name.substr(0, name.size() - suffix.size());
    if (base == "BootOrder") return true;
    // "Boot0001" passes. "BootNext" also has eight characters but fails on "N", and "BootCurrent"
    // fails on its length.
    return base.size() == 8 && base.rfind("Boot", 0) == 0 && is_hex4(base, 4);
}

// One variable that cannot be read fails the whole call, so the caller does not mistake a map
// lacking it for a full set. An empty map means that no boot variable was found, which is not an
// error.
std::optional<std::map<std::string, std::string>> read_boot_variables(std::string* error) {
    DIR* dir = ::opendir(efivars_dir().c_str());
    if (!dir) {
        set_error(error, errno);
        return std::nullopt;
    }
    std::map<std::string, std::string> out;
    std::optional<std::string> failure;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (!is_boot_variable_name(name)) continue;
        auto raw = read_raw(path_of(name), error);
        if (!raw) {
            // Leaving the loop instead of returning lets closedir() run on this path as well.
            failure = name;
            break;
        }
        out[name] = *raw;
    }
    ::closedir(dir);
    if (failure) {
        // read_raw() has already put the reason in `error`; the variable's name goes in front of
        // it.
        if (error) *error = *failure + ": " + *error;
        return std::nullopt;
    }
    return out;
}

bool write_efi_variable(const std::string& name, const std::string& raw, std::string* error) {
    // An accepted name is "BootOrder" or "Boot" and four hex digits plus the fixed suffix, so it
    // holds no "/" and the path stays inside the directory.
    if (!is_boot_variable_name(name)) {
        if (error) *error = "不是启动项变量: " + name;
        return false;
    }
    const std::string path = path_of(name);
    clear_immutable(path);
    // O_CREAT brings back a variable that was deleted since it was read. The flag must be cleared
    // before this, as an immutable file cannot be opened for writing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        set_error(error, errno);
        return false;
    }
    // efivarfs takes a variable in exactly one write.
    ssize_t n;
    do {
        n = ::write(fd, raw.data(), raw.size());
    } while (n < 0 && errno == EINTR);
    // A short write is a failure and is not continued, because a second write would be taken as a
    // new value. errno is not set in that case, so EIO stands in.
    bool ok = n == static_cast<ssize_t>(raw.size());
    if (!ok) set_error(error, n < 0 ? errno : EIO);
    struct statfs fs {};
    // Outside efivarfs (a test's tree) a shorter value must not keep an old tail.
    if (ok && ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) != EFIVARFS_MAGIC &&
        ::ftruncate(fd, static_cast<off_t>(raw.size())) != 0) {
        set_error(error, errno);
        ok = false;
    }
    ::close(fd);
    return ok;
}

bool remove_efi_variable(const std::string& name, std::string* error) {
    if (!is_boot_variable_name(name)) {
        if (error) *error = "不是启动项变量: " + name;
        return false;
    }
    const std::string path = path_of(name);
    clear_immutable(path);
    // A variable that is already gone counts as removed, so repeating the call does no harm.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        set_error(error, errno);
        return false;
    }
    return true;
}

}  // namespace grub_repair
