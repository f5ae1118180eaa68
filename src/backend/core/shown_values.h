// How sizes, the Secure Boot state and the reasons of failed file writes are
// worded wherever a user reads them (info, report, scan and the window): one
// format, one set of words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace grub_repair {

// Powers of 1024 with one decimal: "512 B", "1.0 KiB", "256.0 GiB", "1.5 TiB".
std::string format_size(std::uint64_t bytes);

// The bytes of a size as lsblk prints it without -b ("476.9G", "512M",
// "4096"; powers of 1024); no value for anything else.
std::optional<std::uint64_t> parse_lsblk_size(std::string_view text);

// An lsblk size in the one format ("476.9G" → "476.9 GiB"); a text that is
// no size is returned as it is.
std::string lsblk_size_text(const std::string& text);

// The Secure Boot state in words: "已启用", "已禁用", on a BIOS boot whose
// state is not known "不适用（BIOS 启动）", else "未知".
std::string_view secure_boot_text(std::optional<bool> enabled, bool uefi_boot);

// Why a file could not be written, for the person at the window: the usual
// reasons in words ("没有写入权限", "磁盘空间不足", "目录不存在", ...), any
// other as the C library names it.
std::string write_error_text(int errnum);

}  // namespace grub_repair
