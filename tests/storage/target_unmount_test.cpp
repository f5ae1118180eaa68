// Taking the target's layout down: order, retries, failures that do not stop
// the sequence, and the removal of the mount point directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "log_capture.h"
#include "loop_image.h"
#include "mount_table.h"
#include "mount_tool_wrappers.h"
#include "storage/target_mount.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

namespace fs = std::filesystem;
using namespace grub_repair::testing;

// Listed in the order of the unmount: the binds in reverse, then ESP, /boot and root. Tests
// compare this with all DEBUG messages of a call, so a further DEBUG line in the unmount code
// makes them fail.
std::vector<std::string> skip_lines(const std::string& mp) {
    return {"未挂载，跳过: " + mp + "/run", "未挂载，跳过: " + mp + "/sys",     "未挂载，跳过: " + mp + "/proc",
            "未挂载，跳过: " + mp + "/dev/pts", "未挂载，跳过: " + mp + "/dev", "EFI 分区未挂载，跳过",
            "/boot 分区未挂载，跳过",        "根分区未挂载，跳过"};
}

// Puts a backslash before every character with a meaning in a regular expression, so that paths
// and messages match literally: "a.b(c)" becomes "a\.b\(c\)". Other bytes, those of the Chinese
// texts included, pass unchanged.
std::string regex_escape(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string out;
    for (char ch : text) {
        if (special.find(ch) != std::string::npos) out += '\\';
        out += ch;
    }
    return out;
}

// Empty when the test can run, otherwise the text for GTEST_SKIP. The effective user is asked, as
// that is what mount rights depend on.
std::string root_reason() { return ::geteuid() == 0 ? "" : "mounting needs root rights"; }

