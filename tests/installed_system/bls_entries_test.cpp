/*
 * Runs restore_bls_entries against a chroot target and checks the outcome from three sides: the
 * returned OpResult, the captured log lines, and the files and tool calls left in the target. The
 * shared fixture builds a BLS target whose kernel-install fails, so by default a test takes the
 * path where the entry is written by hand; a test adjusts the target, runs the stage and compares.
 * The groups follow the order of the stage: BLS detection, kernel versions from /boot, entries per
 * kernel, grub.cfg regeneration, the final count. The last group plants symlinks that point out of
 * the target and checks that the host side stays unchanged.
 */
#include "installed_system/bls_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

#include "chroot_fixture.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "row_name.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::chroot_unavailable_reason;
using grub_repair::testing::LogCapture;
using grub_repair::testing::LoggedLine;
using grub_repair::testing::TempDir;
using Words = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

using grub_repair::testing::PrintTo;  // table rows print as their names

// Lists one host directory, without its subdirectories. Hidden names are included and the set has
// no listing order, so a comparison with an exact set also catches stray files beside the expected
// ones. A missing directory throws filesystem_error and so fails the test.
std::set<std::string> host_dir_names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Held without a newline because it is also the prefix of the hand-made entry's file name; SetUp
// adds the newline for /etc/machine-id.
constexpr const char* MACHINE_ID = "4c4c4544004a3510804cb4c04f565331";
// The word blscfg is what marks the target as BLS. Tests that need a non-BLS target replace or
// remove the file holding this text.
constexpr const char* BLS_CFG = "set default=0\ninsmod blscfg\nblscfg\n";

// A BLS target: grub2's grub.cfg loads blscfg, a machine id, an os-release,
// and stand-ins for kernel-install and grub2-mkconfig.
class BlsEntries : public ::testing::Test {
protected:
    // A skip here keeps the test body from running, so the bodies may use target without a null
    // check. Tests with other needs overwrite or remove what is placed here before they start the
    // stage.
    void SetUp() override {
        if (auto why = chroot_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        target = std::make_unique<ChrootFixture>("bls-entries");
        target->write_file("/boot/grub2/grub.cfg", BLS_CFG);
        target->write_file("/etc/machine-id", std::string(MACHINE_ID) + "\n");
        target->set_os_release("NAME=\"Rocky Linux\"\nVERSION_ID=\"9.3\"\nID=\"rocky\"\n");
        target->add_stand_in("kernel-install", 1, "", "kernel-install: no plugins");
        target->add_stand_in("grub2-mkconfig");
        // Leaves calls() empty at the start of a test, so the tests can demand exact call counts.
        target->clear_calls();
    }
    // The default type belongs to the Red Hat family, so a hand-made entry gets the longer options
    // line with crashkernel=auto and rhgb quiet. A failure the stage foresees comes back in
    // OpResult; an unexpected one leaves as an exception, which one of the link tests relies on.
    OpResult run(const std::string& distro_type = "centos") {
        return restore_bls_entries(target->mounted(), distro_type);
    }
    std::vector<Words> recorded() const {
        std::vector<Words> all;
        for (const auto& call : target->calls()) all.push_back(call.words());
        return all;
    }
    // Gives a path as seen inside the target: entries("6.1.conf") is
    // /boot/loader/entries/6.1.conf, and an empty name gives the directory itself. The fixture's
    // own file methods take it as it is; std::filesystem calls and expected log texts need
    // target->host() around it, because they work with host paths.
    std::string entries(const std::string& name = "") const {
        return "/boot/loader/entries" + (name.empty() ? "" : "/" + name);
    }
    // Null until SetUp has passed the chroot check.
    std::unique_ptr<ChrootFixture> target;
    LogCapture log;
};

// --- which targets use BLS -----------------------------------------------------

struct NotBlsCase {
    const char* name;
    const char* grub2_cfg;  // nullptr: no /boot/grub2/grub.cfg
    const char* grub_cfg;   // nullptr: no /boot/grub/grub.cfg
    const char* debug_line;
};

class NotBls : public BlsEntries, public ::testing::WithParamInterface<NotBlsCase> {};

TEST_P(NotBls, LeavesTheTargetUntouched) {
    const auto& c = GetParam();
    // SetUp left a BLS grub.cfg in here. The whole directory goes, so that a null grub2_cfg really
    // means no file.
    target->remove("/boot/grub2");
    if (c.grub2_cfg) target->write_file("/boot/grub2/grub.cfg", c.grub2_cfg);
    if (c.grub_cfg) target->write_file("/boot/grub/grub.cfg", c.grub_cfg);
    // With a kernel image present, a wrong BLS answer would carry the stage on to kernel-install
    // and the checks below would see it. Without an image the stage would stop early and make no
    // calls either way.
    target->write_file("/boot/vmlinuz-6.1", "x");

    OpResult result = run();

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(log.contains(c.debug_line, LogLevel::DEBUG)) << log.dump();
    // The stage logs its STEP line once it has accepted the target as BLS, so an empty list shows
    // that it returned before that point.
    EXPECT_TRUE(log.messages(LogLevel::STEP).empty()) << log.dump();
    EXPECT_FALSE(target->exists("/boot/loader"));
    EXPECT_TRUE(target->calls().empty());
}

// Detection looks for the exact words blscfg or BootLoaderSpec in /boot/grub2/grub.cfg. Hence
// blscfg in /boot/grub/grub.cfg has no effect, and a text with BLSCFG and bootloaderspec matches
// neither word. A missing grub.cfg is a normal non-BLS answer, not an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotBls,
    ::testing::Values(NotBlsCase{"NoGrubCfg", nullptr, nullptr, "系统不使用 BLS，跳过 BLS 恢复"},
                      NotBlsCase{"BlscfgOnlyInGrubDirectory", nullptr, "insmod blscfg\nblscfg\n",
                                 "系统不使用 BLS，跳过 BLS 恢复"},
                      NotBlsCase{"PlainMenuEntries", "menuentry 'Linux' {\n linux /vmlinuz-6.1\n}\n", nullptr,
                                 "系统不使用 BLS，跳过 BLS 恢复"},
                      NotBlsCase{"KeywordCaseMatters", "insmod BLSCFG\n# bootloaderspec\n", nullptr,
                                 "系统不使用 BLS，跳过 BLS 恢复"}),
    [](const auto& info) { return std::string(info.param.name); });

