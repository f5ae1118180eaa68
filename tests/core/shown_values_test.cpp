// The one size format and the one Secure Boot wording of info, report, scan
// and the window.
#include "core/shown_values.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace grub_repair;

namespace {

TEST(ShownValues, SizesInPowersOf1024WithOneDecimal) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {512ULL << 20, "512.0 MiB"},
        {256ULL << 30, "256.0 GiB"},
        {(1ULL << 20) - 1, "1.0 MiB"},  // not "1024.0 KiB"
        {1ULL << 40, "1.0 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ShownValues, LsblkSizesReadAndShownInTheOneFormat) {
    struct Case {
        std::string lsblk;
        std::optional<std::uint64_t> bytes;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"256G", 256ULL << 30, "256.0 GiB"},
        {"476.9G", 512067475866ULL, "476.9 GiB"},
        {"512M", 512ULL << 20, "512.0 MiB"},
        {"1.5T", 3ULL << 39, "1.5 TiB"},
        {"4096", 4096, "4.0 KiB"},
        {"100B", 100, "100 B"},
        {"0B", 0, "0 B"},
        {"", std::nullopt, ""},
        {"unknown", std::nullopt, "unknown"},
        {"G", std::nullopt, "G"},
        {"1.2.3G", std::nullopt, "1.2.3G"},
        {".5G", std::nullopt, ".5G"},
        {"-1G", std::nullopt, "-1G"},
        {"99999999E", std::nullopt, "99999999E"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_lsblk_size(c.lsblk), c.bytes) << c.lsblk;
        EXPECT_EQ(lsblk_size_text(c.lsblk), c.shown) << c.lsblk;
    }
}

TEST(ShownValues, SecureBootWords) {
    struct Case {
        std::optional<bool> enabled;
        bool uefi;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {true, true, "已启用"},
        {false, true, "已禁用"},
        {std::nullopt, true, "未知"},
        {std::nullopt, false, "不适用（BIOS 启动）"},
        {false, false, "已禁用"},  // a known state wins over the boot mode
    };
    for (const Case& c : cases) EXPECT_EQ(secure_boot_text(c.enabled, c.uefi), c.shown) << c.shown;
}

// The reasons a save fails for, as the window says them; a reason without
// words of its own is the C library's.
TEST(ShownValues, WriteErrorsInWords) {
    const std::vector<std::pair<int, std::string>> cases = {
        {EACCES, "没有写入权限"}, {ENOSPC, "磁盘空间不足"}, {EROFS, "只读文件系统"},
        {ENOENT, "目录不存在"},   {EIO, "输入/输出错误（磁盘可能有问题）"},
        {EXDEV, std::strerror(EXDEV)},
    };
    for (const auto& [errnum, text] : cases) EXPECT_EQ(write_error_text(errnum), text) << errnum;
}

}  // namespace
