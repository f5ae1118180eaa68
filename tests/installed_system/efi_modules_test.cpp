// UEFI module provisioning against the chroot fixture: present modules cost
// nothing, missing ones are installed per family with the live DNS settings
// in place, and the module directory of the machine's own EFI target decides.
#include "installed_system/efi_modules.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>

#include "chroot_fixture.h"
#include "log_capture.h"
#include "installed_system/resolv_conf.h"
#include "platform/system_root.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;
using grub_repair::testing::logged_commands;
using grub_repair::testing::TempDir;
using Words = std::vector<std::string>;

namespace {

// The trailing comments differ as well as the addresses, so a test can tell from the content
// whether the target has the live system's file or its own.
const std::string LIVE_DNS = "nameserver 192.0.2.53 # live-dns\n";
const std::string OWN_DNS = "nameserver 10.0.0.1 # own\n";
// Fixed parameters let most tests run alike on any processor; a single test leaves them out and
// has them worked out from the machine.
const EfiParameters X64 = {"x86_64-efi", "grubx64.efi", "bootx64.efi"};
const EfiParameters ARM64 = {"arm64-efi", "grubaa64.efi", "bootaa64.efi"};
// Round brackets matter here: they give 60 equal signs, while braces would be read as a list of
// two characters.
const std::string SEPARATOR(60, '=');

// The file whose presence decides whether the modules of a target count as installed.
std::string modinfo(const std::string& efi_target) { return "/usr/lib/grub/" + efi_target + "/modinfo.sh"; }

// Shell code that makes a module directory appear.
std::string creates_modules(const std::string& efi_target) {
    return "mkdir -p /usr/lib/grub/" + efi_target + " && echo 'grub_target_cpu=x' > " + modinfo(efi_target);
}

class EfiModulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        live.write("etc/resolv.conf", LIVE_DNS);
        set_system_root(live.path());
        target.write_file("/etc/resolv.conf", OWN_DNS);
        target.add_all_stand_ins();
    }
    // Some tests leave the live DNS file in the target, so it is put back while the tree still
    // exists. The system root holds beyond the single test; left alone, it would point the next
    // test at a directory that has been removed.
    void TearDown() override {
        restore_target_resolv_conf(target.mounted());
        set_system_root("/");
    }
    // The recorded calls as plain word lists, in the order they ran, without the sudo and chroot
    // prefix.
    std::vector<Words> call_words() const {
        std::vector<Words> all;
        for (const auto& c : target.calls()) all.push_back(c.words());
        return all;
    }
    // The directory as the host sees it, because the messages under test print the path with the
    // mount point in front.
    std::string module_dir(const std::string& efi_target) const {
        return target.root() + "/usr/lib/grub/" + efi_target;
    }
    Words banner() const { return {SEPARATOR, "检查 UEFI GRUB 模块", SEPARATOR}; }

    ChrootFixture target;
    TempDir live{"grub-repair-live"};
    // Created before SetUp runs, so lines written by the set-up are captured too. The test that
    // expects an empty log relies on there being none.
    LogCapture log;
};

// Without UEFI there is nothing to provide: the call succeeds before even the banner is logged,
// and no command runs.
TEST_F(EfiModulesTest, NotUefiReturnsAtOnce) {
    OpResult r = check_and_install_efi_modules(target.mounted(), "debian", false, X64);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_TRUE(target.calls().empty());
}

TEST_F(EfiModulesTest, PresentModulesCostNothing) {
    target.write_file(modinfo("x86_64-efi"), "grub_target_cpu=x86_64\n");
    OpResult r = check_and_install_efi_modules(target.mounted(), "debian", true, X64);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(log.messages(LogLevel::STEP), banner());
    EXPECT_EQ(log.messages(LogLevel::SUCCESS), (Words{"✓ UEFI GRUB 模块已存在: " + module_dir("x86_64-efi")}));
    // Neither a package command nor a DNS copy may happen when the modules are there, so a machine
    // without network passes this stage.
    EXPECT_TRUE(target.calls().empty());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), OWN_DNS);
}

