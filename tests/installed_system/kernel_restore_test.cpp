#include "installed_system/kernel_restore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>

#include "chroot_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "row_name.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::chroot_unavailable_reason;
using grub_repair::testing::LogCapture;
using grub_repair::testing::TempDir;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

using grub_repair::testing::PrintTo;  // table rows print as their names

// Keeps the recorded order, so an unsorted comparison also proves sequence, such as yum before
// dracut. Comparing whole lists fails on an extra command as well as on a missing one.
std::vector<Words> recorded(const ChrootFixture& target) {
    std::vector<Words> all;
    for (const auto& call : target.calls()) all.push_back(call.words());
    return all;
}

// Commands in listing order depend on the directory: compare them sorted.
std::vector<Words> sorted(std::vector<Words> commands) {
    // Sorts the by-value copy word by word. Duplicates stay, so a command run twice still differs
    // from a list that names it once.
    std::sort(commands.begin(), commands.end());
    return commands;
}

// Directory iteration has no fixed order, hence the set. Comparing it with an exact set also
// catches leftover files that a check for single names would miss.
std::set<std::string> host_dir_names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A target with the stand-ins of the stage's tools, all answering 0 unless a
// test replaces one.
class KernelRestore : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so target may stay
        // null here without being dereferenced.
        if (auto why = chroot_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        target = std::make_unique<ChrootFixture>("kernel-restore");
        // The tools of all families are present, so a command from the wrong family is recorded
        // and fails the comparison.
        for (const char* tool : {"dracut", "update-initramfs", "mkinitcpio", "yum", "apt-get", "pacman"})
            target->add_stand_in(tool);
        // Tests compare the complete call list, some with an empty one, so recording has to start
        // from nothing here.
        target->clear_calls();
    }
    OpResult run(const std::string& distro_type, bool separate_boot = false) {
        return check_and_restore_kernel(target->mounted(), distro_type, separate_boot);
    }
    // Created in SetUp rather than with the test object, so nothing is built when chroot is
    // unavailable.
    std::unique_ptr<ChrootFixture> target;
    LogCapture log;
};

// --- /boot already complete ------------------------------------------------

struct CompleteCase {
    const char* name;
    std::vector<std::string> boot_files;
    const char* distro_type;
    // The log line with the kernel and initramfs counts found in /boot.
    const char* count_line;
};

class CompleteBoot : public KernelRestore, public ::testing::WithParamInterface<CompleteCase> {};