// A tmpfs mounted for the length of a test.
class Tmpfs {
public:
    explicit Tmpfs(const std::string& path) : path_(path) {
        fs::create_directories(path);
        // A constructor cannot use the ASSERT macros, so the outcome is kept for ok() and the test
        // asserts it before relying on the mount.
        ok_ = run_quiet({"mount", "-t", "tmpfs", "tmpfs", path}) == 0;
    }
    ~Tmpfs() {
        // The code under test may already have taken the mount down, so it is looked up first. The
        // lazy unmount detaches it even when it is in use. A Tmpfs has to be declared after the
        // TempDir that holds it, so that it is destroyed first and the directory is free to be
        // removed.
        if (is_mount_point(path_)) run_quiet({"umount", "-l", path_});
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

// ---- The mount-point test ---------------------------------------------------

TEST(IsMountPoint, TellsMountPointsFromOtherPaths) {
    if (auto why = root_reason(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir("mount-point");
    const std::string mounted = dir.mkdir("mounted");
    Tmpfs tmpfs(mounted);
    ASSERT_TRUE(tmpfs.ok());
    dir.mkdir("plain");
    dir.write("file", "x");
    // The link leads to a real mount but is not one itself, so false is expected. The unmount
    // depends on this to leave alone what the target's links point at.
    fs::create_symlink(mounted, dir.path() + "/link-to-mount");
    const struct {
        std::string path;
        bool expected;
    } cases[] = {
        {"/", true},
        {"/proc", true},
        {mounted, true},
        {mounted + "/", true},
        {dir.path() + "/plain", false},
        {dir.path() + "/file", false},
        {dir.path() + "/link-to-mount", false},
        {dir.path() + "/missing", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_mount_point(c.path), c.expected) << "'" << c.path << "'";
}

// ---- Without anything mounted ----------------------------------------------

TEST(UnmountNothingMounted, SkipsEveryStepAndRemovesTheDirectoryWithItsContent) {
    if (auto why = root_reason(); !why.empty()) GTEST_SKIP() << why;
    TempDir parent("unmount");
    // The directory lies below a temporary parent and not in /, which works because the unmount
    // goes by the path it is given and not by where that path lies.
    const std::string mp = parent.mkdir("mnt_grub_repair_1");
    // Leftovers of a mount: the directories of the layout and a stray file.
    for (const char* d : {"boot/efi", "dev/pts", "proc", "sys", "run"}) parent.mkdir(std::string("mnt_grub_repair_1/") + d);
    parent.write("mnt_grub_repair_1/stray", "x");
    LogCapture log;
    OpResult result = unmount_target_system(mp);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.error, "");
    // Compares the whole list, so this checks the order of the steps and that none is missing or
    // doubled.
    EXPECT_EQ(log.messages(LogLevel::DEBUG), skip_lines(mp)) << log.dump();
    EXPECT_TRUE(log.contains("✓ 清理临时目录: " + mp, LogLevel::SUCCESS)) << log.dump();
    EXPECT_EQ(log.lines().back().message, "✓ 所有分区已卸载");
    EXPECT_FALSE(fs::exists(mp));
}

TEST(UnmountNothingMounted, PathThatDoesNotExistOnlySkips) {
    // No check for root rights: nothing is mounted and the path does not exist, so the call has
    // nothing to change.
    TempDir parent("unmount");
    const std::string mp = parent.path() + "/never-made";
    LogCapture log;
    OpResult result = unmount_target_system(mp);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(log.messages(LogLevel::DEBUG), skip_lines(mp)) << log.dump();
    // Neither the success line nor the warning about removing the directory may appear, since
    // there was none to remove.
    for (const auto& m : log.messages()) EXPECT_EQ(m.find("临时目录"), std::string::npos) << m;
    EXPECT_TRUE(log.contains("✓ 所有分区已卸载", LogLevel::SUCCESS));
}

TEST(UnmountNothingMounted, NeverDeletesThroughAMountLeftBelowTheDirectory) {
    if (auto why = root_reason(); !why.empty()) GTEST_SKIP() << why;
    // Something the layout does not know is still mounted below the mount
    // point: its files must survive, the directory stays.
    TempDir parent("unmount");
    const std::string mp = parent.mkdir("mnt_grub_repair_2");
    // home is not part of the layout, so no unmount step looks at it and the mount is still there
    // when the directory is about to be removed.
    const std::string other = parent.mkdir("mnt_grub_repair_2/home");
    Tmpfs tmpfs(other);
    ASSERT_TRUE(tmpfs.ok());
    {
        std::ofstream(other + "/precious") << "data";
    }
    LogCapture log;
    OpResult result = unmount_target_system(mp);
    EXPECT_TRUE(result.ok) << "a directory that cannot be removed does not clear the flag";
    // ok stays true while error holds a text, so a caller that looks at the flag alone does not
    // learn that the directory is still there.
    EXPECT_EQ(result.error, "无法删除临时目录: Device or resource busy\n");
    EXPECT_TRUE(log.contains("无法删除临时目录 " + mp + ": Device or resource busy", LogLevel::WARNING)) << log.dump();
    EXPECT_EQ(log.lines().back().message, "✓ 所有分区已卸载");
    EXPECT_EQ(log.lines().back().level, LogLevel::SUCCESS);
    EXPECT_TRUE(fs::exists(other + "/precious"));
}

// The target's own links must never steer the unmount: with "boot" a link
// to a live directory that holds a mount at "efi", a path test through the
// link would take that live mount down.
TEST(UnmountNothingMounted, TargetLinkNeverLeadsToALiveMount) {
    if (auto why = root_reason(); !why.empty()) GTEST_SKIP() << why;
    TempDir live("live-decoy");
    const std::string live_efi = live.mkdir("efi");
    Tmpfs tmpfs(live_efi);
    ASSERT_TRUE(tmpfs.ok());
    {
        std::ofstream(live_efi + "/EFI-of-the-live-system") << "keep";
    }
    TempDir parent("unmount");
    const std::string mp = parent.mkdir("mnt_grub_repair_3");
    // With this link mp/boot/efi resolves to the live efi directory, which is a real mount point.
    // Both the ESP and the /boot step have to report that nothing is mounted.
    fs::create_directory_symlink(live.path(), mp + "/boot");
    LogCapture log;
    OpResult result = unmount_target_system(mp);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(log.contains("EFI 分区未挂载，跳过", LogLevel::DEBUG)) << log.dump();
    EXPECT_TRUE(log.contains("/boot 分区未挂载，跳过", LogLevel::DEBUG)) << log.dump();
    EXPECT_TRUE(is_mount_point(live_efi)) << "the live mount was taken down";
    EXPECT_TRUE(fs::exists(live_efi + "/EFI-of-the-live-system"));
    // The directory goes together with the link in it, while the file behind the link has
    // survived: the removal deletes the link and does not follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(mp)));
}

// ---- A mounted layout on a real image -----------------------------------------

class UnmountLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!loop_images_unavailable_reason().empty()) return;
        image_ = new LoopImage(112, PartitionTable::gpt, {{48, GPT_LINUX}, {32, GPT_LINUX}, {0, GPT_ESP}});
        // The partitions are formatted but not filled, so the mount in SetUp creates the
        // directories it needs. They stay in the shared image for later tests.
        for (int p = 1; p <= 3; ++p) image_->format_ext4(p);
    }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
    }
    void SetUp() override {
        if (auto why = loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_NE(image_, nullptr);
        // Ends with SetUp, so the lines of the mount do not get into the log a test captures for
        // the unmount.
        LogCapture quiet;
        MountResult mounted = mount_target_system(image_->partition(1), image_->partition(2), image_->partition(3));
        ASSERT_TRUE(mounted.ok) << mounted.error << "\n" << quiet.dump();
        // Set only after a successful mount. Until then it is empty, and TearDown, which also runs
        // after a failed SetUp, passes on that empty path.
        mp_ = mounted.mount_point;
    }
    void TearDown() override { take_down_mount_point(mp_); }

    void expect_nothing_left() {
        EXPECT_TRUE(mounts_under(mp_).empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(mp_))) << mp_ << " was left in /";
        for (int p = 1; p <= 3; ++p) EXPECT_FALSE(device_is_mounted(image_->partition(p)));
    }