// A module file alone does not prove a complete installation; modinfo.sh is what is looked for.
// The type "unknown" has no packages, so the call ends right after the warning without installing.
TEST_F(EfiModulesTest, DirectoryWithoutModinfoCountsAsMissing) {
    target.write_file("/usr/lib/grub/x86_64-efi/normal.mod", "");
    OpResult r = check_and_install_efi_modules(target.mounted(), "unknown", true, X64);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(log.contains("UEFI GRUB 模块不存在: " + module_dir("x86_64-efi"), LogLevel::WARNING));
}

// ---- installation per family ---------------------------------------------

struct FamilyCase {
    // The commands exclude the sudo and chroot prefix. Each description is paired with the
    // time-out its command must be given, in the same order as the commands.
    const char* type;
    std::vector<Words> commands;  // words after the prefix, in order
    std::vector<std::pair<std::string, int>> descriptions;
    const char* packages_line;
};

// Takes WithParamInterface and not TestWithParam, since EfiModulesTest already derives from
// GoogleTest's Test and a second such base would be ambiguous.
class EfiModulesFamily : public EfiModulesTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(EfiModulesFamily, InstallsTheFamilysPackagesWithLiveDns) {
    const auto& c = GetParam();
    // The last command is the installation in each row, and its first word is the package manager.
    const std::string manager = c.commands.back()[0];
    // The installation records which DNS settings it saw and leaves the modules.
    target.add_stand_in(manager, 0, "", "",
                        "case \"$1\" in install|-Sy) cp /etc/resolv.conf /seen-resolv.conf; " +
                            creates_modules("x86_64-efi") + ";; esac");
    OpResult r = check_and_install_efi_modules(target.mounted(), c.type, true, X64);
    ASSERT_TRUE(r.ok) << r.error << "\n" << log.dump();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(call_words(), c.commands);
    auto cmds = logged_commands(log);
    // Checked before the loop because it indexes both lists; a missing or extra command stops the
    // test here.
    ASSERT_EQ(cmds.size(), c.descriptions.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_EQ(cmds[i].description, c.descriptions[i].first);
        EXPECT_EQ(cmds[i].timeout, c.descriptions[i].second);
    }
    EXPECT_TRUE(log.contains("UEFI GRUB 模块不存在: " + module_dir("x86_64-efi"), LogLevel::WARNING));
    EXPECT_TRUE(log.contains("尝试安装 UEFI GRUB 模块包...", LogLevel::INFO));
    EXPECT_TRUE(log.contains(std::string("将安装以下 EFI 包: ") + c.packages_line, LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("已复制 DNS 配置到 chroot 环境", LogLevel::INFO));
    EXPECT_TRUE(log.contains("✓ UEFI GRUB 模块安装成功", LogLevel::SUCCESS));
    // This is what the package manager saw while it ran, which a look at resolv.conf afterwards
    // could not prove.
    EXPECT_EQ(target.read_file("/seen-resolv.conf"), LIVE_DNS);
    // The check leaves the live settings in place; the target's own file comes back only through
    // this separate call.
    restore_target_resolv_conf(target.mounted());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), OWN_DNS);
}

const std::vector<std::pair<std::string, int>> ONE_INSTALL = {{"安装 UEFI GRUB 包", 300}};
const Words RH = {"yum", "install", "-y", "grub2-efi-x64", "grub2-efi-x64-modules", "shim-x64"};
const char* RH_LINE = "grub2-efi-x64, grub2-efi-x64-modules, shim-x64";
// The refresh is a command of its own here, with the shorter time-out of 120 against 300. The
// second entry is used again below as the installation without signed GRUB.
const std::vector<Words> DEB = {{"apt-get", "update"}, {"apt-get", "install", "-y", "grub-efi-amd64", "shim-signed"}};
const std::vector<std::pair<std::string, int>> DEB_DESCRIPTIONS = {{"更新包列表", 120}, {"安装 UEFI GRUB 包", 300}};
// Refreshes the lists and installs in one command, so this family has a single call and a single
// description.
const Words ARCH = {"pacman", "-Sy", "--noconfirm", "grub", "efibootmgr"};

