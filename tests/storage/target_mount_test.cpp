// Mounting the target on real loop-device images, with failures injected
// into the mount tool.
#include "storage/target_mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "loop_image.h"
#include "mount_table.h"
#include "mount_tool_wrappers.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

namespace fs = std::filesystem;
using namespace grub_repair::testing;

// Entry i here is bound from entry i of BIND_SOURCES; with_binds pairs the two lists by index, so
// they must keep the same length and order. The order is also the expected mount order: dev comes
// before dev/pts because the pts directory lies inside the mounted /dev.
const std::vector<std::string> BIND_TARGETS = {"dev", "dev/pts", "proc", "sys", "run"};
const std::vector<std::string> BIND_SOURCES = {"/dev", "/dev/pts", "/proc", "/sys", "/run"};

// The mount point a call announced in its log; empty when it made none.
std::string announced_mount_point(const LogCapture& log) {
    // The first log line that begins with the prefix decides and the rest of that line is the
    // path. A test that mounts more than once must clear the log in between, or it gets the path
    // of the earlier call.
    const std::string prefix = "创建临时挂载点: ";
    for (const auto& m : log.messages())
        if (m.rfind(prefix, 0) == 0) return m.substr(prefix.size());
    return "";
}

// Goes by the log alone: a command counts when a message begins with the prefix, so this depends
// on the mount code logging its commands in that form.
bool any_command_ran(const LogCapture& log) {
    for (const auto& m : log.messages())
        if (m.rfind("执行命令: ", 0) == 0) return true;
    return false;
}

// Each test leaves nothing behind: whatever a call made is taken down at
// the end, also when an assertion failed half way.
class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but GoogleTest still calls TearDown,
        // which then finds no announced mount point and hands on an empty string.
        if (auto why = loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        // The path comes from the log and not from the MountResult, because a failed call returns
        // an empty mount_point even though it had already made a directory.
        take_down_mount_point(announced_mount_point(log_));
        for (const auto& extra : extra_mount_points_) take_down_mount_point(extra);
    }

    // Nothing of the layout is left: no mount at or below the mount point,
    // no directory, none of the image's partitions mounted anywhere.
    void expect_nothing_left(const std::string& mount_point, const LoopImage& image) {
        // An empty path would let the checks below say nothing about the layout. A fatal assertion
        // in a helper returns from the helper only; the calling test is marked failed but goes on.
        ASSERT_FALSE(mount_point.empty());
        EXPECT_TRUE(mounts_under(mount_point).empty()) << mount_point;
        // symlink_status looks at the path itself, so a dangling link left under this name would
        // count as left behind too; exists on the plain path would follow the link and miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(mount_point))) << mount_point << " was left in /";
        // Partition numbers start at 1, as in the device names.
        for (int p = 1; p <= image.partition_count(); ++p)
            EXPECT_FALSE(device_is_mounted(image.partition(p))) << image.partition(p) << " is still mounted";
    }

    // Built with the fixture object, so it captures the whole test body and can still be read in
    // TearDown.
    LogCapture log_;
    // Paths besides the announced mount point that TearDown has to take down: directories a test
    // made itself, or a place where a mount could land by mistake.
    std::vector<std::string> extra_mount_points_;
};

struct ExpectedMount {
    std::string target;  // below the mount point; "" for the mount point itself
    std::string source;  // a partition, or the live system's path for a bind
};

// Checks that exactly these mounts (in this order) exist at and below the mount point.
void expect_layout(const std::string& mount_point, const std::vector<ExpectedMount>& expected) {
    auto rows = mounts_under(mount_point);
    // Guards the indexing below, since rows and expected are walked with the same index. With
    // fewer rows than expected the loop would leave the missing ones unreported.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& want = expected[i];
        // The mount table lists absolute paths without a trailing slash, so the empty target has
        // to become the bare mount point: "" gives mp, "boot/efi" gives mp/boot/efi.
        const std::string target = want.target.empty() ? mount_point : mount_point + "/" + want.target;
        EXPECT_EQ(rows[i].target, target) << i;
        // A partition shows up in the mount table under its device name. A bind shows the source
        // of the file system behind it and not the path it was bound from, so for "/proc" or
        // "/dev" the file system type is compared instead. "/dev" does not begin with "/dev/loop"
        // and therefore takes the second branch.
        if (want.source.rfind("/dev/loop", 0) == 0)
            EXPECT_EQ(rows[i].source, want.source) << target;
        else
            EXPECT_EQ(rows[i].fstype, fstype_of(want.source)) << target << " is not a bind of " << want.source;
    }
}