    static LoopImage* image_;
    std::string mp_;
};

LoopImage* UnmountLayout::image_ = nullptr;

TEST_F(UnmountLayout, TakesDownBindsThenEspBootAndRoot) {
    MountToolWrappers tools;
    LogCapture log;
    OpResult result = unmount_target_system(mp_);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.error, "");
    // The exact reverse of the mount order: a mount with others below it is busy, so dev/pts comes
    // before dev and boot/efi before boot, with the root last.
    EXPECT_EQ(tools.umount_calls(),
              (std::vector<std::string>{mp_ + "/run", mp_ + "/sys", mp_ + "/proc", mp_ + "/dev/pts", mp_ + "/dev",
                                        mp_ + "/boot/efi", mp_ + "/boot", mp_}));
    EXPECT_TRUE(log.contains("卸载目标系统", LogLevel::STEP));
    EXPECT_TRUE(log.contains("详情: 挂载点: " + mp_, LogLevel::STEP));
    EXPECT_TRUE(log.contains("✓ 清理临时目录: " + mp_, LogLevel::SUCCESS)) << log.dump();
    EXPECT_EQ(log.lines().back().message, "✓ 所有分区已卸载");
    for (const auto& skipped : skip_lines(mp_)) EXPECT_FALSE(log.contains(skipped)) << skipped;
    expect_nothing_left();
}

struct UnmountFault {
    const char* name;
    std::string fail_path;  // below the mount point; "" is the mount point
    int times;              // negative: always
    bool ok;
    // A bind is tried up to three times, a partition once.
    size_t attempts;        // umount calls on the failing path
    // The mount point is known only at run time, so the table carries a placeholder that the test
    // replaces. These lines come from the injected failure itself.
    std::vector<std::string> injected_line_prefix;  // "{mp}" stands for the mount point
    // Failures that follow from the first: with a mount left in place, the unmount of its parent
    // fails as well.
    std::vector<std::string> busy_line_prefixes;
    bool directory_stays;
};