// The five Red Hat types share one row and use yum, fedora included.
INSTANTIATE_TEST_SUITE_P(
    Types, EfiModulesFamily,
    ::testing::Values(FamilyCase{"centos", {RH}, ONE_INSTALL, RH_LINE}, FamilyCase{"rhel", {RH}, ONE_INSTALL, RH_LINE},
                      FamilyCase{"fedora", {RH}, ONE_INSTALL, RH_LINE}, FamilyCase{"rocky", {RH}, ONE_INSTALL, RH_LINE},
                      FamilyCase{"almalinux", {RH}, ONE_INSTALL, RH_LINE},
                      FamilyCase{"debian", DEB, DEB_DESCRIPTIONS, "grub-efi-amd64, shim-signed"},
                      FamilyCase{"ubuntu", DEB, DEB_DESCRIPTIONS, "grub-efi-amd64, shim-signed"},
                      FamilyCase{"arch", {ARCH}, ONE_INSTALL, "grub, efibootmgr"},
                      FamilyCase{"manjaro", {ARCH}, ONE_INSTALL, "grub, efibootmgr"}),
    [](const auto& info) { return std::string(info.param.type); });

// A signed chain: Secure Boot enforced by the live firmware, or shim already
// in the target, makes the Debian family install the signed GRUB as well.
struct SecureBootPackagesCase {
    const char* name;
    const char* type;
    // Three states: 1 and 0 write the variable with that value, and -1 writes none, as on a
    // machine whose firmware offers no such variable.
    int secure_boot;              // value of the live SecureBoot variable; -1: no variable
    const char* shim_in_target;   // file below /usr/lib/shim, or ""
    EfiParameters params;
    Words install;                // the installation command's words
    const char* reason;           // INFO line before the package line, or ""
};

// GoogleTest finds this function by the argument's type and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const SecureBootPackagesCase& c, std::ostream* os) { *os << c.name; }

class EfiModulesSecureBoot : public EfiModulesTest, public ::testing::WithParamInterface<SecureBootPackagesCase> {};

// Looks at the installation command and at the line that explains it. The signed package may be
// added, with a reason, only for the Debian family.
TEST_P(EfiModulesSecureBoot, SignedGrubJoinsTheDebianRow) {
    const auto& c = GetParam();
    if (c.secure_boot >= 0) {
        // Files in efivarfs begin with four bytes of attributes, and the value follows as the
        // fifth. The length is passed on explicitly because the zero bytes would otherwise end the
        // string after its first character.
        const char value[5] = {6, 0, 0, 0, static_cast<char>(c.secure_boot)};
        live.write("sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c", std::string(value, 5));
    }
    if (*c.shim_in_target) target.write_file(std::string("/usr/lib/shim/") + c.shim_in_target, "shim");
    target.add_stand_in(c.install[0], 0, "", "", creates_modules(c.params.target));
    OpResult r = check_and_install_efi_modules(target.mounted(), c.type, true, c.params);
    ASSERT_TRUE(r.ok) << log.dump();
    ASSERT_FALSE(call_words().empty());
    // Only the last call is compared, since the Debian family runs its refresh first.
    EXPECT_EQ(call_words().back(), c.install);
    // The first three words are manager, verb and option, such as "apt-get install -y" or "pacman
    // -Sy --noconfirm"; the rest are packages. Joined with commas they must equal the logged line,
    // so the message and the command cannot drift apart.
    Words packages(c.install.begin() + 3, c.install.end());
    std::string line = "将安装以下 EFI 包: ";
    for (size_t i = 0; i < packages.size(); ++i) line += (i ? ", " : "") + packages[i];
    EXPECT_TRUE(log.contains(line, LogLevel::INFO)) << log.dump();
    bool reason_logged = false;
    for (const auto& m : log.messages(LogLevel::INFO)) reason_logged |= m.find("需要签名的 GRUB") != std::string::npos;
    // Works both ways: a case without a reason must not log the phrase at all, which the exact
    // comparison below would not notice.
    EXPECT_EQ(reason_logged, *c.reason != 0) << log.dump();
    if (*c.reason) EXPECT_TRUE(log.contains(c.reason, LogLevel::INFO)) << log.dump();
}