// Takes the list by value and appends the binds after the partitions, which is the order they are
// mounted in. Three partitions give a list of eight rows, a lone root gives six.
std::vector<ExpectedMount> with_binds(std::vector<ExpectedMount> mounts) {
    for (size_t i = 0; i < BIND_TARGETS.size(); ++i) mounts.push_back({BIND_TARGETS[i], BIND_SOURCES[i]});
    return mounts;
}

// An image with a root, a /boot and an ESP partition, all ext4: this kernel
// cannot mount FAT, and mounting does not depend on the type.
std::unique_ptr<LoopImage> three_partition_image(const TempDir& root_tree) {
    auto image = std::make_unique<LoopImage>(
        112, PartitionTable::gpt,
        std::vector<PartitionSpec>{{48, GPT_LINUX}, {32, GPT_LINUX}, {0, GPT_ESP}});
    // Formatting has to come before the fill calls, because making a file system discards what the
    // partition held.
    for (int p = 1; p <= 3; ++p) image->format_ext4(p);
    image->fill(1, root_tree.path());
    // There is deliberately no efi directory in this tree: the mount code has to create boot/efi
    // inside the /boot file system, which the first test checks in the log and again after the
    // unmount.
    TempDir boot_tree("boot-tree");
    boot_tree.write("vmlinuz-6.1.0", "kernel");
    image->fill(2, boot_tree.path());
    TempDir esp_tree("esp-tree");
    // The directory name below EFI is what the mount code lists, so this entry leads to the "    -
    // debian" line expected in the log.
    esp_tree.write("EFI/debian/grubx64.efi", "efi");
    image->fill(3, esp_tree.path());
    return image;
}

// Follows one layout through its whole life. The kernel's mount table, the recorded tool calls and
// the log are compared separately, because each can be wrong while the others are right; after
// that the unmount has to leave nothing but the directories made inside the target's file systems.
TEST_F(MountTest, RootBootAndEspMountInOrderAndComeDownAgain) {
    TempDir root_tree("root-tree");
    root_tree.write("etc/os-release", "ID=debian\n");
    root_tree.mkdir("boot");
    auto image = three_partition_image(root_tree);
    MountToolWrappers tools;  // records the calls, changes nothing

    MountResult result = mount_target_system(image->partition(1), image->partition(2), image->partition(3));
    ASSERT_TRUE(result.ok) << result.error << "\n" << log_.dump();
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.mount_point, announced_mount_point(log_));
    const std::string mp = result.mount_point;
    EXPECT_EQ(mp.rfind("/mnt_grub_repair_", 0), 0u) << mp;
    // The rest of the name is the Unix time of the call. stoll stops at the first character that
    // is not a digit, so a name with a further "_" suffix, as used when the plain one is taken,
    // still yields the seconds.
    const long long seconds = std::stoll(mp.substr(std::string("/mnt_grub_repair_").size()));
    // The clock is read after the mounts are done, so a few seconds of difference are allowed for
    // the time they took.
    EXPECT_LE(std::llabs(seconds - static_cast<long long>(std::time(nullptr))), 5);

    expect_layout(mp, with_binds({{"", image->partition(1)},
                                  {"boot", image->partition(2)},
                                  {"boot/efi", image->partition(3)}}));
    // The table above shows the outcome, this shows how it was reached: one call for each of the
    // eight mounts, parents before children. The ESP has to follow /boot, or the /boot mount would
    // cover boot/efi.
    EXPECT_EQ(tools.mount_calls(),
              (std::vector<std::string>{image->partition(1) + " " + mp, image->partition(2) + " " + mp + "/boot",
                                        image->partition(3) + " " + mp + "/boot/efi", "--bind /dev " + mp + "/dev",
                                        "--bind /dev/pts " + mp + "/dev/pts", "--bind /proc " + mp + "/proc",
                                        "--bind /sys " + mp + "/sys", "--bind /run " + mp + "/run"}));
    // Each text is looked up by itself together with its level. The order of the lines in the log
    // is not checked here.
    for (const auto& [line, level] : std::vector<std::pair<std::string, LogLevel>>{
             {"挂载目标系统", LogLevel::STEP},
             {"详情: 根分区: " + image->partition(1) + ", /boot: " + image->partition(2) + ", EFI: " +
                  image->partition(3),
              LogLevel::STEP},
             {"✓ 挂载点创建成功", LogLevel::INFO},
             {"[1/4] 挂载根分区 " + image->partition(1) + " 到 " + mp, LogLevel::INFO},
             {"✓ 根分区挂载成功", LogLevel::SUCCESS},
             {"  发现目录: /etc", LogLevel::INFO},
             {"  发现目录: /boot", LogLevel::INFO},
             {"[2/4] 挂载 /boot 分区 " + image->partition(2), LogLevel::INFO},
             {"创建 /boot/efi 挂载点", LogLevel::DEBUG},
             {"  EFI 分区内容:", LogLevel::INFO},
             {"    - debian", LogLevel::INFO},
             {"[4/4] 绑定伪文件系统 (/dev, /proc, /sys 等)", LogLevel::INFO},
             {"✓ 所有绑定完成", LogLevel::SUCCESS},
             {"挂载摘要: 根分区 ✓, /boot ✓, EFI ✓", LogLevel::INFO}}) {
        EXPECT_TRUE(log_.contains(line, level)) << line << "\n" << log_.dump();
    }
    EXPECT_FALSE(log_.contains("创建 /boot 挂载点")) << "the root file system had a boot directory";

    OpResult down = unmount_target_system(mp);
    EXPECT_TRUE(down.ok) << down.error;
    EXPECT_EQ(down.error, "");
    expect_nothing_left(mp, *image);
    // The ESP's mount directory was made inside the /boot file system and stays there.
    const std::string boot = image->mount(2, "ro");
    EXPECT_TRUE(fs::is_directory(boot + "/efi"));
    image->unmount(boot);
}

