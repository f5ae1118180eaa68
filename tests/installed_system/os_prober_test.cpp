// Other systems stay in the target's GRUB menu: os-prober in the target
// (installed with the family's package tool when missing) and
// GRUB_DISABLE_OS_PROBER=false in /etc/default/grub, which the system's own
// later update-grub keeps reading.
#include "installed_system/os_prober.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "chroot_fixture.h"
#include "log_capture.h"
#include "row_name.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;
using grub_repair::testing::PrintTo;
using Words = std::vector<std::string>;

// The block expected at the end of a file that has no active assignment. It starts with a line
// feed, so a blank line separates it from the text before it. A file that was empty or missing has
// nothing to separate, which is why those cases expect ADDED.substr(1).
const std::string ADDED = "\n# 其他系统（Windows、其他 Linux）出现在 GRUB 菜单中\nGRUB_DISABLE_OS_PROBER=false\n";

struct SettingCase {
    const char* name;
    std::string before;
    // An empty optional differs from an optional holding the same text: it tells the caller that
    // there is nothing to write.
    std::optional<std::string> after;  // no value: left as it is
};

class OsProberSetting : public ::testing::TestWithParam<SettingCase> {};

// The second call feeds the first result back in. Without it, a version that appends its block on
// each run would still pass the first comparison.
TEST_P(OsProberSetting, TurnsTheProbeOn) {
    const SettingCase& c = GetParam();
    EXPECT_EQ(with_os_prober_enabled(c.before), c.after);
    // Once on, it stays as it is.
    if (c.after) {
        EXPECT_EQ(with_os_prober_enabled(*c.after), std::nullopt) << *c.after;
    }
}

const std::string DEBIAN_DEFAULT = "GRUB_DEFAULT=0\nGRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet\"\n";