// The signed package is added to the usual two and replaces neither of them.
const Words DEB_SIGNED = {"apt-get", "install", "-y", "grub-efi-amd64", "shim-signed", "grub-efi-amd64-signed"};

// Enforced Secure Boot or a shim in the target is each enough alone. ShimAlreadyInTheTarget has
// Secure Boot off and still wants the signed package, while a shim for another processor counts
// for nothing. On arm64 only the signed package's name changes: grub-efi-arm64-signed joins the
// same grub-efi-amd64 and shim-signed. The Red Hat and Arch rows stay as they are, and log no
// reason, even with Secure Boot on.
INSTANTIATE_TEST_SUITE_P(
    Chains, EfiModulesSecureBoot,
    ::testing::Values(
        SecureBootPackagesCase{"LiveSecureBootOn", "debian", 1, "", X64, DEB_SIGNED,
                               "Secure Boot 已启用，需要签名的 GRUB: grub-efi-amd64-signed"},
        SecureBootPackagesCase{"ShimAlreadyInTheTarget", "ubuntu", 0, "shimx64.efi.signed", X64, DEB_SIGNED,
                               "目标系统已装 shim，需要签名的 GRUB: grub-efi-amd64-signed"},
        SecureBootPackagesCase{"UnsignedShimCountsToo", "debian", -1, "shimx64.efi", X64, DEB_SIGNED,
                               "目标系统已装 shim，需要签名的 GRUB: grub-efi-amd64-signed"},
        SecureBootPackagesCase{"SecureBootOff", "debian", 0, "", X64, DEB[1], ""},
        SecureBootPackagesCase{"ShimOfAnotherArchitecture", "debian", -1, "shimaa64.efi.signed", X64, DEB[1], ""},
        SecureBootPackagesCase{"Arm64SignedGrub", "debian", 1, "", ARM64,
                               {"apt-get", "install", "-y", "grub-efi-amd64", "shim-signed", "grub-efi-arm64-signed"},
                               "Secure Boot 已启用，需要签名的 GRUB: grub-efi-arm64-signed"},
        SecureBootPackagesCase{"RedHatRowIsSignedAlready", "fedora", 1, "shimx64.efi", X64, RH, ""},
        SecureBootPackagesCase{"ArchHasNoSignedChain", "arch", 1, "", X64, ARCH, ""}),
    [](const auto& info) { return std::string(info.param.name); });

class EfiModulesNoRow : public EfiModulesTest, public ::testing::WithParamInterface<const char*> {};

// For these types no package names are known, so the call must give up before it touches anything:
// no command is recorded and the target keeps its own DNS file. The error names the type.
TEST_P(EfiModulesNoRow, NothingRunsAndNothingIsCopied) {
    const std::string type = GetParam();
    OpResult r = check_and_install_efi_modules(target.mounted(), type, true, X64);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "无法确定 " + type + " 的 EFI 包名");
    EXPECT_TRUE(log.contains("未知的发行版 '" + type + "'，无法自动安装 EFI 模块", LogLevel::WARNING));
    EXPECT_TRUE(target.calls().empty());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), OWN_DNS);
}

INSTANTIATE_TEST_SUITE_P(Types, EfiModulesNoRow, ::testing::Values("opensuse", "void", "gentoo", "nixos", "unknown"));

// ---- outcomes ------------------------------------------------------------

TEST_F(EfiModulesTest, FailedRefreshDoesNotStopTheDebianFamily) {
    // The refresh fails with status 100, and any other call goes on to create the modules. Older
    // package lists may still be good enough, so the installation is tried all the same and its
    // result decides.
    target.add_stand_in("apt-get", 0, "", "",
                        "[ \"$1\" = update ] && { echo 'Temporary failure resolving' >&2; exit 100; }\n" +
                            creates_modules("x86_64-efi"));
    OpResult r = check_and_install_efi_modules(target.mounted(), "ubuntu", true, X64);
    EXPECT_TRUE(r.ok) << log.dump();
    EXPECT_EQ(call_words(), DEB);
    EXPECT_TRUE(log.contains("✓ UEFI GRUB 模块安装成功", LogLevel::SUCCESS));
}

