/*
 * Checks three boot helpers against temporary trees: finding loader directories on the ESP,
 * installing rEFInd inside a target, and creating a firmware boot entry. External programs are
 * replaced by scripts, so a test can see which words a command was given and decide whether it
 * fails. The firmware tests redirect the process-wide system root and PATH, which their fixture
 * puts back after each test. Besides return values, the tests pin down log messages, the
 * descriptions and timeouts of commands, and that nothing runs after a refusal.
 */
#include "bootloader/boot_aux.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <fstream>

#include "chroot_fixture.h"
#include "command_log.h"
#include "log_capture.h"
#include "platform/system_root.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;
using grub_repair::testing::read_file;
using grub_repair::testing::TempDir;
using grub_repair::testing::write_script;
namespace fs = std::filesystem;

namespace {

// Directory listings come in no fixed order, so names are sorted before being compared. The
// argument is a copy and the caller's list stays as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(DetectExistingGrubEntries, NoEfiDirectoryGivesNothingAndLogsNothing) {
    TempDir target("entries");
    target.mkdir("boot/efi");
    LogCapture log;
    EXPECT_TRUE(detect_existing_grub_entries(Target(target.path())).empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(DetectExistingGrubEntries, OnlyDirectoriesHoldingLowerCaseEfiNamesCount) {
    TempDir target("entries");
    target.write("boot/efi/EFI/GRUB/grubx64.efi", "g");
    target.write("boot/efi/EFI/GRUB/shimx64.efi", "s");
    target.write("boot/efi/EFI/GRUB/grub.cfg", "c");
    target.write("boot/efi/EFI/Boot/BOOTX64.EFI", "upper case only");
    target.write("boot/efi/EFI/stray.efi", "a file, not a loader directory");
    target.mkdir("boot/efi/EFI/empty");
    target.write("boot/efi/EFI/refind/refind_x64.efi", "r");

    auto entries = detect_existing_grub_entries(Target(target.path()));
    // By byte value "GRUB" sorts before "refind", which fixes the indexes used below.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "GRUB");
    EXPECT_EQ(entries[0].path, target.path() + "/boot/efi/EFI/GRUB");
    EXPECT_EQ(sorted(entries[0].files), (std::vector<std::string>{"grubx64.efi", "shimx64.efi"}));
    EXPECT_EQ(entries[1].name, "refind");
    EXPECT_EQ(entries[1].files, std::vector<std::string>{"refind_x64.efi"});
}

struct RefindCase {
    const char* name;
    bool has_tool;
    int status;
    bool ok;
    std::string error;
    bool installer_runs;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const RefindCase& c, std::ostream* os) { *os << c.name; }

class InstallRefind : public ::testing::TestWithParam<RefindCase> {};

TEST_P(InstallRefind, ProbesThenInstallsInsideTheTarget) {
    const RefindCase& c = GetParam();
    ChrootFixture target;
    if (c.has_tool) target.add_stand_in("refind-install", c.status, "", c.status ? "no ESP found" : "");
    LogCapture log;
    OpResult result = install_refind(target.mounted());
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(log.contains("安装 rEFInd", LogLevel::STEP));

    auto probes = target.calls_of("which");
    // The probe runs exactly once in each case, and the installer only after a successful probe.
    // The logged runs are therefore two or one.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].args, std::vector<std::string>{"refind-install"});
    auto installs = target.calls_of("refind-install");
    ASSERT_EQ(installs.size(), c.installer_runs ? 1u : 0u);
    if (c.installer_runs) {
        EXPECT_TRUE(installs[0].args.empty());
    }
    EXPECT_EQ(log.contains("✓ rEFInd 安装成功", LogLevel::SUCCESS), c.ok);
    auto logged = grub_repair::testing::logged_runs(log);
    ASSERT_EQ(logged.size(), c.installer_runs ? 2u : 1u);
    EXPECT_EQ(logged[0].description, "检查 refind-install");
    EXPECT_EQ(logged[0].timeout, 10);
    if (c.installer_runs) {
        EXPECT_EQ(logged[1].description, "安装 rEFInd");
        EXPECT_EQ(logged[1].timeout, 60);
    }
    // Only a failing installer has to leave its message in the log as an error. For the missing
    // tool the test checks just the returned text.
    if (c.installer_runs && !c.ok) {
        EXPECT_TRUE(log.contains(c.error, LogLevel::ERROR)) << log.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallRefind,
    ::testing::Values(RefindCase{"ToolMissing", false, 0, false, "未找到 refind-install，请确保已安装 rEFInd 包", false},
                      RefindCase{"Installed", true, 0, true, "", true},
                      RefindCase{"InstallerFails", true, 2, false, "rEFInd 安装失败: no ESP found", true}),
    [](const auto& info) { return info.param.name; });

// A machine root with efivars (or none), a mount table, and efibootmgr as a
// stand-in first on the search path that records its words.
class FirmwareBootOrder : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv returns null for an unset variable, from which a std::string must not be built.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        write_script(tools_.path() + "/efibootmgr",
                     "#!/bin/sh\nfor w in \"$@\"; do printf '%s\\n' \"$w\"; done > " + record() +
                         "\n[ -z \"$EFIBOOTMGR_FAIL\" ] || { echo \"$EFIBOOTMGR_FAIL\" >&2; exit 1; }\nexit 0\n");
        ::setenv("PATH", (tools_.path() + ":" + old_path_).c_str(), 1);
        set_system_root(machine_.path());
    }
    void TearDown() override {
        set_system_root("/");
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("EFIBOOTMGR_FAIL");
    }
    // One variable below the machine root is enough for the code not to take the system for a live
    // environment.
    void not_live() const { machine_.write("sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c", "x"); }
    void mount_table(const std::string& text) const { machine_.write("proc/mounts", text); }
    std::string record() const { return tools_.path() + "/efibootmgr.words"; }
    bool efibootmgr_ran() const { return fs::exists(record()); }

    // Only a string to be matched against the mount table; the fixture makes no such directory.
    const std::string mp_ = "/mnt_grub_repair_1765000000";
    TempDir machine_{"machine"};
    TempDir tools_{"tools"};
    std::string old_path_;
};

TEST_F(FirmwareBootOrder, CreatesTheEntryWithTheNamedLoaderPath) {
    not_live();
    // The ESP is the line mounted at boot/efi below the mount point. The root file system's line
    // comes first and must not be mistaken for it.
    mount_table("/dev/sda2 " + mp_ + " ext4 rw 0 0\n/dev/sda1 " + mp_ + "/boot/efi vfat rw 0 0\n");
    LogCapture log;
    EXPECT_TRUE(update_firmware_boot_order(Target(mp_), "Linux")) << log.dump();
    // The name Linux appears twice, as the label and as the directory in the loader path, which
    // uses backslashes as EFI requires.
    EXPECT_EQ(read_file(record()), "-c\n-L\nLinux\n-l\n\\EFI\\Linux\\grubx64.efi\n");
    EXPECT_TRUE(log.contains("更新固件启动顺序", LogLevel::STEP));
    EXPECT_TRUE(log.contains("✓ 固件启动顺序更新成功", LogLevel::SUCCESS));
    auto logged = grub_repair::testing::logged_runs(log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].description, "创建 EFI 启动项");
    EXPECT_EQ(logged[0].timeout, 10);
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(logged[0].command.rfind("efibootmgr ", 0), 0u) << "runs on the host, without sudo or chroot";
}