// A directory at the file's path exists but cannot be read as a file. The read error is logged at
// DEBUG level and then treated like a grub.cfg without BLS, so the result is still ok. Comparing
// the whole list also fixes that these are the only two DEBUG lines, in this order.
TEST_F(BlsEntries, UnreadableTestFileCountsAsNotBls) {
    target->remove("/boot/grub2/grub.cfg");
    target->mkdir("/boot/grub2/grub.cfg");
    target->write_file("/boot/vmlinuz-6.1", "x");
    OpResult result = run();
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(log.messages(LogLevel::DEBUG), (Words{"检查 BLS 失败: Is a directory", "系统不使用 BLS，跳过 BLS 恢复"}))
        << log.dump();
    EXPECT_FALSE(target->exists("/boot/loader"));
}

// The text has no blscfg, so the other keyword alone must switch BLS on. No kernel image is
// written: the stage gets past detection and stops at the version check, and that error proves how
// far it came.
TEST_F(BlsEntries, BootLoaderSpecWordAlsoMeansBls) {
    target->write_file("/boot/grub2/grub.cfg", "# generated with BootLoaderSpec support\n");
    OpResult result = run();
    EXPECT_TRUE(log.contains("检测到系统使用 BLS (Boot Loader Specification)", LogLevel::INFO)) << log.dump();
    EXPECT_EQ(result.error, "没有内核版本");
}

// --- kernel versions -------------------------------------------------------------

TEST_F(BlsEntries, NoKernelImageFails) {
    // Kernel versions come from vmlinuz- files; an initramfs or a config for 6.1 does not make 6.1
    // a kernel.
    target->write_file("/boot/initramfs-6.1.img", "x");
    target->write_file("/boot/config-6.1", "x");
    OpResult result = run();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "没有内核版本");
    EXPECT_TRUE(log.contains("没有找到内核版本，无法生成 BLS 条目", LogLevel::ERROR)) << log.dump();
    EXPECT_TRUE(target->calls().empty());
    // The version check comes before the entries directory is made, so this failure leaves no
    // empty /boot/loader behind.
    EXPECT_FALSE(target->exists("/boot/loader"));
}

struct VersionCase {
    const char* name;
    const char* image;
    // The image name with vmlinuz- taken out, such as 5.14.0-362.el9.x86_64 for the plain row.
    const char* version;
};

