/*
 * Judges whether the running system is a live environment by the state of its efivars directory
 * alone. is_live_environment() answers true when the directory is missing, empty or cannot be
 * listed, and false only when it holds at least one entry. list_directory() keeps these cases
 * apart so that the log can name the reason, although they lead to the same answer.
 */
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/log.h"
#include "platform/platform_probes.h"
#include "platform/system_root.h"

namespace grub_repair {

namespace {

enum class Listing { EMPTY, HAS_ENTRIES, DENIED, FAILED };

Listing list_directory(const std::string& path, std::string& error) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        error = std::strerror(errno);
        return errno == EACCES || errno == EPERM ? Listing::DENIED : Listing::FAILED;
    }
    Listing listing = Listing::EMPTY;
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // has to be zero beforehand.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        listing = Listing::HAS_ENTRIES;
        // One real entry settles the answer, so the rest is not read.
        break;
    }
    // Checked only when nothing was found: an entry already seen outweighs errno.
    if (listing == Listing::EMPTY && errno != 0) {
        error = std::strerror(errno);
        listing = errno == EACCES || errno == EPERM ? Listing::DENIED : Listing::FAILED;
    }
    ::closedir(dir);
    return listing;
}

}  // namespace

bool is_live_environment() {
    const std::string efivars = system_path("/sys/firmware/efi/efivars");
    std::error_code ec;
    // A failed check also gives false here, so it is handled like a missing directory.
    if (!std::filesystem::exists(efivars, ec)) {
        log_debug("Live 环境检测: /sys/firmware/efi/efivars 不存在");
        return true;
    }
    std::string error;
    switch (list_directory(efivars, error)) {
        case Listing::EMPTY:
            log_debug("Live 环境检测: efivars 目录为空");
            return true;
        case Listing::DENIED:
            log_debug("Live 环境检测: 无法访问 efivars");
            return true;
        case Listing::FAILED:
            // Unreadable for another reason: without usable EFI variables the
            // safe answer is the same as for a missing directory.
            log_debug("Live 环境检测: 无法列出 efivars: " + error);
            return true;
        case Listing::HAS_ENTRIES:
            break;
    }
    log_debug("Live 环境检测: 看起来不是 Live 环境");
    return false;
}

}  // namespace grub_repair