TEST_F(EfiModulesTest, FailedInstallationCarriesItsStandardError) {
    target.add_stand_in("yum", 1, "", "Error: Unable to find a match: shim-x64\n");
    OpResult r = check_and_install_efi_modules(target.mounted(), "centos", true, X64);
    EXPECT_FALSE(r.ok);
    // The tool's standard error is appended as it came, with its final line break, so the caller
    // can show the real cause.
    EXPECT_EQ(r.error, "无法安装 UEFI GRUB 包: Error: Unable to find a match: shim-x64\n");
    EXPECT_TRUE(log.contains("UEFI GRUB 包安装失败", LogLevel::ERROR));
    // After a failed command the modules are not looked for a second time, so only the one error
    // is reported.
    EXPECT_FALSE(log.contains("UEFI GRUB 模块安装后仍不存在"));
}

TEST_F(EfiModulesTest, InstallationWithoutModulesFails) {
    OpResult r = check_and_install_efi_modules(target.mounted(), "arch", true, X64);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "UEFI 模块安装失败");
    EXPECT_TRUE(log.contains("UEFI GRUB 模块安装后仍不存在", LogLevel::ERROR));
    EXPECT_EQ(call_words(), (std::vector<Words>{ARCH}));
}

TEST_F(EfiModulesTest, LiveDnsIsCopiedEvenWithNetworkAndWithoutAnyTest) {
    target.add_stand_in("apt-get", 0, "", "", creates_modules("x86_64-efi"));
    ASSERT_TRUE(check_and_install_efi_modules(target.mounted(), "debian", true, X64).ok) << log.dump();
    // No connection test comes before the copy: live DNS goes in whether or not the target's own
    // settings would have worked. It is still there after the call, and TearDown puts the old file
    // back.
    EXPECT_TRUE(target.calls_of("ping").empty());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), LIVE_DNS);
}

// With no live file to copy, the target keeps its own settings and the installation goes ahead
// with them.
TEST_F(EfiModulesTest, MissingLiveDnsIsNoCopyAndNoFailure) {
    std::filesystem::remove(live.path() + "/etc/resolv.conf");
    target.add_stand_in("apt-get", 0, "", "", creates_modules("x86_64-efi"));
    EXPECT_TRUE(check_and_install_efi_modules(target.mounted(), "debian", true, X64).ok);
    EXPECT_FALSE(log.contains("已复制 DNS 配置到 chroot 环境"));
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), OWN_DNS);
}

TEST_F(EfiModulesTest, FailedDnsCopyIsOnlyADebugLine) {
    // A directory where the file should be: the copy fails, the stage goes on.
    target.remove("/etc/resolv.conf");
    target.mkdir("/etc/resolv.conf");
    target.add_stand_in("pacman", 0, "", "", creates_modules("x86_64-efi"));
    OpResult r = check_and_install_efi_modules(target.mounted(), "manjaro", true, X64);
    EXPECT_TRUE(r.ok) << log.dump();
    bool debug_line = false;
    for (const auto& m : log.messages(LogLevel::DEBUG)) debug_line |= m.rfind("复制 DNS 配置失败: ", 0) == 0;
    EXPECT_TRUE(debug_line) << log.dump();
    // A failed copy must not show up as a warning, so the count has to be exactly one.
    EXPECT_TRUE(log.messages(LogLevel::WARNING).size() == 1u) << "only the missing-modules warning";
}

// An arm64 machine: the same package names, but only arm64-efi modules count.
struct Arm64Case {
    // Which target's modules the installation leaves behind, and whether that satisfies an arm64
    // machine.
    const char* name;
    const char* installed_target;
    bool ok;
};