TEST_F(MountTest, RootOnlyMountsRootAndBinds) {
    TempDir root_tree("root-tree");
    root_tree.write("etc/os-release", "ID=fedora\n");
    root_tree.mkdir("boot");
    // An MBR table, where the other images in these tests use GPT; the mount has to work the same
    // with both.
    LoopImage image(48, PartitionTable::mbr, {{0, MBR_LINUX}});
    image.format_ext4(1);
    image.fill(1, root_tree.path());

    // The two ways to say that a partition is absent: an empty string for /boot and nullopt for
    // the ESP. Both have to be logged as 无 and skipped, without a mount call for an empty device.
    MountResult result = mount_target_system(image.partition(1), std::string(), std::nullopt);
    ASSERT_TRUE(result.ok) << result.error << "\n" << log_.dump();
    expect_layout(result.mount_point, with_binds({{"", image.partition(1)}}));
    EXPECT_TRUE(log_.contains("详情: 根分区: " + image.partition(1) + ", /boot: 无, EFI: 无", LogLevel::STEP));
    EXPECT_TRUE(log_.contains("[2/4] 无独立的 /boot 分区，跳过", LogLevel::INFO)) << log_.dump();
    EXPECT_TRUE(log_.contains("[3/4] 无 EFI 分区，跳过", LogLevel::INFO)) << log_.dump();
    EXPECT_TRUE(log_.contains("挂载摘要: 根分区 ✓, /boot ✗, EFI ✗", LogLevel::INFO)) << log_.dump();

    OpResult down = unmount_target_system(result.mount_point);
    EXPECT_TRUE(down.ok) << down.error;
    expect_nothing_left(result.mount_point, image);
}

TEST_F(MountTest, BtrfsRootMountsTheNamedSubvolume) {
    TempDir root_tree("root-tree");
    root_tree.write("etc/os-release", "ID=opensuse-tumbleweed\n");
    root_tree.mkdir("boot");
    LoopImage image(160, PartitionTable::gpt, {{0, GPT_LINUX}});
    // Two subvolumes are made but the tree goes into "@" alone, so mounting anything else would
    // not show etc at the top.
    image.format_btrfs(1, {"@", "@home"});
    image.fill(1, root_tree.path(), "@");

    MountResult result = mount_target_system(image.partition(1), std::nullopt, std::nullopt, std::string("@"));
    ASSERT_TRUE(result.ok) << result.error << "\n" << log_.dump();
    const std::string mp = result.mount_point;
    EXPECT_TRUE(log_.contains("  使用 btrfs 子卷: @", LogLevel::INFO)) << log_.dump();
    EXPECT_TRUE(log_.contains("执行命令: sudo mount -o subvol=@ " + image.partition(1) + " " + mp)) << log_.dump();
    auto rows = mounts_under(mp);
    ASSERT_FALSE(rows.empty());
    // fsroot is the directory inside the file system that the mount shows. "/@" proves that the
    // subvol option took effect; a mount of the top level would show "/".
    EXPECT_EQ(rows[0].fsroot, "/@");
    // With the top level mounted the file would be found at /@/etc/os-release below the mount
    // point and this check would fail.
    EXPECT_TRUE(fs::exists(mp + "/etc/os-release"));
    EXPECT_TRUE(log_.contains("  发现目录: /etc", LogLevel::INFO)) << log_.dump();

    OpResult down = unmount_target_system(mp);
    EXPECT_TRUE(down.ok) << down.error;
    expect_nothing_left(mp, image);
}