// WithParamInterface adds just the parameter. TestWithParam would bring a second ::testing::Test
// base next to the one from UnmountLayout.
class UnmountFaultTest : public UnmountLayout, public ::testing::WithParamInterface<UnmountFault> {};

TEST_P(UnmountFaultTest, GoesOnAfterAFailureAndReportsIt) {
    const UnmountFault& c = GetParam();
    const std::string failing = c.fail_path.empty() ? mp_ : mp_ + "/" + c.fail_path;
    // The injected lines exactly; a line that follows from a mount left in
    // place holds umount's own "busy" message.
    std::string pattern;
    // A copy, because the replacement below changes it; the 4 there is the length of the
    // placeholder.
    for (std::string prefix : c.injected_line_prefix) {
        if (auto at = prefix.find("{mp}"); at != std::string::npos) prefix.replace(at, 4, mp_);
        pattern += regex_escape(prefix + MountToolWrappers::injected_umount_error(failing) + "\n");
    }
    // The wording of umount varies, so a line containing "busy" is enough, followed by an empty
    // line. When neither list has an entry the pattern is empty and matches only an empty error.
    for (const auto& prefix : c.busy_line_prefixes) pattern += regex_escape(prefix + "umount: ") + "[^\n]*busy[^\n]*\n\n";
    {
        // The wrappers live until the end of this block, so the second unmount below runs without
        // the injected failure.
        MountToolWrappers tools;
        tools.fail_umount(failing, c.times);
        LogCapture log;
        OpResult result = unmount_target_system(mp_);
        EXPECT_EQ(result.ok, c.ok) << result.error;
        EXPECT_TRUE(std::regex_match(result.error, std::regex(pattern))) << result.error;

        size_t attempts = 0;
        // The comparison yields 0 or 1, so this counts the calls made on the failing path.
        for (const auto& call : tools.umount_calls()) attempts += call == failing;
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(fs::exists(mp_), c.directory_stays);
        const auto& last = log.lines().back();
        if (c.ok) {
            EXPECT_EQ(last.message, "✓ 所有分区已卸载");
        } else {
            EXPECT_EQ(last.message, "部分分区卸载失败");
            EXPECT_EQ(last.level, LogLevel::WARNING);
        }
    }
    // A second call takes down whatever is left of the partly mounted layout.
    LogCapture log;
    // When the first call failed, its remaining mounts and the directory are still there, and the
    // parts already down are skipped. When it succeeded there is nothing left and every step is a
    // skip.
    OpResult again = unmount_target_system(mp_);
    EXPECT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.error, "");
    expect_nothing_left();
}

// BindBusyAlways uses up three attempts on dev, and the root is then busy because dev still sits
// on it. BindBusyTwice succeeds at the third attempt and leaves no error. EspFailsOnce would
// succeed if tried again, but partitions get one attempt, so /boot and the root fail after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnmountFaultTest,
    ::testing::Values(
        UnmountFault{"BindBusyAlways", "dev", -1, false, 3, {"卸载绑定 {mp}/dev 失败: "}, {"卸载根分区失败: "}, true},
        UnmountFault{"BindBusyOnce", "dev", 1, true, 2, {}, {}, false},
        UnmountFault{"BindBusyTwice", "proc", 2, true, 3, {}, {}, false},
        UnmountFault{"EspFailsOnce", "boot/efi", 1, false, 1, {"卸载 EFI 分区失败: "},
                     {"卸载 /boot 分区失败: ", "卸载根分区失败: "}, true},
        UnmountFault{"BootFailsOnce", "boot", 1, false, 1, {"卸载 /boot 分区失败: "}, {"卸载根分区失败: "}, true},
        UnmountFault{"RootFailsOnce", "", 1, false, 1, {"卸载根分区失败: "}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grub_repair
