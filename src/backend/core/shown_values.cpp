/*
 * Words sizes, the Secure Boot state and write errors for display. Sizes printed by lsblk are
 * parsed to bytes and formatted again, so they look like sizes that were known in bytes from the
 * start.
 */
#include "core/shown_values.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace grub_repair {

namespace {

// The index is the power of 1024. The largest 64-bit value prints as "16.0 EiB", so no further
// unit is needed.
constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
constexpr int UNIT_COUNT = sizeof UNITS / sizeof UNITS[0];

}  // namespace

std::string format_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    // 1023.96 KiB would print as "1024.0 KiB": it is shown as 1.0 MiB.
    while (unit + 1 < UNIT_COUNT && std::round(value * 10) / 10 >= 1024) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

std::optional<std::uint64_t> parse_lsblk_size(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int unit = 0;
    const char last = text.back();
    if (last < '0' || last > '9') {
        static constexpr std::string_view LETTERS = "BKMGTPE";
        const size_t at = LETTERS.find(last);
        if (at == std::string_view::npos) return std::nullopt;
        // The letter's position is its power of 1024: "G" gives 3. Without a letter the unit stays
        // 0, plain bytes.
        unit = static_cast<int>(at);
        text.remove_suffix(1);
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    double scale = 0;  // 0 before the point, then 0.1, 0.01, ...
    for (char c : text) {
        if (c == '.' || c == ',') {
            // A second separator is refused, so "1.2.3" and "1,024.5" are no sizes.
            if (scale != 0) return std::nullopt;
            scale = 1;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        if (scale == 0) {
            value = value * 10 + (c - '0');
        } else {
            scale /= 10;
            value += (c - '0') * scale;
        }
    }
    // A digit must stand on both sides of the separator: ".5" and "5." are refused. The text is
    // not empty here, so front() and back() are defined.
    if (text.front() == '.' || text.front() == ',' || text.back() == '.' || text.back() == ',') return std::nullopt;
    // Multiplies by 1024 to the power of unit: "1.5K" is 1.5 times 2^10, 1536 bytes.
    const double bytes = std::ldexp(value, 10 * unit);
    // The limit is 2^64. It is tested before the cast, because converting a double that is out of
    // range is undefined.
    if (bytes >= 18446744073709551616.0) return std::nullopt;  // beyond 64 bits
    return static_cast<std::uint64_t>(std::round(bytes));
}

std::string lsblk_size_text(const std::string& text) {
    const auto bytes = parse_lsblk_size(text);
    return bytes ? format_size(*bytes) : text;
}

std::string_view secure_boot_text(std::optional<bool> enabled, bool uefi_boot) {
    if (enabled) return *enabled ? "已启用" : "已禁用";
    return uefi_boot ? "未知" : "不适用（BIOS 启动）";
}

std::string write_error_text(int errnum) {
    switch (errnum) {
        case EACCES:
        case EPERM: return "没有写入权限";
        case ENOSPC:
        case EDQUOT: return "磁盘空间不足";
        case EROFS: return "只读文件系统";
        case ENOENT: return "目录不存在";
        case ENOTDIR: return "路径中有一部分不是目录";
        case EISDIR: return "这是一个目录";
        case ENAMETOOLONG: return "路径太长";
        case EIO: return "输入/输出错误（磁盘可能有问题）";
        case EFBIG: return "文件太大";
        default: return std::strerror(errnum);
    }
}

}  // namespace grub_repair