// A changed line is rewritten whole, so export and the quotes around "true" disappear, while its
// neighbours keep their order. "GRUB_TIMEOUT=5" without a final line feed first gets one and then
// ADDED; otherwise the feed that opens ADDED would only end that line and the blank line would be
// lost.
INSTANTIATE_TEST_SUITE_P(
    Files, OsProberSetting,
    ::testing::Values(
        SettingCase{"DebianDefaultWithoutTheLine", DEBIAN_DEFAULT, DEBIAN_DEFAULT + ADDED},
        // Debian ships the line commented out: a comment is no setting.
        SettingCase{"CommentedOut", DEBIAN_DEFAULT + "#GRUB_DISABLE_OS_PROBER=false\n",
                    DEBIAN_DEFAULT + "#GRUB_DISABLE_OS_PROBER=false\n" + ADDED},
        SettingCase{"SetToTrue", "GRUB_TIMEOUT=5\nGRUB_DISABLE_OS_PROBER=true\nGRUB_X=1\n",
                    "GRUB_TIMEOUT=5\nGRUB_DISABLE_OS_PROBER=false\nGRUB_X=1\n"},
        SettingCase{"QuotedTrueWithExport", "export GRUB_DISABLE_OS_PROBER=\"true\"\n", "GRUB_DISABLE_OS_PROBER=false\n"},
        // The shell takes the last assignment: that one is changed.
        SettingCase{"TwoLinesLastWins", "GRUB_DISABLE_OS_PROBER=false\nGRUB_DISABLE_OS_PROBER=true\n",
                    "GRUB_DISABLE_OS_PROBER=false\nGRUB_DISABLE_OS_PROBER=false\n"},
        SettingCase{"AlreadyFalse", DEBIAN_DEFAULT + "GRUB_DISABLE_OS_PROBER=false\n", std::nullopt},
        SettingCase{"AlreadyFalseQuoted", "GRUB_DISABLE_OS_PROBER='false'\n", std::nullopt},
        SettingCase{"NoFinalLineFeed", "GRUB_TIMEOUT=5", "GRUB_TIMEOUT=5\n" + ADDED},
        SettingCase{"EmptyFile", "", ADDED.substr(1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OsProber, EnableWritesTheFileAndKeepsItsMode) {
    ChrootFixture target;
    // Mode 0600 gives no access to group or others, so a rewrite that falls back to a common
    // default such as 0644 shows up in the mode check below.
    target.write_file("/etc/default/grub", DEBIAN_DEFAULT, 0600);
    LogCapture log;
    ASSERT_TRUE(enable_os_prober(target.mounted())) << log.dump();
    EXPECT_EQ(target.read_file("/etc/default/grub"), DEBIAN_DEFAULT + ADDED);
    struct stat st {};
    ASSERT_EQ(::stat(target.host("/etc/default/grub").c_str(), &st), 0);
    // The mask 07777 drops the file type bits of st_mode and keeps the permission, set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A second repair finds it on and writes nothing.
    LogCapture again;
    // Finding the setting already on counts as success, so the result is true here as well; only
    // the log message tells the two outcomes apart.
    EXPECT_TRUE(enable_os_prober(target.mounted()));
    EXPECT_TRUE(again.contains("/etc/default/grub 已设置 GRUB_DISABLE_OS_PROBER=false", LogLevel::INFO)) << again.dump();
}

TEST(OsProber, EnableCreatesAMissingFile) {
    ChrootFixture target;
    // The whole directory goes, not just the file, so the call has to create the parent before it
    // can write the file.
    target.remove("/etc/default");
    LogCapture log;
    ASSERT_TRUE(enable_os_prober(target.mounted())) << log.dump();
    EXPECT_EQ(target.read_file("/etc/default/grub"), ADDED.substr(1));
}

// A link in the target that leads out of it is never written through.
TEST(OsProber, EnableStaysInsideTheTarget) {
    ChrootFixture target;
    testing::TempDir outside("outside");
    const std::string victim = outside.write("grub", "GRUB_TIMEOUT=1\n");
    target.mkdir("/etc/default");
    ASSERT_EQ(::symlink(victim.c_str(), target.host("/etc/default/grub").c_str()), 0);
    LogCapture log;
    // The result is ignored on purpose: the test accepts a refusal as well as a success, as long
    // as the file outside keeps its text.
    enable_os_prober(target.mounted());
    EXPECT_EQ(testing::read_file(victim), "GRUB_TIMEOUT=1\n");
}

struct InstallCase {
    const char* name;
    std::string distro;
    bool present;         // os-prober already there
    std::string manager;  // stand-in package tool; "" none
    int install_status;
    // Kept apart from install_status, so a tool can report success and still install nothing. In
    // that case ensure_os_prober must return false, which means it has to look for the program
    // afterwards and not rely on the exit status.
    bool creates;         // the installation leaves /usr/bin/os-prober
    std::vector<Words> commands;  // the package commands run, in order (ping left out)
    bool result;
};

class OsProberInstall : public ::testing::TestWithParam<InstallCase> {};

// Each case prepares a target with a working ping and perhaps a package tool, runs
// ensure_os_prober once, then compares the recorded calls with the expected commands, word by word
// and in order.
TEST_P(OsProberInstall, InstalledWithTheFamilysTool) {
    const InstallCase& c = GetParam();
    ChrootFixture target;
    target.add_stand_in("ping", 0, "1 packets transmitted, 1 received\n");
    if (c.present) target.add_tool("/usr/bin/os-prober");
    const std::string make = "mkdir -p /usr/bin; printf '#!/bin/sh\\nexit 0\\n' > /usr/bin/os-prober; chmod 755 /usr/bin/os-prober";
    if (!c.manager.empty()) target.add_stand_in(c.manager, c.install_status, "", c.install_status ? "E: no\n" : "",
                                                c.creates ? "case \"$*\" in *os-prober*) " + make + ";; esac" : "");
    LogCapture log;
    EXPECT_EQ(ensure_os_prober(target.mounted(), c.distro), c.result) << log.dump();
    std::vector<Words> ran;
    // The network check and os-prober itself are left out, so the comparison covers package
    // commands only.
    for (const auto& call : target.calls())
        if (call.tool != "ping" && call.tool != "os-prober") ran.push_back(call.words());
    EXPECT_EQ(ran, c.commands) << log.dump();
    // A false result alone would leave the user without an explanation, so at least one line at
    // warning or error level must go with it.
    if (!c.result) {
        bool warned = false;
        for (const auto& line : log.lines()) warned = warned || line.level == LogLevel::WARNING || line.level == LogLevel::ERROR;
        EXPECT_TRUE(warned) << "a plain reason: " << log.dump();
    }
}

// Debian and Arch expect two commands, the package index refresh before the installation; Fedora
// and Gentoo expect the installation alone.
INSTANTIATE_TEST_SUITE_P(
    Families, OsProberInstall,
    ::testing::Values(
        InstallCase{"AlreadyThere", "debian", true, "apt-get", 0, false, {}, true},
        InstallCase{"Debian", "debian", false, "apt-get", 0, true,
                    {{"apt-get", "update"}, {"apt-get", "install", "-y", "os-prober"}}, true},
        InstallCase{"Fedora", "fedora", false, "dnf", 0, true, {{"dnf", "install", "-y", "os-prober"}}, true},
        InstallCase{"Arch", "arch", false, "pacman", 0, true,
                    {{"pacman", "-Sy"}, {"pacman", "-S", "--noconfirm", "os-prober"}}, true},
        InstallCase{"Gentoo", "gentoo", false, "emerge", 0, true, {{"emerge", "sys-boot/os-prober"}}, true},
        InstallCase{"PackageMissing", "fedora", false, "dnf", 1, false, {{"dnf", "install", "-y", "os-prober"}}, false},
        InstallCase{"ReportsSuccessLeavesNothing", "fedora", false, "dnf", 0, false,
                    {{"dnf", "install", "-y", "os-prober"}}, false},
        // No package tool known: nothing runs.
        InstallCase{"UnknownDistribution", "nixos", false, "", 0, false, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OsProber, NoNetworkNoInstallation) {
    ChrootFixture target;
    // Exit status 1 from ping stands for a missing network.
    target.add_stand_in("ping", 1, "", "Network is unreachable\n");
    target.add_stand_in("apt-get");
    LogCapture log;
    EXPECT_FALSE(ensure_os_prober(target.mounted(), "debian"));
    // No call at all is allowed, so even "apt-get update" must wait until the network check has
    // passed.
    EXPECT_TRUE(target.calls_of("apt-get").empty());
}

}  // namespace
}  // namespace grub_repair