class KernelVersion : public BlsEntries, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(KernelVersion, KernelInstallGetsVersionAndImagePath) {
    target->add_stand_in("kernel-install", 0);
    target->write_file(std::string("/boot/") + GetParam().image, "x");
    run();
    const std::string version = GetParam().version;
    // ASSERT rather than EXPECT, because the next check indexes the first call.
    ASSERT_EQ(target->calls_of("kernel-install").size(), 1u) << log.dump();
    EXPECT_EQ(target->calls_of("kernel-install")[0].words(),
              (Words{"kernel-install", "add", version, "/boot/vmlinuz-" + version}));
    EXPECT_TRUE(log.contains("发现内核版本: ['" + version + "']", LogLevel::INFO)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Names, KernelVersion,
                         ::testing::Values(VersionCase{"Plain", "vmlinuz-5.14.0-362.el9.x86_64", "5.14.0-362.el9.x86_64"},
                                           VersionCase{"Rescue", "vmlinuz-0-rescue-4c4c45", "0-rescue-4c4c45"},
                                           VersionCase{"EveryPrefixOccurrenceRemoved", "vmlinuz-6.1-vmlinuz-x",
                                                       "6.1-x"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- entries per kernel ------------------------------------------------------------

TEST_F(BlsEntries, ExistingEntryIsSkipped) {
    target->write_file("/boot/vmlinuz-6.1", "x");
    // This entry counts by its name, <version>.conf, although it has no linux line. Under the
    // machine id name, a text without a linux line is a leftover and gets replaced, as
    // LeftoverEntry shows.
    target->write_file(entries("6.1.conf"), "title kept\n");
    OpResult result = run();
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_TRUE(log.contains("BLS 条目已存在: " + target->host(entries("6.1.conf")), LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(target->calls_of("kernel-install").empty());
    EXPECT_EQ(host_dir_names(target->host(entries())), std::set<std::string>{"6.1.conf"});
    EXPECT_EQ(target->read_file(entries("6.1.conf")), "title kept\n");
}

// The tool is called as kernel-install add 6.1 /boot/vmlinuz-6.1, so $2 in the shell text is 6.1.
// A shell redirection creates no directories, so the test also needs the stage to make
// /boot/loader/entries before it calls the tool.
TEST_F(BlsEntries, KernelInstallSuccessWritesNoEntryOfItsOwn) {
    target->add_stand_in("kernel-install", 0, "", "",
                         "echo \"title from kernel-install\" > \"/boot/loader/entries/" + std::string(MACHINE_ID) +
                             "-$2.conf\"");
    target->write_file("/boot/vmlinuz-6.1", "x");
    OpResult result = run();
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_TRUE(log.contains("✓ kernel-install 成功: 6.1", LogLevel::SUCCESS)) << log.dump();
    EXPECT_FALSE(log.contains("kernel-install 失败，尝试手动创建 BLS 条目..."));
    // A hand-made entry would have the same file name, so it is the content that shows which of
    // the two wrote it.
    EXPECT_EQ(target->read_file(entries(std::string(MACHINE_ID) + "-6.1.conf")), "title from kernel-install\n");
}

// The whole line sequence of the stage for one kernel whose kernel-install
// fails (the command runner's own lines in between are left out).
TEST_F(BlsEntries, HandMadeEntryLogSequence) {
    target->write_file("/boot/vmlinuz-6.1", "x");
    OpResult result = run();
    ASSERT_TRUE(result.ok) << log.dump();
    // Log lines show the path on the host, not the one inside the target.
    const std::string entry = target->host(entries(std::string(MACHINE_ID) + "-6.1.conf"));
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::INFO, "检测到系统使用 BLS (Boot Loader Specification)"},
        {LogLevel::STEP, "恢复 BLS 启动条目"},
        {LogLevel::INFO, "尝试使用 kernel-install 重新生成 BLS 条目..."},
        {LogLevel::INFO, "发现内核版本: ['6.1']"},
        {LogLevel::INFO, "为内核 6.1 生成 BLS 条目..."},
        {LogLevel::WARNING, "kernel-install 失败，尝试手动创建 BLS 条目..."},
        {LogLevel::SUCCESS, "✓ 手动创建 BLS 条目: " + entry},
        {LogLevel::INFO, "重新生成 grub.cfg 以确保 BLS 支持..."},
        {LogLevel::SUCCESS, "✓ grub.cfg 重新生成成功"},
        {LogLevel::INFO, "BLS 条目数量: 1"},
        {LogLevel::INFO, "  - " + std::string(MACHINE_ID) + "-6.1.conf"},
        {LogLevel::SUCCESS, "✓ BLS 配置恢复完成"},
    };
    // Matches expected as an ordered subsequence: next moves on when a logged line equals the
    // expected one at that place, and other lines are passed over. A missing or misplaced line
    // stops the progress, so next ends below 12 and is the index of the first line not found.
    size_t next = 0;
    for (const auto& line : log.lines()) {
        if (next < expected.size() && line.level == expected[next].first &&
            line.message == expected[next].second)
            ++next;
    }
    EXPECT_EQ(next, expected.size()) << "missing from line " << next << "\n" << log.dump();
}

// A root mounted through a Btrfs subvolume: the hand-made entry tells the
// kernel to mount that subvolume too.
TEST_F(BlsEntries, HandMadeEntryOfASubvolumeRootNamesIt) {
    target->write_file("/boot/vmlinuz-6.1", "x");
    target->write_file("/etc/fstab", "UUID=f00d / btrfs subvol=@,compress=zstd 0 0\n");
    // The target is built here instead of through run(), to put @ into its MountLayout. That
    // layout is the source of rootflags: the HandMadeEntry row whose fstab has subvol=root gets an
    // entry without rootflags.
    Target through_subvolume(target->root(), MountLayout{"/dev/sda2", "@", std::nullopt, std::nullopt});
    ASSERT_TRUE(restore_bls_entries(through_subvolume, "fedora").ok) << log.dump();
    // rootflags stands right after ro, ahead of the Red Hat words. The root is not
    // /dev/mapper/cl-root, so the resume and rd.lvm.lv words are absent.
    EXPECT_EQ(target->read_file(entries(std::string(MACHINE_ID) + "-6.1.conf")),
              "title Rocky Linux 9.3 (6.1)\nversion 6.1\nlinux /vmlinuz-6.1\ninitrd /initramfs-6.1.img\n"
              "options root=UUID=f00d ro rootflags=subvol=@ crashkernel=auto rhgb quiet\n");
}

struct HandMadeCase {
    const char* name;
    const char* distro_type;
    const char* machine_id;  // nullptr: no /etc/machine-id
    const char* os_release;  // nullptr: no /etc/os-release
    const char* fstab;       // nullptr: no /etc/fstab
    // Built as <machine id>-<version>.conf, and expected to be the sole file in the entries
    // directory.
    const char* file_name;
    const char* text;
};

class HandMadeEntry : public BlsEntries, public ::testing::WithParamInterface<HandMadeCase> {};

TEST_P(HandMadeEntry, FileNameAndFiveLines) {
    const auto& c = GetParam();
    // SetUp wrote both files. They are removed so that a null field means a missing file instead
    // of SetUp's text.
    target->remove("/etc/machine-id");
    target->remove("/etc/os-release");
    if (c.machine_id) target->write_file("/etc/machine-id", c.machine_id);
    if (c.os_release) target->set_os_release(c.os_release);
    if (c.fstab) target->write_file("/etc/fstab", c.fstab);
    target->write_file("/boot/vmlinuz-5.14.0-362.el9.x86_64", "x");

    OpResult result = run(c.distro_type);

    EXPECT_TRUE(result.ok) << result.error << "\n" << log.dump();
    // An exact set: one kernel gives one entry, and no temporary file stays beside it.
    EXPECT_EQ(host_dir_names(target->host(entries())), std::set<std::string>{c.file_name});
    EXPECT_EQ(target->read_file(entries(c.file_name)), c.text);
}

// The root device is the first field of the fstab line mounted at /, split on blanks or tabs:
// /dev/sda2 in the Ubuntu row, not /dev/sda1 from the /boot line. Without such a line it falls
// back to /dev/mapper/cl-root. The types centos, fedora and rocky get the Red Hat words, but
// resume and rd.lvm.lv come just with the fallback root. A machine id of one newline and a missing
// file both give the prefix unknown; a missing os-release gives the title Linux.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandMadeEntry,
    ::testing::Values(
        HandMadeCase{"RedHatWithoutFstab", "centos", "4c4c45\n", "NAME=\"Rocky Linux\"\nVERSION_ID=\"9.3\"\n", nullptr,
                     "4c4c45-5.14.0-362.el9.x86_64.conf",
                     "title Rocky Linux 9.3 (5.14.0-362.el9.x86_64)\n"
                     "version 5.14.0-362.el9.x86_64\n"
                     "linux /vmlinuz-5.14.0-362.el9.x86_64\n"
                     "initrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                     "options root=/dev/mapper/cl-root ro crashkernel=auto resume=/dev/mapper/cl-swap "
                     "rd.lvm.lv=cl/root rd.lvm.lv=cl/swap rhgb quiet\n"},
        HandMadeCase{"RedHatUuidRootFromFstab", "fedora", "4c4c45\n", "NAME=\"Fedora Linux\"\nVERSION_ID=39\n",
                     "# /etc/fstab\nUUID=0a3407de-014b-458b-b5c1-848e92a327a3 /                       btrfs   "
                     "subvol=root,compress=zstd:1 0 0\nUUID=4c1e-2b7a          /boot/efi               vfat    "
                     "umask=0077,shortname=winnt 0 2\n",
                     "4c4c45-5.14.0-362.el9.x86_64.conf",
                     "title Fedora Linux 39 (5.14.0-362.el9.x86_64)\n"
                     "version 5.14.0-362.el9.x86_64\n"
                     "linux /vmlinuz-5.14.0-362.el9.x86_64\n"
                     "initrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                     "options root=UUID=0a3407de-014b-458b-b5c1-848e92a327a3 ro crashkernel=auto rhgb quiet\n"},
        HandMadeCase{"UbuntuTabSeparatedFstab", "ubuntu", "4c4c45", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n",
                     "/dev/sda1\t/boot\text4\tdefaults\t0\t2\n/dev/sda2\t/\text4\terrors=remount-ro\t0\t1\n",
                     "4c4c45-5.14.0-362.el9.x86_64.conf",
                     "title Ubuntu 22.04 (5.14.0-362.el9.x86_64)\n"
                     "version 5.14.0-362.el9.x86_64\n"
                     "linux /vmlinuz-5.14.0-362.el9.x86_64\n"
                     "initrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                     "options root=/dev/sda2 ro\n"},
        HandMadeCase{"EmptyMachineIdAndNoOsRelease", "unknown", "\n", nullptr, "tmpfs /tmp tmpfs defaults 0 0\n",
                     "unknown-5.14.0-362.el9.x86_64.conf",
                     "title Linux (5.14.0-362.el9.x86_64)\n"
                     "version 5.14.0-362.el9.x86_64\n"
                     "linux /vmlinuz-5.14.0-362.el9.x86_64\n"
                     "initrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                     "options root=/dev/mapper/cl-root ro\n"},
        HandMadeCase{"NoMachineIdFileNameWithoutVersion", "rocky", nullptr, "NAME=\"AlmaLinux\"\n", nullptr,
                     "unknown-5.14.0-362.el9.x86_64.conf",
                     "title AlmaLinux (5.14.0-362.el9.x86_64)\n"
                     "version 5.14.0-362.el9.x86_64\n"
                     "linux /vmlinuz-5.14.0-362.el9.x86_64\n"
                     "initrd /initramfs-5.14.0-362.el9.x86_64.img\n"
                     "options root=/dev/mapper/cl-root ro crashkernel=auto resume=/dev/mapper/cl-swap "
                     "rd.lvm.lv=cl/root rd.lvm.lv=cl/swap rhgb quiet\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The system's own entries carry what a hand-made one cannot know (rd.luks,
// rd.lvm, resume, custom arguments): a kernel with an entry of any name
// whose "linux" line names its image is left alone, and a failed or
// stopped kernel-install never leads to replacing a file.
struct KeptEntryCase {
    const char* name;
    std::string entry_name;
    std::string entry_text;
    std::string kernel_install_shell;  // run by the failing kernel-install stand-in
    // False when an entry present at the start already covers 6.1, so the tool must not be called
    // at all.
    bool kernel_install_runs;
    std::string error;  // of the stage; empty: succeeds
};

class KeptEntry : public BlsEntries, public ::testing::WithParamInterface<KeptEntryCase> {};

// The table below also pastes this text between single quotes into a shell command, so it must not
// contain a single quote.
const std::string FEDORA_ENTRY =
    "title Fedora Linux (6.1) 39\nversion 6.1\nlinux /vmlinuz-6.1\ninitrd /initramfs-6.1.img\n"
    "options root=UUID=1234 ro rd.luks.uuid=luks-abcd rd.lvm.lv=fedora/root resume=UUID=5678 rhgb quiet\n";

TEST_P(KeptEntry, IsNeverReplaced) {
    const auto& c = GetParam();
    target->write_file("/boot/vmlinuz-6.1", "x");
    if (!c.entry_text.empty()) target->write_file(entries(c.entry_name), c.entry_text);
    target->add_stand_in("kernel-install", 1, "", "kernel-install: killed", c.kernel_install_shell);
    target->clear_calls();

    OpResult result = run();

    EXPECT_EQ(result.ok, c.error.empty()) << log.dump();
    EXPECT_EQ(result.error, c.error) << log.dump();
    EXPECT_EQ(target->calls_of("kernel-install").size(), c.kernel_install_runs ? 1u : 0u) << log.dump();
    const std::string kept = c.entry_text.empty() ? FEDORA_ENTRY : c.entry_text;
    EXPECT_EQ(target->read_file(entries(c.entry_name)), kept);
    if (c.error.empty()) {
        // In the row where kernel-install writes the entry, nothing was there at the start, so
        // this line shows that the stage looks for an entry again after the tool has failed.
        EXPECT_TRUE(log.contains("BLS 条目已存在: " + target->host(entries(c.entry_name)), LogLevel::INFO))
            << log.dump();
    }
    for (const auto& name : host_dir_names(target->host(entries())))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary file left: " << name;
}

// An entry is tied to a kernel by its linux line, with or without the /boot prefix, so
// custom-rescue.conf covers 6.1 though its name holds no version. The last row starts without an
// entry; its shell text uses printf '%s', which writes the entry unchanged, percent signs and
// backslashes included.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptEntry,
    ::testing::Values(
        KeptEntryCase{"FedoraNamedEntry", std::string(MACHINE_ID) + "-6.1.conf", FEDORA_ENTRY, "", false, ""},
        KeptEntryCase{"AnyNameWithBootPrefix", "custom-rescue.conf",
                      "title custom\nlinux /boot/vmlinuz-6.1\noptions root=/dev/sda2 init=/bin/bash\n", "", false,
                      ""},
        KeptEntryCase{"WrittenByAKernelInstallThatThenFailed", std::string(MACHINE_ID) + "-6.1.conf", "",
                      "printf '%s' '" + FEDORA_ENTRY + "' > /boot/loader/entries/" + MACHINE_ID + "-6.1.conf", true,
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A file under the hand-made entry's name that does not boot its kernel (an
// empty file left by a crash, a stale copy of another kernel's entry) is a
// leftover: it is replaced, and the kernels after it still get their
// entries and grub.cfg is regenerated.
struct LeftoverCase {
    const char* name;
    std::string text;
};

class LeftoverEntry : public BlsEntries, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverEntry, IsReplacedAndTheRestGoOn) {
    const std::string first = std::string(MACHINE_ID) + "-6.1.conf";
    target->write_file("/boot/vmlinuz-6.1", "x");
    // A second kernel without an entry shows that handling the leftover of 6.1 does not end the
    // loop.
    target->write_file("/boot/vmlinuz-6.2", "x");
    target->write_file(entries(first), GetParam().text);

    OpResult result = run();

    EXPECT_TRUE(result.ok) << result.error << "\n" << log.dump();
    // The newline belongs to the search text: without it, a line for /vmlinuz-6.10 would match as
    // well.
    EXPECT_NE(target->read_file(entries(first)).find("linux /vmlinuz-6.1\n"), std::string::npos)
        << target->read_file(entries(first));
    EXPECT_TRUE(log.contains("替换不指向该内核的 BLS 条目: " + target->host(entries(first)), LogLevel::WARNING))
        << log.dump();
    EXPECT_TRUE(target->exists(entries(std::string(MACHINE_ID) + "-6.2.conf"))) << log.dump();
    // One call per kernel: the leftover does not count as an entry, so 6.1 goes through
    // kernel-install too before its file is replaced. The regeneration runs once for the whole
    // stage, not per kernel.
    EXPECT_EQ(target->calls_of("kernel-install").size(), 2u);
    EXPECT_EQ(target->calls_of("grub2-mkconfig").size(), 1u) << log.dump();
    for (const auto& name : host_dir_names(target->host(entries())))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary file left: " << name;
}

// None of these texts has a linux line naming /vmlinuz-6.1: the first is empty, the second names
// 6.0, and the third has just a version line, which is not enough to tie an entry to its kernel.
INSTANTIATE_TEST_SUITE_P(Cases, LeftoverEntry,
                         ::testing::Values(LeftoverCase{"EmptyAfterACrash", ""},
                                           LeftoverCase{"StaleCopyOfAnotherKernel",
                                                        "title hand-edited\nlinux /vmlinuz-6.0\n"},
                                           LeftoverCase{"NoLinuxLine", "title half written\nversion 6.1\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlsEntries, EntryOfAnotherKernelDoesNotCount) {
    target->write_file("/boot/vmlinuz-6.1", "x");
    // 6.10 begins with 6.1, so the image name must be compared whole. A prefix match would take
    // this for an entry of 6.1 and leave that kernel without one.
    target->write_file(entries("other.conf"), "title other\nlinux /vmlinuz-6.10\n");
    OpResult result = run();
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_EQ(target->calls_of("kernel-install").size(), 1u);
    EXPECT_TRUE(target->exists(entries(std::string(MACHINE_ID) + "-6.1.conf")));
    EXPECT_EQ(target->read_file(entries("other.conf")), "title other\nlinux /vmlinuz-6.10\n");
}

// 6.1 is covered by 6.1.conf, so the single kernel-install call belongs to 6.2. That call fails,
// the hand-made file cannot take the place of a directory, and the stage ends with this error
// before it touches grub.cfg.
TEST_F(BlsEntries, UnwritableEntryStopsBeforeRegeneration) {
    target->write_file("/boot/vmlinuz-6.1", "x");
    target->write_file("/boot/vmlinuz-6.2", "x");
    target->write_file(entries("6.1.conf"), "kept\n");
    target->mkdir(entries(std::string(MACHINE_ID) + "-6.2.conf"));  // a directory in the way

    OpResult result = run();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "创建 BLS 条目失败: Is a directory");
    EXPECT_TRUE(log.contains("创建 BLS 条目失败: Is a directory", LogLevel::ERROR)) << log.dump();
    EXPECT_EQ(target->calls_of("kernel-install").size(), 1u);
    EXPECT_TRUE(target->calls_of("grub2-mkconfig").empty());
    EXPECT_FALSE(log.contains("重新生成 grub.cfg 以确保 BLS 支持..."));
}

// Without a machine id the hand-made names start with unknown-, and a directory blocks each of the
// three. One kernel-install call then means that the first failed write ended the loop; a loop
// that carried on would make three calls.
TEST_F(BlsEntries, FirstWriteFailureSkipsTheRemainingKernels) {
    target->remove("/etc/machine-id");
    for (const char* v : {"6.1", "6.2", "6.3"}) {
        target->write_file(std::string("/boot/vmlinuz-") + v, "x");
        target->mkdir(entries(std::string("unknown-") + v + ".conf"));
    }
    OpResult result = run();
    EXPECT_EQ(result.error, "创建 BLS 条目失败: Is a directory");
    EXPECT_EQ(target->calls_of("kernel-install").size(), 1u) << log.dump();
}

// --- grub.cfg regeneration -------------------------------------------------------------

struct MkconfigCase {
    const char* name;
    std::vector<std::string> tools;   // stand-ins placed at these target paths
    bool kernel_install_moves_cfg;    // grub2/grub.cfg gone before the regeneration
    bool grub_cfg_present;            // /boot/grub/grub.cfg exists
    // The full path of the tool that ran, followed by its arguments.
    Words expected;                   // empty: no regeneration
};

class Regeneration : public BlsEntries, public ::testing::WithParamInterface<MkconfigCase> {};

TEST_P(Regeneration, ToolSearchAndOutputPath) {
    const auto& c = GetParam();
    // Takes away SetUp's tool, so that the row alone decides which mkconfig tools can be found.
    target->remove("/usr/sbin/grub2-mkconfig");
    for (const auto& tool : c.tools) target->add_tool(tool);
    if (c.grub_cfg_present) target->write_file("/boot/grub/grub.cfg", "old\n");
    if (c.kernel_install_moves_cfg) target->add_stand_in("kernel-install", 1, "", "", "rm /boot/grub2/grub.cfg");
    target->write_file("/boot/vmlinuz-6.1", "x");

    OpResult result = run();

    EXPECT_TRUE(result.ok) << log.dump();
    std::vector<Words> regenerations;
    // Whatever ran besides kernel-install is taken as a regeneration. The path is kept instead of
    // the tool name, since the rows differ in the directory where the tool is found.
    for (const auto& call : target->calls())
        if (call.tool != "kernel-install") {
            Words words{call.path};
            words.insert(words.end(), call.args.begin(), call.args.end());
            regenerations.push_back(words);
        }
    // A missing tool is not a failure: the result checked above must be ok in this row too.
    if (c.expected.empty()) {
        EXPECT_TRUE(regenerations.empty());
        EXPECT_FALSE(log.contains("✓ grub.cfg 重新生成成功"));
    } else {
        EXPECT_EQ(regenerations, std::vector<Words>{c.expected}) << log.dump();
        EXPECT_TRUE(log.contains("✓ grub.cfg 重新生成成功", LogLevel::SUCCESS));
    }
}

// The search goes by name first and by directory second: /usr/bin/grub2-mkconfig wins over
// /usr/sbin/grub-mkconfig, and for the same name /sbin wins over /usr/bin. /usr/local/sbin is not
// searched. The output goes to /boot/grub/grub.cfg when that file exists and the grub2 one is
// gone; with neither present it is /boot/grub2/grub.cfg. The tool's name does not decide this:
// grub-mkconfig writes to the grub2 path as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, Regeneration,
    ::testing::Values(
        MkconfigCase{"Grub2NamesBeforeGrubNames",
                     {"/usr/sbin/grub-mkconfig", "/usr/bin/grub2-mkconfig"},
                     false,
                     false,
                     {"/usr/bin/grub2-mkconfig", "-o", "/boot/grub2/grub.cfg"}},
        MkconfigCase{"DirectoryOrderWithinTheName",
                     {"/usr/bin/grub2-mkconfig", "/sbin/grub2-mkconfig"},
                     false,
                     false,
                     {"/sbin/grub2-mkconfig", "-o", "/boot/grub2/grub.cfg"}},
        MkconfigCase{"OnlyGrubMkconfig",
                     {"/usr/bin/grub-mkconfig"},
                     false,
                     true,
                     {"/usr/bin/grub-mkconfig", "-o", "/boot/grub2/grub.cfg"}},
        MkconfigCase{"Grub2CfgGoneGrubCfgPresent",
                     {"/usr/sbin/grub2-mkconfig"},
                     true,
                     true,
                     {"/usr/sbin/grub2-mkconfig", "-o", "/boot/grub/grub.cfg"}},
        MkconfigCase{"NeitherCfgPresent",
                     {"/usr/sbin/grub2-mkconfig"},
                     true,
                     false,
                     {"/usr/sbin/grub2-mkconfig", "-o", "/boot/grub2/grub.cfg"}},
        MkconfigCase{"NoToolNoRegeneration", {"/usr/local/sbin/grub2-mkconfig"}, false, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The entry is already in place when grub2-mkconfig fails, so the stage still succeeds. The tool's
// error output is carried into the warning text.
TEST_F(BlsEntries, FailedRegenerationIsOnlyAWarning) {
    target->add_stand_in("grub2-mkconfig", 1, "", "/usr/sbin/grub2-probe: error: failed to get canonical path");
    target->write_file("/boot/vmlinuz-6.1", "x");
    OpResult result = run();
    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_TRUE(log.contains("grub.cfg 重新生成失败: /usr/sbin/grub2-probe: error: failed to get canonical path",
                             LogLevel::WARNING))
        << log.dump();
}

// --- the final count ---------------------------------------------------------------------

struct CountCase {
    const char* name;
    const char* kernel_install_shell;  // what the successful kernel-install does
    bool ok;
    const char* error;
    // Lines that must be present at these levels, in no set order; an empty list checks none.
    std::vector<std::pair<LogLevel, std::string>> logged;
};

class FinalCount : public BlsEntries, public ::testing::WithParamInterface<CountCase> {};

// kernel-install succeeds in these rows, so no hand-made entry is added and the count sees just
// what the shell text left behind.
TEST_P(FinalCount, OutcomeFollowsTheEntriesDirectory) {
    target->add_stand_in("kernel-install", 0, "", "", GetParam().kernel_install_shell);
    target->write_file("/boot/vmlinuz-6.1", "x");
    OpResult result = run();
    EXPECT_EQ(result.ok, GetParam().ok) << log.dump();
    EXPECT_EQ(result.error, GetParam().error);
    for (const auto& [level, text] : GetParam().logged) EXPECT_TRUE(log.contains(text, level)) << text << "\n" << log.dump();
}

// Files count by their .conf ending, whatever kernel they belong to: of a-6.1.conf, other.conf and
// notes.txt, two count. Zero is a failure even though kernel-install reported success. A directory
// that is gone has its own error, while a file in its place makes the listing fail with the
// system's own message.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FinalCount,
    ::testing::Values(
        CountCase{"EveryConfFileCounts",
                  "touch /boot/loader/entries/a-6.1.conf /boot/loader/entries/other.conf /boot/loader/entries/notes.txt",
                  true,
                  "",
                  {{LogLevel::INFO, "BLS 条目数量: 2"},
                   {LogLevel::INFO, "  - a-6.1.conf"},
                   {LogLevel::INFO, "  - other.conf"},
                   {LogLevel::SUCCESS, "✓ BLS 配置恢复完成"}}},
        CountCase{"NoConfFile",
                  "touch /boot/loader/entries/6.1.txt",
                  false,
                  "BLS 条目生成失败",
                  {{LogLevel::INFO, "BLS 条目数量: 0"}, {LogLevel::WARNING, "没有 BLS 条目生成"}}},
        CountCase{"DirectoryGone", "rm -r /boot/loader/entries", false, "BLS 目录不存在",
                  {{LogLevel::ERROR, "loader/entries 目录不存在"}}},
        CountCase{"DirectoryReplacedByFile",
                  "rm -r /boot/loader/entries; echo x > /boot/loader/entries",
                  false,
                  "检查 BLS 条目失败: Not a directory",
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BlsEntries, EntriesDirectoryIsCreatedWithItsParents) {
    target->add_stand_in("kernel-install", 0);
    target->write_file("/boot/vmlinuz-6.1", "x");
    // A precondition: if the directory were there already, the last check would prove nothing
    // about who made it.
    ASSERT_FALSE(target->exists("/boot/loader"));
    run();
    EXPECT_TRUE(fs::is_directory(target->host(entries())));
}

// --- links out of the target -----------------------------------------------------------------

struct LinkCase {
    const char* name;
    bool relative_link;
};

class LinkOutside : public BlsEntries, public ::testing::WithParamInterface<LinkCase> {
protected:
    // Builds a link text that leads to outside when followed on the host; outside must be an
    // absolute path. The relative form may climb further than needed, because .. at the root stays
    // at the root. Resolved inside the target, both forms end below the target's own root instead.
    std::string link_to(const std::string& outside) const {
        return GetParam().relative_link ? "../../../../../../../.." + outside : outside;
    }
};

TEST_P(LinkOutside, BootLinkedOutIsNotBls) {
    TempDir outside("bls-outside-boot");
    // The outside tree is a complete BLS setup with a kernel. If the link were followed on the
    // host, the stage would find blscfg there and start work; inside the target the link leads
    // nowhere, so grub.cfg counts as missing.
    outside.write("grub2/grub.cfg", BLS_CFG);
    outside.write("vmlinuz-6.1", "x");
    target->remove("/boot");
    fs::create_symlink(link_to(outside.path()), target->host("/boot"));

    OpResult result = run();

    EXPECT_TRUE(result.ok);
    // Names are compared at both levels, so a loader directory made beside grub2 would show up.
    EXPECT_EQ(host_dir_names(outside.path()), (std::set<std::string>{"grub2", "vmlinuz-6.1"}));
    EXPECT_EQ(host_dir_names(outside.path() + "/grub2"), std::set<std::string>{"grub.cfg"});
    EXPECT_TRUE(target->calls().empty());
}

TEST_P(LinkOutside, EntriesLinkedOutAreNeverWrittenThere) {
    TempDir outside("bls-outside-entries");
    target->write_file("/boot/vmlinuz-6.1", "x");
    // A real directory, so that entries is the one link below /boot.
    target->mkdir("/boot/loader");
    fs::create_symlink(link_to(outside.path()), target->host("/boot/loader/entries"));

    // The link resolves inside the target, where its directory does not
    // exist and cannot be made: the stage fails as an unexpected failure.
    EXPECT_THROW(run(), std::runtime_error);
    EXPECT_TRUE(host_dir_names(outside.path()).empty());
    // The entries directory is prepared before the kernels are handled, so the failure comes ahead
    // of the first kernel-install call.
    EXPECT_TRUE(target->calls().empty());
}

// A link is not refused for being a link: once its path exists inside the target, the entry is
// written there, while the directory of the same path on the host stays empty.
TEST_P(LinkOutside, EntriesLinkResolvesToTheTargetsOwnDirectory) {
    TempDir outside("bls-outside-entries");
    target->write_file("/boot/vmlinuz-6.1", "x");
    target->mkdir("/boot/loader");
    target->mkdir(outside.path());  // the same path, inside the target
    fs::create_symlink(link_to(outside.path()), target->host("/boot/loader/entries"));

    OpResult result = run("ubuntu");

    EXPECT_TRUE(result.ok) << log.dump();
    EXPECT_TRUE(host_dir_names(outside.path()).empty());
    EXPECT_EQ(host_dir_names(target->host(outside.path())), std::set<std::string>{std::string(MACHINE_ID) + "-6.1.conf"});
}

TEST_P(LinkOutside, EntryFileLinkedOutIsReplacedNotFollowed) {
    TempDir outside("bls-outside-file");
    std::string victim = outside.write("victim", "live system file\n");
    const std::string name = std::string(MACHINE_ID) + "-6.1.conf";
    target->write_file("/boot/vmlinuz-6.1", "x");
    target->mkdir(entries());
    // The link sits under the very name the stage will write. Opening that name for writing on the
    // host would follow it into victim, so the entry has to take the link's place.
    fs::create_symlink(link_to(victim), target->host(entries(name)));

    OpResult result = run();

    // The link in the entry's place boots nothing: it is replaced by the
    // entry, never followed.
    EXPECT_TRUE(result.ok) << log.dump();
    // Both checks are needed: is_symlink looks at the link itself, while is_regular_file follows
    // links and would also be true for a link to victim.
    EXPECT_FALSE(fs::is_symlink(target->host(entries(name))));
    EXPECT_TRUE(fs::is_regular_file(target->host(entries(name))));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "live system file\n");
}

// Both link forms run through the four LinkOutside tests, because handling that covers absolute
// links can still miss one that climbs out with .. parts.
INSTANTIATE_TEST_SUITE_P(Links, LinkOutside,
                         ::testing::Values(LinkCase{"Absolute", false}, LinkCase{"ClimbingRelative", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