// A caller may pass a subvolume without knowing the root's type. ext4 rejects the subvol option,
// so the name has to be dropped and the plain mount command used.
TEST_F(MountTest, SubvolumeIgnoredWhenRootIsNotBtrfs) {
    TempDir root_tree("root-tree");
    root_tree.write("etc/os-release", "ID=arch\n");
    LoopImage image(32, PartitionTable::gpt, {{0, GPT_LINUX}});
    image.format_ext4(1);
    image.fill(1, root_tree.path());

    MountResult result = mount_target_system(image.partition(1), std::nullopt, std::nullopt, std::string("@"));
    ASSERT_TRUE(result.ok) << result.error << "\n" << log_.dump();
    EXPECT_TRUE(log_.contains("执行命令: sudo mount " + image.partition(1) + " " + result.mount_point)) << log_.dump();
    // Not one message may speak of a subvolume, whatever its level, since none was used.
    for (const auto& m : log_.messages()) EXPECT_EQ(m.find("子卷"), std::string::npos) << m;

    OpResult down = unmount_target_system(result.mount_point);
    EXPECT_TRUE(down.ok) << down.error;
    expect_nothing_left(result.mount_point, image);
}

TEST_F(MountTest, RootWithoutEtcAndBootWarnsAndMakesTheBootDirectory) {
    // Stays empty, so the root file system has neither etc nor boot nor the directories the binds
    // need. Missing etc and boot are warnings only, and the call still succeeds.
    TempDir empty_tree("root-tree");
    LoopImage image(64, PartitionTable::gpt, {{32, GPT_LINUX}, {0, GPT_LINUX}});
    image.format_ext4(1);
    image.format_ext4(2);
    image.fill(1, empty_tree.path());

    MountResult result = mount_target_system(image.partition(1), image.partition(2));
    ASSERT_TRUE(result.ok) << result.error << "\n" << log_.dump();
    EXPECT_TRUE(log_.contains("  未找到目录: /etc", LogLevel::WARNING)) << log_.dump();
    EXPECT_TRUE(log_.contains("  未找到目录: /boot", LogLevel::WARNING)) << log_.dump();
    EXPECT_TRUE(log_.contains("创建 /boot 挂载点", LogLevel::DEBUG)) << log_.dump();
    EXPECT_TRUE(log_.contains("创建目录: " + result.mount_point + "/proc", LogLevel::DEBUG)) << log_.dump();
    EXPECT_TRUE(log_.contains("挂载摘要: 根分区 ✓, /boot ✓, EFI ✗", LogLevel::INFO)) << log_.dump();
    // The same table as for a root that had its directories from the start: creating them must not
    // change what is mounted or in which order.
    expect_layout(result.mount_point, with_binds({{"", image.partition(1)}, {"boot", image.partition(2)}}));

    OpResult down = unmount_target_system(result.mount_point);
    EXPECT_TRUE(down.ok) << down.error;
    expect_nothing_left(result.mount_point, image);
    // The directories the mounts needed stay in the target's root file system.
    const std::string root = image.mount(1, "ro");
    // dev/pts is not in the list: by the time it is needed the live /dev is already mounted over
    // the target's dev, so the pts directory is found there and not in the target.
    for (const char* dir : {"boot", "dev", "proc", "sys", "run"}) EXPECT_TRUE(fs::is_directory(root + "/" + dir)) << dir;
    image.unmount(root);
}

