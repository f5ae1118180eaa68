// The UEFI attempt ladder against a table of replies: which grub-install
// forms run in which order, which errors are kept, and when the manual
// placement takes over. No root, chroot or GRUB needed; the chroot fixture
// tests in uefi_install_test.cpp run the same ladder for real.
#include "bootloader/uefi_install.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "reply_table.h"
#include "row_name.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::LogCapture;
using grub_repair::testing::Reply;
using grub_repair::testing::ReplyTable;
using grub_repair::testing::TempDir;
using grub_repair::testing::read_file;

namespace {

using grub_repair::testing::PrintTo;  // table rows print as their names

const EfiParameters X64{"x86_64-efi", "grubx64.efi", "bootx64.efi"};
const std::string INSTALL = "/usr/sbin/grub-install --target=x86_64-efi --efi-directory=/boot/efi";
const std::string STANDARD = INSTALL + " --bootloader-id=GRUB --force";
const std::string REMOVABLE = INSTALL + " --removable --force";
const std::string NO_NVRAM = INSTALL + " --bootloader-id=GRUB --force --no-nvram";
const std::string MKIMAGE =
    "grub2-mkimage -o /boot/efi/EFI/GRUB/grubx64.efi -O x86_64-efi -p /boot/grub2 part_gpt part_msdos fat ext2 "
    "xfs btrfs normal boot linux configfile search search_fs_uuid search_fs_file";

// Replies by form; the patterns see the whole command line, prefix included.
Reply standard(int status, const std::string& err = "") { return {"--bootloader-id=GRUB --force$", status, "", err}; }
Reply removable(int status, const std::string& err = "") { return {"--removable --force$", status, "", err}; }
Reply no_nvram(int status, const std::string& err = "") { return {"--no-nvram$", status, "", err}; }

const std::string NO_DIR = "grub-install: error: cannot find EFI directory.\n";
const std::string NO_VARS = "EFI variables are not supported on this system.\n";
const std::string SECURE = "grub-install: error: Secure Boot is not supported on this platform.\n";

struct AttemptCase {
    const char* name;
    bool live;
    std::vector<Reply> replies;
    bool vendor_image;  // the ESP holds a signed GRUB of the distribution
    std::vector<std::string> lines;   // after the chroot prefix
    std::vector<std::string> errors;  // RepairState::install_errors
    bool installed;
    // The last SUCCESS or ERROR line; the runner's own lines are not among
    // them (the table answers in its place), so empty when nothing worked.
    std::string closing_line;
};

class UefiAttempts : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(UefiAttempts, FollowTheRepliesInOrder) {
    const AttemptCase& c = GetParam();
    TempDir root("grub-repair-attempts");
    root.mkdir("boot/efi/EFI");
    if (c.vendor_image) root.write("boot/efi/EFI/centos/grubx64.efi", "vendor grub");
    ReplyTable replies(c.replies);
    Target target(root.path(), {}, replies.runner());
    target.set_grub_tools({"/usr/sbin/grub-install", ""});
    RepairState state;
    LogCapture log;
    // The fallback on (the default): with it off no --removable run is made.
    install_uefi_grub({target, {}, c.live}, X64, state);

    const std::string prefix = "sudo chroot " + root.path() + " ";
    std::vector<std::string> lines;
    for (const std::string& line : replies.lines()) {
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        lines.push_back(line.substr(prefix.size()));
    }
    EXPECT_EQ(lines, c.lines) << log.dump();
    for (const auto& call : replies.calls()) {
        EXPECT_TRUE(call.answered) << call.description;
        EXPECT_EQ(call.timeout, 60) << call.description;
    }
    EXPECT_EQ(state.install_errors, c.errors);
    EXPECT_EQ(state.grub_install_success, c.installed);
    EXPECT_EQ(state.uefi_installed, c.installed);
    std::string closing;
    for (const auto& line : log.lines()) {
        if (line.message == "安装 EFI fallback 文件...") break;  // the attempts' outcome comes before the copy
        if (line.level == LogLevel::SUCCESS || line.level == LogLevel::ERROR) closing = line.message;
    }
    EXPECT_EQ(closing, c.closing_line) << log.dump();
    if (c.closing_line == "✓ 手动 EFI 文件安装成功") {
        EXPECT_EQ(read_file(root.path() + "/boot/efi/EFI/GRUB/grubx64.efi"), "vendor grub");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UefiAttempts,
    ::testing::Values(
        AttemptCase{"LiveRemovableFailsThenStandard", true, {removable(1, NO_VARS), standard(0)}, false,
                    {REMOVABLE, STANDARD}, {"removable 模式: " + NO_VARS}, true, "✓ 标准安装成功"},
        AttemptCase{"LiveRemovableTakenWithNoNvramBeside", true, {removable(0), no_nvram(1, NO_DIR)}, false,
                    {REMOVABLE, NO_NVRAM}, {}, true, "✓ removable 模式安装成功"},
        AttemptCase{"StandardFailsThenRemovable", false, {standard(1, NO_DIR), removable(0)}, false,
                    {STANDARD, REMOVABLE}, {"标准模式: " + NO_DIR}, true, "✓ 可移动模式安装成功"},
        AttemptCase{"EveryAttemptFails", false, {standard(1, NO_DIR), removable(1, NO_DIR), no_nvram(1, NO_DIR)},
                    true, {STANDARD, REMOVABLE, NO_NVRAM},
                    {"标准模式: " + NO_DIR, "removable 模式: " + NO_DIR, "no-nvram 模式: " + NO_DIR}, false, ""},
        AttemptCase{"SecureBootPlacesTheVendorImage", false,
                    {standard(1, SECURE), removable(1, SECURE), no_nvram(1, SECURE)}, true,
                    {STANDARD, REMOVABLE, NO_NVRAM},
                    {"标准模式: " + SECURE, "removable 模式: " + SECURE, "no-nvram 模式: " + SECURE}, true,
                    "✓ 手动 EFI 文件安装成功"},
        AttemptCase{"SecureBootNothingToPlaceAndNoMkimage", true,
                    {removable(1, SECURE), standard(1, SECURE), no_nvram(1, SECURE),
                     {"grub2-mkimage", 127, "", "chroot: failed to run command 'grub2-mkimage'\n"}},
                    false, {REMOVABLE, STANDARD, REMOVABLE, NO_NVRAM, MKIMAGE},
                    {"removable 模式: " + SECURE, "标准模式: " + SECURE, "removable 模式: " + SECURE,
                     "no-nvram 模式: " + SECURE},
                    false, "手动 EFI 文件安装失败"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