class EfiModulesArm64 : public EfiModulesTest, public ::testing::WithParamInterface<Arm64Case> {};

// The command succeeds in both cases, so the outcome rests on the second search alone. Modules in
// x86_64-efi leave arm64-efi missing, and the call fails with the same error as if nothing had
// been installed.
TEST_P(EfiModulesArm64, OnlyTheMachinesTargetCounts) {
    const auto& c = GetParam();
    target.add_stand_in("apt-get", 0, "", "", creates_modules(c.installed_target));
    OpResult r = check_and_install_efi_modules(target.mounted(), "debian", true, ARM64);
    EXPECT_EQ(r.ok, c.ok) << log.dump();
    EXPECT_EQ(r.error, c.ok ? "" : "UEFI 模块安装失败");
    EXPECT_EQ(call_words(), DEB);
    EXPECT_TRUE(log.contains("UEFI GRUB 模块不存在: " + module_dir("arm64-efi"), LogLevel::WARNING));
}

INSTANTIATE_TEST_SUITE_P(Installed, EfiModulesArm64,
                         ::testing::Values(Arm64Case{"X64ModulesOnly", "x86_64-efi", false},
                                           Arm64Case{"Arm64Modules", "arm64-efi", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Leaves out the parameters, so they are worked out from the processor and the firmware's word
// size. On x86_64 a size of 64 leads to x86_64-efi and 32 to i386-efi, whatever the processor
// itself could run.
TEST_F(EfiModulesTest, UsesTheRunningMachinesEfiTarget) {
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    if (std::string(names.machine) != "x86_64") GTEST_SKIP() << "expects an x86_64 machine, this is " << names.machine;
    live.write("sys/firmware/efi/fw_platform_size", "64\n");
    target.write_file(modinfo("x86_64-efi"), "");
    OpResult r = check_and_install_efi_modules(target.mounted(), "debian", true);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(log.contains("✓ UEFI GRUB 模块已存在: " + module_dir("x86_64-efi"), LogLevel::SUCCESS)) << log.dump();
    // The banner comes before the probes' own lines.
    ASSERT_FALSE(log.lines().empty());
    // Index 1, because the separator line is the first of the banner's three lines.
    EXPECT_EQ(log.lines()[1].message, "检查 UEFI GRUB 模块");
    // 32-bit firmware on the same processor wants i386-efi.
    log.clear();
    live.write("sys/firmware/efi/fw_platform_size", "32\n");
    // The type has no packages, so the call stops after the warning that names the directory it
    // looked for.
    r = check_and_install_efi_modules(target.mounted(), "unknown", true);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(log.contains("UEFI GRUB 模块不存在: " + module_dir("i386-efi"), LogLevel::WARNING)) << log.dump();
}

TEST_F(EfiModulesTest, ModuleLinkOutsideTheTargetDoesNotCount) {
    // The live system's file never stands in for the target's.
    std::filesystem::create_directories(target.host("/usr/lib/grub"));
    // Seen from the target, this absolute link leads to its own /etc, where the next line puts a
    // modinfo.sh. The host's /etc plays no part.
    std::filesystem::create_symlink("/etc", target.host("/usr/lib/grub/x86_64-efi"));
    target.write_file("/etc/modinfo.sh", "");
    EXPECT_TRUE(check_and_install_efi_modules(target.mounted(), "debian", true, X64).ok) << "link inside the target counts";
    log.clear();
    target.remove("/etc/modinfo.sh");
    TempDir host_side;
    host_side.write("modinfo.sh", "");
    target.remove("/usr/lib/grub/x86_64-efi");
    // The linked directory does hold a modinfo.sh, but only on the host; within the target that
    // path leads nowhere. The modules therefore count as missing, and opensuse, which has no
    // packages, turns this into a failure without an installation.
    std::filesystem::create_symlink(host_side.path(), target.host("/usr/lib/grub/x86_64-efi"));
    EXPECT_FALSE(check_and_install_efi_modules(target.mounted(), "opensuse", true, X64).ok);
}

}  // namespace
