/*
 * Works out which GRUB EFI target and file names fit the running machine. The firmware's word size
 * comes from /sys and the processor name from uname; together they pick a row of
 * EFI_ARCH_PARAMETERS, which get_grub_efi_parameters() copies into its result. The two are asked
 * separately because 32-bit firmware can start a 64-bit processor. Where either cannot be
 * determined a default steps in, "64" for the word size and the x86_64 row for the processor, so
 * callers get a usable row without an error to handle.
 */
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/log.h"
#include "platform/platform_probes.h"
#include "platform/system_root.h"
#include "core/text_util.h"

namespace grub_repair {

namespace {

bool exists_below_root(const std::string& path) {
    // With an error code the check does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ec;
    return std::filesystem::exists(system_path(path), ec);
}

// The first two characters of fw_platform_size. Sets `missing` when the file
// vanished before it could be opened, or fills `error` with the reason.
std::optional<std::string> read_platform_size(bool& missing, std::string& error) {
    int fd = ::open(system_path("/sys/firmware/efi/fw_platform_size").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        error = std::strerror(errno);
        return std::nullopt;
    }
    // Two bytes are enough for "32" or "64" and leave out the newline. The buffer has no
    // terminator, so the string is built from the count.
    char buffer[2];
    ssize_t count;
    do {
        count = ::read(fd, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    // Saved before close(), which may overwrite errno.
    int read_errno = errno;
    ::close(fd);
    if (count < 0) {
        error = std::strerror(read_errno);
        return std::nullopt;
    }
    return std::string(buffer, static_cast<size_t>(count));
}

}  // namespace

std::string get_cpu_arch() {
    struct utsname names {};
    if (::uname(&names) != 0) return "";
    return names.machine;
}

bool is_efi_booted() { return exists_below_root("/sys/firmware/efi"); }

const EfiArchRow& select_efi_arch_row(std::string_view efi_bitness, std::string_view cpu_type) {
    for (const EfiArchEntry& entry : EFI_ARCH_PARAMETERS) {
        // For "32" and "x86_64" the first row matches at once, because its empty processor name
        // accepts any processor. For "64" and "aarch64" the search passes two rows and stops at
        // the arm64-efi one.
        if (entry.word_size != efi_bitness) continue;
        if (entry.cpu_type.empty() || entry.cpu_type == cpu_type) return entry.row;
    }
    // The index depends on the order of the table: a row inserted ahead of x86_64 would silently
    // change this fallback.
    return EFI_ARCH_PARAMETERS[1].row;  // "64" on an unknown processor: the x86_64 row
}

std::string get_efi_word_size() {
    if (!exists_below_root("/sys/firmware/efi")) {
        log_debug("非 EFI 系统，返回 64 位作为默认值");
        return "64";
    }
    if (exists_below_root("/sys/firmware/efi/fw_platform_size")) {
        bool missing = false;
        std::string error;
        std::optional<std::string> head = read_platform_size(missing, error);
        if (!head) {
            if (missing) {
                log_debug("无法读取 EFI 位数文件，假设为 64 位");
            } else {
                log_warning("读取 EFI 位数时出错: " + error);
            }
            return "64";
        }
        // Content other than the two known sizes, an empty file included, falls through to the
        // default at the end.
        std::string efi_bitness = trim(*head);
        if (efi_bitness == "32" || efi_bitness == "64") {
            log_debug("检测到 EFI 位数: " + efi_bitness + " 位");
            return efi_bitness;
        }
    }
    if (exists_below_root("/sys/firmware/efi/vars") || exists_below_root("/sys/firmware/efi/efivars")) {
        log_debug("检测到 EFI 环境，假设为 64 位（旧内核）");
    }
    return "64";
}

EfiParameters get_grub_efi_parameters() {
    std::string efi_bitness = get_efi_word_size();
    std::string cpu_type = get_cpu_arch();
    log_debug("系统架构: " + cpu_type + ", EFI位数: " + efi_bitness);
    const EfiArchRow& row = select_efi_arch_row(efi_bitness, cpu_type);
    return {std::string(row.target), std::string(row.grub_file), std::string(row.boot_file)};
}

}  // namespace grub_repair