TEST_F(FirmwareBootOrder, FailureOfEfibootmgrIsAWarning) {
    not_live();
    mount_table("/dev/sda1 " + mp_ + "/boot/efi vfat rw 0 0\n");
    ::setenv("EFIBOOTMGR_FAIL", "EFI variables are not supported", 1);
    LogCapture log;
    // Called without a name, so the recorded words show the default, GRUB, in both the label and
    // the path.
    EXPECT_FALSE(update_firmware_boot_order(Target(mp_)));
    EXPECT_EQ(read_file(record()), "-c\n-L\nGRUB\n-l\n\\EFI\\GRUB\\grubx64.efi\n");
    auto warnings = log.messages(LogLevel::WARNING);
    ASSERT_EQ(warnings.size(), 1u) << log.dump();
    EXPECT_EQ(warnings[0].rfind("更新固件启动顺序失败: EFI variables are not supported", 0), 0u) << warnings[0];
}

TEST_F(FirmwareBootOrder, LiveEnvironmentDoesNothingButWarn) {
    // No efivars below the machine root, and no mount table either: it must not be read.
    LogCapture log;
    EXPECT_FALSE(update_firmware_boot_order(Target(mp_)));
    EXPECT_FALSE(efibootmgr_ran());
    // Compares the whole list, so a second warning would fail the test too.
    EXPECT_EQ(log.messages(LogLevel::WARNING), std::vector<std::string>{"Live 环境无法更新固件启动顺序"});
    EXPECT_TRUE(log.messages(LogLevel::STEP).empty()) << log.dump();
}

TEST_F(FirmwareBootOrder, NoEspMountedBelowTheMountPoint) {
    not_live();
    // There is an ESP in the table, but it is mounted at the host's own /boot/efi and not below
    // the target. Using it would set up an entry for the wrong system.
    mount_table("/dev/sda2 " + mp_ + " ext4 rw 0 0\n/dev/sdb1 /boot/efi vfat rw 0 0\n");
    LogCapture log;
    EXPECT_FALSE(update_firmware_boot_order(Target(mp_)));
    EXPECT_FALSE(efibootmgr_ran());
    EXPECT_TRUE(log.contains("无法找到 EFI 分区", LogLevel::WARNING)) << log.dump();
}

TEST_F(FirmwareBootOrder, UnusableEntryNameIsRefusedBeforeEfibootmgr) {
    not_live();
    mount_table("/dev/sda1 " + mp_ + "/boot/efi vfat rw 0 0\n");
    // The name becomes one directory in \EFI\<name>\grubx64.efi. An empty name or ".." would name
    // no directory of its own, and a separator would add a level: a\b would give
    // \EFI\a\b\grubx64.efi.
    for (const std::string id : {"", "..", "a\\b", "EFI/x"}) {
        LogCapture log;
        EXPECT_FALSE(update_firmware_boot_order(Target(mp_), id)) << id;
        EXPECT_TRUE(log.contains("无效的 EFI 启动项名称: " + id, LogLevel::ERROR)) << log.dump();
    }
    EXPECT_FALSE(efibootmgr_ran());
}

TEST_F(FirmwareBootOrder, UnreadableMountTableIsAnUnexpectedFailure) {
    not_live();
    // The fixture writes no proc/mounts unless asked. Failing to read it is reported by an
    // exception, unlike a table without an ESP, which gives false and a warning.
    EXPECT_THROW(update_firmware_boot_order(Target(mp_)), std::exception);
    EXPECT_FALSE(efibootmgr_ran());
}

}  // namespace