// A write-protected device: mount falls back to a read-only mount by itself
// and exits 0. Every user of the target writes (the backup is the first),
// so the mount fails there, naming the device, and nothing stays mounted.
TEST_F(MountTest, WriteProtectedPartitionIsAFailureNotAReadOnlyTarget) {
    TempDir root_tree("root-tree");
    root_tree.write("etc/os-release", "ID=debian\n");
    root_tree.mkdir("boot");
    LoopImage image(64, PartitionTable::gpt, {{32, GPT_LINUX}, {0, GPT_LINUX}});
    image.format_ext4(1);
    image.format_ext4(2);
    image.fill(1, root_tree.path());
    // Both rounds use the same image. In the first the root itself is refused; in the second the
    // root mounts and /boot is refused, so the root has to come down again.
    for (int protected_part : {1, 2}) {
        SCOPED_TRACE(protected_part == 1 ? "root" : "/boot");
        // announced_mount_point takes the first match, so without this the second round would
        // check the directory of the first.
        log_.clear();
        const std::string device = image.partition(protected_part);
        ASSERT_EQ(run_quiet({"blockdev", "--setro", device}), 0);
        MountResult result = mount_target_system(image.partition(1), image.partition(2));
        // Made writable again right after the call and before the checks, so the second round
        // starts with /boot as the one protected partition.
        run_quiet({"blockdev", "--setrw", device});
        EXPECT_FALSE(result.ok);
        const std::string what = protected_part == 1 ? "挂载根分区失败: " : "挂载 /boot 分区失败: ";
        // mount reported success here, so the text cannot come from the tool. It is the mount
        // code's own and names the device that could not be written.
        EXPECT_EQ(result.error, what + device + " 只能以只读方式挂载（设备写保护或文件系统有错误），无法写入");
        expect_nothing_left(announced_mount_point(log_), image);
    }
}

TEST_F(MountTest, EspWithoutEfiDirectoryListsNothing) {
    TempDir root_tree("root-tree");
    // Because boot/efi is already there, no message about creating it may appear. The ESP is left
    // empty, so the heading of its listing has to be missing too.
    root_tree.mkdir("boot/efi");
    LoopImage image(64, PartitionTable::gpt, {{32, GPT_LINUX}, {0, GPT_ESP}});
    image.format_ext4(1);
    image.format_ext4(2);
    image.fill(1, root_tree.path());

    MountResult result = mount_target_system(image.partition(1), std::nullopt, image.partition(2));
    ASSERT_TRUE(result.ok) << result.error << "\n" << log_.dump();
    EXPECT_TRUE(log_.contains("✓ EFI 分区挂载成功", LogLevel::SUCCESS));
    EXPECT_FALSE(log_.contains("  EFI 分区内容:")) << log_.dump();
    EXPECT_FALSE(log_.contains("创建 /boot/efi 挂载点")) << log_.dump();
    EXPECT_TRUE(log_.contains("挂载摘要: 根分区 ✓, /boot ✗, EFI ✓", LogLevel::INFO)) << log_.dump();
    expect_layout(result.mount_point, with_binds({{"", image.partition(1)}, {"boot/efi", image.partition(2)}}));

    OpResult down = unmount_target_system(result.mount_point);
    EXPECT_TRUE(down.ok) << down.error;
    expect_nothing_left(result.mount_point, image);
}

// ---- Refused before anything is made -------------------------------------

struct InvalidPathCase {
    // Becomes part of the GoogleTest test name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    std::string root;
    std::optional<std::string> boot;
    std::optional<std::string> esp;
    // The complete text, expected both in the result and as an ERROR line in the log.
    std::string error;
};

// Built on TestWithParam and not on MountTest: these calls end before a device is opened, so the
// cases need neither loop devices nor root rights and are not skipped without them.
class InvalidDevicePath : public ::testing::TestWithParam<InvalidPathCase> {};

TEST_P(InvalidDevicePath, IsRefusedBeforeAnythingIsCreated) {
    const auto& c = GetParam();
    LogCapture log;
    // The paths are checked in the order root, /boot, ESP, and the first bad one decides the
    // error. To reach a later check a case needs well-formed earlier paths; those devices do not
    // have to exist.
    MountResult result = mount_target_system(c.root, c.boot, c.esp);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.mount_point, "");
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(log.contains(c.error, LogLevel::ERROR)) << log.dump();
    // Every directory the call makes is announced in its log (listing "/"
    // instead would see the mount points of tests running beside this one).
    EXPECT_EQ(announced_mount_point(log), "");
    EXPECT_FALSE(any_command_ran(log)) << log.dump();
}