TEST_P(CompleteBoot, RunsNothingAndSucceeds) {
    // The content is a single byte: the stage counts these files by name and does not need a real
    // image.
    for (const auto& name : GetParam().boot_files) target->write_file("/boot/" + name, "x");
    OpResult result = run(GetParam().distro_type, true);
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(log.contains("详情: 独立 /boot 分区: True", LogLevel::STEP)) << log.dump();
    EXPECT_TRUE(log.contains(GetParam().count_line, LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("✓ 内核文件已存在", LogLevel::SUCCESS)) << log.dump();
    EXPECT_FALSE(log.contains("内核文件缺失，尝试恢复...")) << log.dump();
    EXPECT_TRUE(target->calls().empty());
}

// The two counts need not match: Arch's fallback image makes 1 kernel and 2 initramfs files, and
// that is still complete. In the Debian case the config and System.map files add nothing, so six
// files give 2 and 2. Kdump images count here, although kdump versions are passed over under
// /usr/lib/modules.
INSTANTIATE_TEST_SUITE_P(
    Names, CompleteBoot,
    ::testing::Values(
        CompleteCase{"RedHatNaming", {"vmlinuz-5.14.0-70.el9.x86_64", "initramfs-5.14.0-70.el9.x86_64.img"}, "centos",
                     "发现 1 个内核文件, 1 个 initramfs 文件"},
        // Debian and Ubuntu name theirs initrd.img-{version}: a healthy /boot.
        CompleteCase{"DebianNaming",
                     {"vmlinuz-6.1.0-13-amd64", "initrd.img-6.1.0-13-amd64", "vmlinuz-6.1.0-12-amd64",
                      "initrd.img-6.1.0-12-amd64", "config-6.1.0-13-amd64", "System.map-6.1.0-13-amd64"},
                     "debian", "发现 2 个内核文件, 2 个 initramfs 文件"},
        CompleteCase{"ArchNaming", {"vmlinuz-linux", "initramfs-linux.img", "initramfs-linux-fallback.img"}, "arch",
                     "发现 1 个内核文件, 2 个 initramfs 文件"},
        CompleteCase{"RescueAndKdumpImagesCount",
                     {"vmlinuz-0-rescue-4c4c45", "initramfs-0-rescue-4c4c45.img", "initramfs-5.14kdump.img"},
                     "fedora", "发现 1 个内核文件, 2 个 initramfs 文件"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- initramfs missing: one command per kernel image, by family -------------

struct RegenerateCase {
    const char* name;
    const char* distro_type;
    std::vector<std::string> boot_files;
    // Expected commands in any order, since the test sorts both sides.
    std::vector<Words> commands;
};

class Regenerate : public KernelRestore, public ::testing::WithParamInterface<RegenerateCase> {};

TEST_P(Regenerate, FamilyToolForEveryKernelImage) {
    for (const auto& name : GetParam().boot_files) target->write_file("/boot/" + name, "x");
    OpResult result = run(GetParam().distro_type);
    EXPECT_TRUE(result.ok) << result.error << "\n" << log.dump();
    EXPECT_EQ(sorted(recorded(*target)), sorted(GetParam().commands)) << log.dump();
    EXPECT_TRUE(log.contains("详情: 独立 /boot 分区: False", LogLevel::STEP));
    EXPECT_TRUE(log.contains("内核文件缺失，尝试恢复...", LogLevel::WARNING));
    EXPECT_FALSE(log.contains("尝试重新安装内核包...")) << "kernel images exist: no reinstallation";
}

// The version is whatever follows "vmlinuz-": vmlinuz-linux gives "linux", which mkinitcpio
// receives after -p. The Debian case also holds a bare initrd.img without a version. It must not
// count as an initramfs, or /boot would look complete and neither update-initramfs command would
// run.
INSTANTIATE_TEST_SUITE_P(
    Families, Regenerate,
    ::testing::Values(
        RegenerateCase{"RedHat",
                       "rocky",
                       {"vmlinuz-5.14.0-70.el9.x86_64"},
                       {{"dracut", "-f", "/boot/initramfs-5.14.0-70.el9.x86_64.img", "5.14.0-70.el9.x86_64"}}},
        RegenerateCase{"Debian",
                       "ubuntu",
                       {"vmlinuz-6.5.0-14-generic", "vmlinuz-6.5.0-15-generic", "initrd.img"},
                       {{"update-initramfs", "-c", "-k", "6.5.0-14-generic"},
                        {"update-initramfs", "-c", "-k", "6.5.0-15-generic"}}},
        RegenerateCase{"ArchKernelNamedLinux", "arch", {"vmlinuz-linux"}, {{"mkinitcpio", "-p", "linux"}}},
        RegenerateCase{"ManjaroIsArch", "manjaro", {"vmlinuz-6.6-x86_64"}, {{"mkinitcpio", "-p", "6.6-x86_64"}}},
        RegenerateCase{"UnknownUsesDracut",
                       "unknown",
                       {"vmlinuz-a", "vmlinuz-b"},
                       {{"dracut", "-f", "/boot/initramfs-a.img", "a"}, {"dracut", "-f", "/boot/initramfs-b.img", "b"}}},
        RegenerateCase{"OpensuseUsesDracut", "opensuse", {"vmlinuz-6.4.0"},
                       {{"dracut", "-f", "/boot/initramfs-6.4.0.img", "6.4.0"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelRestore, EveryInitramfsCommandFailingStillSucceeds) {
    // Exit status 1 with a message, which has to come back in the warnings below.
    target->add_stand_in("dracut", 1, "", "dracut: cannot find modules");
    target->write_file("/boot/vmlinuz-a", "x");
    target->write_file("/boot/vmlinuz-b", "x");
    OpResult result = run("centos");
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_EQ(target->calls_of("dracut").size(), 2u);
    // The exact list shows one failure warning for each of the two kernels: the first failure does
    // not stop the second attempt.
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              (Words{"内核文件缺失，尝试恢复...", "initramfs 生成失败: dracut: cannot find modules",
                     "initramfs 生成失败: dracut: cannot find modules"}))
        << log.dump();
    EXPECT_TRUE(log.contains("恢复完成: 2 个内核, 0 个 initramfs", LogLevel::INFO)) << log.dump();
}

TEST_F(KernelRestore, SuccessfulRegenerationIsCountedAtTheEnd) {
    target->add_stand_in("update-initramfs", 0, "", "", "touch \"/boot/initrd.img-$3\"");
    target->write_file("/boot/vmlinuz-6.1.0-13-amd64", "x");
    OpResult result = run("debian");
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_TRUE(log.contains("为内核 6.1.0-13-amd64 生成 initramfs...", LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("✓ initramfs 生成成功: 6.1.0-13-amd64", LogLevel::SUCCESS)) << log.dump();
    EXPECT_TRUE(log.contains("恢复完成: 1 个内核, 1 个 initramfs", LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(target->exists("/boot/initrd.img-6.1.0-13-amd64"));
}

// --- copies from /usr/lib/modules -------------------------------------------

TEST_F(KernelRestore, CopiesImagesFromModulesSkippingKdumpAndDirectoriesWithoutImage) {
    // Four kinds of entry go under /usr/lib/modules: a version with an image, a kdump version, a
    // version without an image, and a plain file. Only the first may lead to a copy and a dracut
    // run.
    const std::string ver = "5.14.0-70.el9.x86_64";
    std::string source = target->write_file("/usr/lib/modules/" + ver + "/vmlinuz", "kernel image bytes", 0755);
    // This directory does hold an image, so only its name can keep it from being copied.
    target->write_file("/usr/lib/modules/" + ver + "kdump/vmlinuz", "kdump image");
    target->mkdir("/usr/lib/modules/6.0.0-noimage/kernel");
    target->write_file("/usr/lib/modules/README", "not a version");
    // An old time with a nanosecond part: a copy stamped with the current time, or one keeping
    // whole seconds only, would fail the checks below.
    struct timespec old_times[2] = {{1600000000, 0}, {1600000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old_times, 0), 0);
    // The call is dracut -f followed by the image path, so $2 is the file to create.
    target->add_stand_in("dracut", 0, "", "", "touch \"$2\"");

    OpResult result = run("centos");
    ASSERT_TRUE(result.ok) << result.error << "\n" << log.dump();

    // The exact set also proves that no temporary file and no kdump image stayed in /boot.
    EXPECT_EQ(host_dir_names(target->host("/boot")),
              (std::set<std::string>{"vmlinuz-" + ver, "initramfs-" + ver + ".img"}));
    EXPECT_EQ(target->read_file("/boot/vmlinuz-" + ver), "kernel image bytes");
    struct stat st {};
    ASSERT_EQ(::stat(target->host("/boot/vmlinuz-" + ver).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);

    // Regeneration goes by the images in /boot, so 6.0.0-noimage gets no command although it is
    // listed as a version.
    EXPECT_EQ(recorded(*target), (std::vector<Words>{{"dracut", "-f", "/boot/initramfs-" + ver + ".img", ver}}));
    EXPECT_TRUE(log.contains("复制内核: " + target->host("/usr/lib/modules/" + ver + "/vmlinuz") + " -> " +
                             target->host("/boot/vmlinuz-" + ver)))
        << log.dump();
    EXPECT_TRUE(log.contains("✓ 复制内核成功: vmlinuz-" + ver, LogLevel::SUCCESS));
    // The order of versions within this line depends on the directory, so the test finds the line
    // by its prefix and then looks for single names.
    auto versions_line = std::find_if(log.lines().begin(), log.lines().end(),
                                      [](const auto& l) { return l.message.rfind("找到内核版本: ", 0) == 0; });
    ASSERT_NE(versions_line, log.lines().end()) << log.dump();
    // The quotes make this match the whole name; without them the kdump entry, which begins with
    // the same version, would satisfy it too.
    EXPECT_NE(versions_line->message.find("'" + ver + "'"), std::string::npos);
    EXPECT_NE(versions_line->message.find("'6.0.0-noimage'"), std::string::npos);
    EXPECT_EQ(versions_line->message.find("kdump"), std::string::npos);
    EXPECT_EQ(versions_line->message.find("README"), std::string::npos);
    EXPECT_TRUE(log.contains("恢复完成: 1 个内核, 1 个 initramfs"));
}

TEST_F(KernelRestore, CopyReplacesAnImageOfTheSameName) {
    // The initramfs is missing, so the stage restores; the damaged image in
    // /boot is replaced by the copy kept with the modules.
    target->write_file("/usr/lib/modules/6.1/vmlinuz", "fresh");
    target->write_file("/boot/vmlinuz-6.1", "trunc");
    OpResult result = run("fedora");
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_EQ(target->read_file("/boot/vmlinuz-6.1"), "fresh");
    EXPECT_EQ(host_dir_names(target->host("/boot")), std::set<std::string>{"vmlinuz-6.1"});
}

TEST_F(KernelRestore, ModulesWithoutVersionsIsReported) {
    target->mkdir("/usr/lib/modules/5.14kdump");
    target->write_file("/usr/lib/modules/modules.txt", "");
    // The kernel appears only when yum runs. The dracut command for 5.14.0 below therefore proves
    // that /boot is read again after the reinstallation.
    target->add_stand_in("yum", 0, "", "", "touch /boot/vmlinuz-5.14.0");
    OpResult result = run("centos");
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_TRUE(log.contains("/usr/lib/modules 中没有找到内核", LogLevel::WARNING)) << log.dump();
    // Compared unsorted, because the reinstallation has to come before the regeneration that uses
    // its kernel.
    EXPECT_EQ(recorded(*target),
              (std::vector<Words>{{"yum", "reinstall", "-y", "kernel-core", "kernel-modules"},
                                  {"dracut", "-f", "/boot/initramfs-5.14.0.img", "5.14.0"}}));
}

// Listing a regular file fails with "Not a directory". The stage warns and carries on with the
// image already in /boot, so no reinstallation is recorded.
TEST_F(KernelRestore, UnlistableModulesIsAWarningOnly) {
    target->write_file("/usr/lib/modules", "a file, not a directory");
    target->write_file("/boot/vmlinuz-6.2", "x");
    OpResult result = run("arch");
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_TRUE(log.contains("检查 /usr/lib/modules 失败: Not a directory", LogLevel::WARNING)) << log.dump();
    EXPECT_EQ(recorded(*target), (std::vector<Words>{{"mkinitcpio", "-p", "6.2"}}));
}

TEST_F(KernelRestore, FailedCopyIsLoggedAndTheStageGoesOn) {
    // Without /boot the copy has no directory to write into and fails, which moves the stage on to
    // reinstallation.
    target->remove("/boot");
    target->write_file("/usr/lib/modules/6.3/vmlinuz", "image");
    OpResult result = run("debian");
    EXPECT_FALSE(result.ok);
    // apt-get answered 0 but made no kernel, so the error is the missing kernel, not a failed
    // installation.
    EXPECT_EQ(result.error, "内核文件缺失");
    EXPECT_TRUE(log.contains("复制内核失败: No such file or directory", LogLevel::ERROR)) << log.dump();
    EXPECT_TRUE(log.contains("无法找到内核文件，无法生成 initramfs", LogLevel::ERROR)) << log.dump();
    EXPECT_EQ(recorded(*target),
              (std::vector<Words>{{"apt-get", "install", "--reinstall", "-y", "linux-image-generic"}}));
}

// --- reinstallation ----------------------------------------------------------

struct ReinstallCase {
    const char* name;
    const char* distro_type;
    int reinstall_status;
    bool reinstall_makes_kernel;
    std::vector<Words> commands;
    bool ok;
    const char* error;
    const char* logged;  // a line the outcome must show
};

class Reinstall : public KernelRestore, public ::testing::WithParamInterface<ReinstallCase> {};

TEST_P(Reinstall, EmptyBootWithoutModuleCopies) {
    const auto& c = GetParam();
    const std::string make_kernel = c.reinstall_makes_kernel ? "touch /boot/vmlinuz-6.9.1" : "";
    // All three package tools behave alike, so only the recorded command tells which one the stage
    // chose.
    for (const char* tool : {"yum", "apt-get", "pacman"}) target->add_stand_in(tool, c.reinstall_status, "", "", make_kernel);
    OpResult result = run(c.distro_type);
    EXPECT_EQ(result.ok, c.ok) << log.dump();
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(recorded(*target), c.commands) << log.dump();
    EXPECT_TRUE(log.contains(c.logged)) << log.dump();
    EXPECT_TRUE(log.contains("发现 0 个内核文件, 0 个 initramfs 文件"));
}

const Words YUM = {"yum", "reinstall", "-y", "kernel-core", "kernel-modules"};
const Words APT = {"apt-get", "install", "--reinstall", "-y", "linux-image-generic"};
const Words PACMAN = {"pacman", "-S", "--noconfirm", "linux"};

INSTANTIATE_TEST_SUITE_P(
    Families, Reinstall,
    ::testing::Values(
        ReinstallCase{"RedHat", "centos", 0, true, {YUM, {"dracut", "-f", "/boot/initramfs-6.9.1.img", "6.9.1"}}, true,
                      "", "恢复完成: 1 个内核, 0 个 initramfs"},
        ReinstallCase{"Debian", "ubuntu", 0, true, {APT, {"update-initramfs", "-c", "-k", "6.9.1"}}, true, "",
                      "尝试重新安装内核包..."},
        ReinstallCase{"Arch", "manjaro", 0, true, {PACMAN, {"mkinitcpio", "-p", "6.9.1"}}, true, "",
                      "✓ initramfs 生成成功: 6.9.1"},
        ReinstallCase{"CommandFails", "fedora", 100, false, {YUM}, false, "内核包安装失败", "内核包安装失败"},
        ReinstallCase{"SucceedsWithoutKernel", "debian", 0, false, {APT}, false, "内核文件缺失",
                      "无法找到内核文件，无法生成 initramfs"},
        ReinstallCase{"OpensuseUnsupported", "opensuse", 0, true, {}, false, "无法自动恢复内核文件",
                      "不支持的发行版 'opensuse'，无法自动安装内核"},
        ReinstallCase{"UnknownUnsupported", "unknown", 0, true, {}, false, "无法自动恢复内核文件",
                      "不支持的发行版 'unknown'，无法自动安装内核"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelRestore, MissingBootIsNotAListingWarning) {
    target->remove("/boot");
    OpResult result = run("nixos");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "无法自动恢复内核文件");
    // An exact list, so an extra warning about listing the absent /boot would fail the test.
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              (Words{"内核文件缺失，尝试恢复...", "不支持的发行版 'nixos'，无法自动安装内核"}))
        << log.dump();
}

TEST_F(KernelRestore, UnlistableBootWarnsAndCountsNothing) {
    target->remove("/boot");
    // Unlike a missing /boot, one that exists but cannot be listed does earn a warning. Both count
    // as 0 and 0, and the stage goes on.
    target->write_file("/boot", "not a directory");
    OpResult result = run("gentoo");
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(log.contains("检查 /boot 目录失败: Not a directory", LogLevel::WARNING)) << log.dump();
    EXPECT_TRUE(log.contains("发现 0 个内核文件, 0 个 initramfs 文件"));
}

// --- a /boot that is a link out of the target --------------------------------

struct EscapeCase {
    const char* name;
    bool relative_link;
};

class BootLinkOutside : public KernelRestore, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(BootLinkOutside, NothingOutsideIsReadOrWritten) {
    TempDir outside("kernel-restore-outside");
    // Together these two names would pass as a complete /boot, so following the link on the host
    // would end in success with nothing run.
    outside.write("vmlinuz-host", "host kernel");
    outside.write("initramfs-host.img", "host initramfs");
    target->remove("/boot");
    // The relative form climbs from the target's root towards the host's; surplus ".." steps stay
    // at the root. Resolved inside the target, both forms stop at the target's own root and lead
    // to a path that does not exist there.
    std::string link = GetParam().relative_link ? "../../../../../../.." + outside.path() : outside.path();
    fs::create_symlink(link, target->host("/boot"));
    target->write_file("/usr/lib/modules/6.6.6/vmlinuz", "target kernel");

    OpResult result = run("centos");

    EXPECT_EQ(host_dir_names(outside.path()), (std::set<std::string>{"vmlinuz-host", "initramfs-host.img"}));
    // Followed on the host, the link would have shown a complete /boot.
    EXPECT_TRUE(log.contains("发现 0 个内核文件, 0 个 initramfs 文件")) << log.dump();
    // Inside the target the link dangles, so the copy fails instead of creating vmlinuz-6.6.6 in
    // the outside directory.
    EXPECT_TRUE(log.contains("复制内核失败: No such file or directory", LogLevel::ERROR)) << log.dump();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "内核文件缺失");
}

INSTANTIATE_TEST_SUITE_P(Links, BootLinkOutside,
                         ::testing::Values(EscapeCase{"Absolute", false}, EscapeCase{"ClimbingRelative", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelRestore, BootLinkInsideTheTargetIsFollowedThere) {
    target->remove("/boot");
    target->mkdir("/efi-boot");
    // The absolute link text has to mean /efi-boot within the target, not a directory at the top
    // of the host.
    fs::create_symlink("/efi-boot", target->host("/boot"));
    target->write_file("/usr/lib/modules/6.7/vmlinuz", "image");
    target->add_stand_in("dracut", 0, "", "", "touch \"$2\"");
    OpResult result = run("fedora");
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_EQ(target->read_file("/efi-boot/vmlinuz-6.7"), "image");
    // dracut was given a path under /boot, so finding its file here shows that the tool and the
    // copy end up in the same directory.
    EXPECT_TRUE(target->exists("/efi-boot/initramfs-6.7.img"));
}

}  // namespace
