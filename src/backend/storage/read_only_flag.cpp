/*
 * Keeps one small file per block device, so that a later process can undo a read-only flag left by
 * one that died. record_read_only_flag writes and locks the file, drop_read_only_record deletes
 * it, and restore_leftover_read_only_flags searches the directory for files whose lock is free.
 * The lock tells live from dead, because the kernel releases it when the owner's descriptor
 * closes, even on a kill.
 */
#include "storage/read_only_flag.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"

namespace grub_repair {
namespace {

constexpr const char* LOCK_DIR = "/run/lock";
constexpr const char* PREFIX = "grub_repair_ro_";
constexpr const char* SUFFIX = ".lock";

// Device 8:1 gives /run/lock/grub_repair_ro_8_1.lock, so two paths to the same device share one
// record.
std::string record_path(dev_t rdev) {
    return std::string(LOCK_DIR) + "/" + PREFIX + std::to_string(major(rdev)) + "_" + std::to_string(minor(rdev)) +
           SUFFIX;
}

// "grub_repair_ro_<major>_<minor>.lock" -> the device number.
bool parse_record_name(const std::string& name, dev_t& rdev) {
    unsigned maj = 0, min = 0;
    char tail[8] = {};
    if (name.rfind(PREFIX, 0) != 0) return false;
    if (std::sscanf(name.c_str() + std::strlen(PREFIX), "%u_%u%7s", &maj, &min, tail) != 3) return false;
    if (std::string(tail) != SUFFIX) return false;
    rdev = makedev(maj, min);
    // Building the name again refuses other spellings: "08_1" parses as 8 and 1 but yields "8_1".
    return record_path(rdev) == std::string(LOCK_DIR) + "/" + name;
}

std::string read_all(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 8192) text.append(buf, static_cast<size_t>(n));
    return text;
}

// Puts back the flag one dead record names; the device must still be the
// one the record was made for.
void restore_from(int fd, dev_t rdev) {
    // "0 /dev/sda1" splits at the blank into flag and path. The newline is written last, so a
    // record cut short lacks it and is refused.
    const std::string text = read_all(fd);
    const size_t blank = text.find(' ');
    const size_t end = text.find('\n');
    if (blank == std::string::npos || end == std::string::npos || blank > end) return;
    const std::string flag_text = text.substr(0, blank);
    const std::string device = text.substr(blank + 1, end - blank - 1);
    if (flag_text != "0" && flag_text != "1") return;
    const int old_flag = flag_text == "1";
    const int dev_fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (dev_fd < 0) return;
    struct stat st {};
    if (::fstat(dev_fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev) {
        if (::ioctl(dev_fd, BLKROSET, &old_flag) == 0)
            log_warning("发现中断的运行留下的设备只读标志，已恢复: " + device);
        else
            log_warning("无法恢复中断的运行留下的设备只读标志: " + device + ": " + std::strerror(errno));
    }
    ::close(dev_fd);
}

}  // namespace

int record_read_only_flag(const std::string& device, dev_t rdev, int old_flag) {
    const std::string path = record_path(rdev);
    // No O_TRUNC: a live holder may own the file, and its text must survive until the lock is won.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // another live look has it
        ::close(fd);
        return -1;
    }
    const std::string text = std::string(old_flag ? "1" : "0") + " " + device + "\n";
    // Emptied first, or the tail of a longer old line would remain. A short write counts as
    // failure.
    if (::ftruncate(fd, 0) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0) {
        ::unlink(path.c_str());
        ::close(fd);
        return -1;
    }
    // The caller must keep this descriptor open; closing it makes the record look like a dead
    // run's.
    return fd;
}

void drop_read_only_record(int record_fd, dev_t rdev) {
    if (record_fd < 0) return;
    ::unlink(record_path(rdev).c_str());
    ::close(record_fd);
}

void restore_leftover_read_only_flags() {
    DIR* dir = ::opendir(LOCK_DIR);
    if (!dir) return;
    // Collected first, so the directory is not being read while the loop below deletes from it.
    std::vector<std::pair<std::string, dev_t>> records;
    while (const dirent* entry = ::readdir(dir)) {
        dev_t rdev = 0;
        if (parse_record_name(entry->d_name, rdev)) records.emplace_back(entry->d_name, rdev);
    }
    ::closedir(dir);
    for (const auto& [name, rdev] : records) {
        const std::string path = std::string(LOCK_DIR) + "/" + name;
        const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // a live look
            ::close(fd);
            continue;
        }
        restore_from(fd, rdev);
        ::unlink(path.c_str());
        ::close(fd);
    }
}

}  // namespace grub_repair