// "/dev/../etc/passwd" begins with /dev/, so a test of the prefix alone would let it pass.
// RootCheckedBeforeBoot has two bad paths and expects the root to be named.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidDevicePath,
    ::testing::Values(
        InvalidPathCase{"RootTraversal", "/dev/../etc/passwd", std::nullopt, std::nullopt,
                        "无效的根分区路径: /dev/../etc/passwd"},
        InvalidPathCase{"RootEmpty", "", std::nullopt, std::nullopt, "无效的根分区路径: "},
        InvalidPathCase{"RootWithOption", "-oremount", std::nullopt, std::nullopt, "无效的根分区路径: -oremount"},
        InvalidPathCase{"BootWithShellWord", "/dev/sda2", std::string("/dev/sda1;reboot"), std::nullopt,
                        "无效的/boot分区路径: /dev/sda1;reboot"},
        InvalidPathCase{"RootCheckedBeforeBoot", "/tmp/x", std::string("/dev/sda1 x"), std::nullopt,
                        "无效的根分区路径: /tmp/x"},
        InvalidPathCase{"EspAfterValidRootAndBoot", "/dev/sda2", std::string("/dev/sda3"),
                        std::string("/dev/disk/by-label/EFI"), "无效的EFI分区路径: /dev/disk/by-label/EFI"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two runs started in the same second (or a first one that left its
// directory behind) must not share a mount point: the second takes a fresh
// name and never touches the existing directory.
TEST_F(MountTest, SecondCallInTheSameSecondTakesAFreshDirectory) {
    // Directories for this second and the next two stand in for a first
    // call that left its directory behind.
    std::vector<std::string> made;
    const long long now = static_cast<long long>(std::time(nullptr));
    // Three names cover a clock that moves on between here and the mount call: with now = 1000 the
    // suffixes 1000, 1001 and 1002 are taken.
    for (long long s = now; s <= now + 2; ++s) {
        const std::string dir = "/mnt_grub_repair_" + std::to_string(s);
        // Only directories this test really made are noted. A name that already exists belongs to
        // somebody else and must not be removed by TearDown.
        if (::mkdir(dir.c_str(), 0755) == 0) made.push_back(dir);
    }
    // Registered before the first assertion, so that TearDown removes the directories also when
    // the test stops early.
    extra_mount_points_ = made;
    ASSERT_FALSE(made.empty());
    // A root that does not exist: the directory is made, the mount fails.
    MountResult result = mount_target_system("/dev/grub-repair-no-such-disk");
    const long long after = static_cast<long long>(std::time(nullptr));
    // Past the last prepared second the plain name would be free, and the test would say nothing
    // about a taken one.
    ASSERT_LE(after, now + 2) << "too slow to hit one of the prepared seconds";
    const std::string mp = announced_mount_point(log_);
    ASSERT_FALSE(mp.empty()) << log_.dump();
    EXPECT_TRUE(log_.contains("✓ 挂载点创建成功", LogLevel::INFO)) << log_.dump();
    bool beside_a_taken_name = false;
    for (const auto& dir : made) {
        EXPECT_NE(mp, dir);
        // The fresh name has to be a taken one plus "_" and a suffix. For the taken name
        // /mnt_grub_repair_1000 a path beginning with /mnt_grub_repair_1000_ matches, while
        // /mnt_grub_repair_1003 does not.
        beside_a_taken_name = beside_a_taken_name || mp.rfind(dir + "_", 0) == 0;
    }
    EXPECT_TRUE(beside_a_taken_name) << mp;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind("挂载根分区失败: ", 0), 0u) << result.error;
    EXPECT_FALSE(fs::exists(mp)) << "the failed call removes its own directory";
    for (const auto& dir : made) EXPECT_TRUE(fs::is_directory(dir)) << "a directory the call did not make was removed";
}

// ---- A mount command fails -------------------------------------------------

struct MountFault {
    const char* name;
    // Counted from 1 in mount order: 1 is the root, 2 /boot, 3 the ESP, and 4 to 8 are the binds.
    int call;                  // which mount call fails
    std::string error_prefix;  // the returned text, before the command's standard error
    std::string error_line;    // logged at ERROR
    // The mounts made before the failing one, newest first, so call n has n - 1 entries. For call
    // 3 these are boot and then the mount point itself.
    std::vector<std::string> cleanup_unmounts;  // below the mount point, in order; "" is the mount point
};

// The tests of the suite share one image, so each has to leave all partitions unmounted or the
// next one starts from a wrong state. TearDown takes down what a failed test left.
class MountFaultTest : public ::testing::TestWithParam<MountFault> {
protected:
    static void SetUpTestSuite() {
        // Returns without an image; SetUp then finds the same reason and skips each test before
        // image_ is used.
        if (!loop_images_unavailable_reason().empty()) return;
        TempDir root_tree("root-tree");
        root_tree.write("etc/os-release", "ID=debian\n");
        root_tree.mkdir("boot");
        // release hands the image over to the static raw pointer, and TearDownTestSuite deletes
        // it. When no image was built the delete gets a null pointer, which does nothing.
        image_ = three_partition_image(root_tree).release();
    }
    static void TearDownTestSuite() {
        delete image_;
        image_ = nullptr;
    }
    void SetUp() override {
        if (auto why = loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        // A fatal failure in SetUp keeps the body from running, so the tests can use image_
        // without checking it.
        ASSERT_NE(image_, nullptr);
    }
    void TearDown() override { take_down_mount_point(announced_mount_point(log_)); }

    static LoopImage* image_;
    LogCapture log_;
};

LoopImage* MountFaultTest::image_ = nullptr;

TEST_P(MountFaultTest, ReturnsTheErrorAndTakesDownWhatWasMounted) {
    const MountFault& c = GetParam();
    MountToolWrappers tools;
    tools.fail_mount_call(c.call);
    MountResult result = mount_target_system(image_->partition(1), image_->partition(2), image_->partition(3));
    const std::string mp = announced_mount_point(log_);
    ASSERT_FALSE(mp.empty()) << log_.dump();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.mount_point, "");
    EXPECT_EQ(result.error, c.error_prefix + MountToolWrappers::injected_mount_error(c.call));
    EXPECT_TRUE(log_.contains(c.error_line, LogLevel::ERROR)) << log_.dump();
    // The failing call is recorded as well. With call 4 exactly four are expected: three
    // partitions and the bind of /dev that failed.
    EXPECT_EQ(tools.mount_calls().size(), static_cast<size_t>(c.call)) << "mounting went on after the failure";

    std::vector<std::string> expected_unmounts;
    for (const auto& rel : c.cleanup_unmounts) expected_unmounts.push_back(rel.empty() ? mp : mp + "/" + rel);
    EXPECT_EQ(tools.umount_calls(), expected_unmounts);
    // The clean-up warning belongs to a partly built layout. When the first call fails nothing is
    // mounted yet and the line has to be absent.
    EXPECT_EQ(log_.contains("清理部分挂载资源: " + mp, LogLevel::WARNING), c.call > 1) << log_.dump();

    EXPECT_TRUE(mounts_under(mp).empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(mp))) << mp << " was left in /";
    for (int p = 1; p <= 3; ++p) EXPECT_FALSE(device_is_mounted(image_->partition(p)));
}

INSTANTIATE_TEST_SUITE_P(
    EveryMountCall, MountFaultTest,
    ::testing::Values(
        MountFault{"Root", 1, "挂载根分区失败: ", "挂载根分区失败，清理中...", {}},
        MountFault{"Boot", 2, "挂载 /boot 分区失败: ", "挂载 /boot 分区失败，开始清理...", {""}},
        MountFault{"Esp", 3, "挂载 EFI 分区失败: ", "挂载 EFI 分区失败，开始清理...", {"boot", ""}},
        MountFault{"BindDev", 4, "绑定 /dev 失败: ", "绑定 /dev 失败，开始清理...", {"boot/efi", "boot", ""}},
        MountFault{"BindDevPts", 5, "绑定 /dev/pts 失败: ", "绑定 /dev/pts 失败，开始清理...",
                   {"dev", "boot/efi", "boot", ""}},
        MountFault{"BindProc", 6, "绑定 /proc 失败: ", "绑定 /proc 失败，开始清理...",
                   {"dev/pts", "dev", "boot/efi", "boot", ""}},
        MountFault{"BindSys", 7, "绑定 /sys 失败: ", "绑定 /sys 失败，开始清理...",
                   {"proc", "dev/pts", "dev", "boot/efi", "boot", ""}},
        MountFault{"BindRun", 8, "绑定 /run 失败: ", "绑定 /run 失败，开始清理...",
                   {"sys", "proc", "dev/pts", "dev", "boot/efi", "boot", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// A mount whose command failed (or was killed at its time-out) can still
// have landed: whatever the kernel lists below the mount point comes down.
TEST_P(MountFaultTest, MountThatLandedDespiteItsFailureIsTakenDown) {
    const MountFault& c = GetParam();
    MountToolWrappers tools;
    // The mount really happens and the command then reports failure, so one more mount exists than
    // cleanup_unmounts lists. The unmount calls are therefore not compared here, only the final
    // state.
    tools.land_then_fail_mount_call(c.call);
    MountResult result = mount_target_system(image_->partition(1), image_->partition(2), image_->partition(3));
    const std::string mp = announced_mount_point(log_);
    ASSERT_FALSE(mp.empty()) << log_.dump();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, c.error_prefix + MountToolWrappers::injected_mount_error(c.call));
    EXPECT_TRUE(mounts_under(mp).empty()) << log_.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(mp))) << mp << " was left in /";
    for (int p = 1; p <= 3; ++p) EXPECT_FALSE(device_is_mounted(image_->partition(p)));
}

// A TEST_F on the parameterized fixture: it runs once and must not call GetParam, which works only
// inside a TEST_P.
TEST_F(MountFaultTest, RootMountThatMountsNothingRemovesTheDirectory) {
    MountToolWrappers tools;
    // The command reports success but mounts nothing. The exit status alone would let the call go
    // on and write into a plain directory in /, so the mount point itself has to be checked.
    tools.pretend_mount_call(1);
    MountResult result = mount_target_system(image_->partition(1), image_->partition(2), image_->partition(3));
    const std::string mp = announced_mount_point(log_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "挂载根分区失败: 挂载点未激活");
    EXPECT_TRUE(log_.contains("挂载点未激活: " + mp, LogLevel::ERROR)) << log_.dump();
    EXPECT_EQ(tools.mount_calls().size(), 1u);
    EXPECT_TRUE(tools.umount_calls().empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(mp))) << mp << " was left in /";
}

// ---- Directories the mounts need cannot be made -----------------------------

// The root mounted read-only (as mount does by itself on a write-protected
// device): said as that, before the /boot directory it lacks is tried.
TEST_F(MountTest, ReadOnlyRootWithoutBootDirectoryIsAReturnedErrorWithCleanup) {
    // The tree has no boot directory. If the read-only state were noticed late, the error would
    // come from the failed attempt to create it.
    TempDir root_tree("root-tree");
    root_tree.write("etc/os-release", "ID=debian\n");
    LoopImage image(64, PartitionTable::gpt, {{32, GPT_LINUX}, {0, GPT_LINUX}});
    image.format_ext4(1);
    image.format_ext4(2);
    image.fill(1, root_tree.path());
    MountToolWrappers tools;
    // The device stays writable and just the first mount is made read-only, unlike the
    // write-protected case, where the device itself is switched.
    tools.read_only_mount_call(1);

    MountResult result = mount_target_system(image.partition(1), image.partition(2));
    const std::string mp = announced_mount_point(log_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.mount_point, "");
    EXPECT_EQ(result.error,
              "挂载根分区失败: " + image.partition(1) + " 只能以只读方式挂载（设备写保护或文件系统有错误），无法写入");
    EXPECT_TRUE(log_.contains("根分区只能以只读方式挂载（设备写保护或文件系统有错误），无法写入: " + image.partition(1),
                              LogLevel::ERROR))
        << log_.dump();
    EXPECT_EQ(tools.mount_calls().size(), 1u);
    // Although the root is refused it was mounted, so it needs exactly one unmount before its
    // directory can go.
    EXPECT_EQ(tools.umount_calls(), std::vector<std::string>{mp});
    expect_nothing_left(mp, image);
}

TEST_F(MountTest, LinkInTheTargetIsNeverMountedThrough) {
    // The target's /run points at a directory of the live system; mounting
    // onto it would put the bind outside the target.
    TempDir outside("outside-target");
    TempDir root_tree("root-tree");
    root_tree.write("etc/os-release", "ID=debian\n");
    root_tree.mkdir("boot");
    fs::create_symlink(outside.path(), root_tree.path() + "/run");
    LoopImage image(32, PartitionTable::gpt, {{0, GPT_LINUX}});
    image.format_ext4(1);
    image.fill(1, root_tree.path());
    // Should a bind land there after all, TearDown takes it down as well.
    extra_mount_points_ = {outside.path()};
    MountToolWrappers tools;

    MountResult result = mount_target_system(image.partition(1));
    const std::string mp = announced_mount_point(log_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "绑定 /run 失败: " + mp + "/run 是符号链接，拒绝在其上挂载");
    EXPECT_TRUE(log_.contains("绑定 /run 失败，开始清理...", LogLevel::ERROR)) << log_.dump();
    EXPECT_TRUE(mounts_under(outside.path()).empty()) << "a bind landed outside the target";
    // The root and the four binds before /run. The link is noticed before a mount command is
    // started for it, so there is no sixth call.
    EXPECT_EQ(tools.mount_calls().size(), 5u);
    EXPECT_EQ(tools.umount_calls(),
              (std::vector<std::string>{mp + "/sys", mp + "/proc", mp + "/dev/pts", mp + "/dev", mp}));
    expect_nothing_left(mp, image);
}

}  // namespace
}  // namespace grub_repair
