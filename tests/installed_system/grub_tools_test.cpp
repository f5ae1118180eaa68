// GRUB tool discovery, automatic installation and the chroot check, run
// against the small chroot fixture: every command goes through the real
// sudo and chroot to recording stand-ins.
#include "installed_system/grub_tools.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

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

const std::string LIVE_DNS = "nameserver 192.0.2.53 # live-dns\n";
// The parentheses matter: they pick the constructor taking a count and a character, giving 60
// equals signs. Braces would build a string of two characters instead.
const std::string SEPARATOR(60, '=');

// Shell code for a package manager stand-in that "installs" tools.
std::string creates(const Words& paths) {
    // Each path gets its directory, a script that exits 0 and the execute bits. The doubled
    // backslashes leave \n in the shell text, where printf turns it into line ends. Paths are
    // pasted in unquoted, so they must be plain, without blanks or shell characters.
    std::string code;
    for (const auto& p : paths)
        code += "mkdir -p \"$(dirname " + p + ")\"; printf '#!/bin/sh\\nexit 0\\n' > " + p + "; chmod 755 " + p + "\n";
    return code;
}

class GrubToolsTest : public ::testing::Test {
protected:
    // The live root has to be redirected before a check runs, or the DNS copy would read the real
    // machine's resolv.conf. Ping succeeds by default, so only the tests about the network have to
    // replace it.
    void SetUp() override {
        live.write("etc/resolv.conf", LIVE_DNS);
        set_system_root(live.path());
        target.add_stand_in("ping", 0, "1 packets transmitted, 1 received\n");
    }
    // GoogleTest runs this after a failed ASSERT too. The system root is set outside this object,
    // so it must go back to / or later tests would look in this test's directory. A test may
    // already have restored resolv.conf itself, so a second restore has to be harmless.
    void TearDown() override {
        restore_target_resolv_conf(target.mounted());
        set_system_root("/");
    }

    // The tool paths stored in the target; no value while none is stored.
    std::optional<std::string> install_cmd() const { return stored(target.mounted().grub_tools().install); }
    std::optional<std::string> mkconfig_cmd() const { return stored(target.mounted().grub_tools().mkconfig); }
    // An empty path stands for nothing stored; turning it into no value lets a failed comparison
    // tell it from a real path.
    static std::optional<std::string> stored(const std::string& path) {
        return path.empty() ? std::nullopt : std::optional<std::string>(path);
    }

    std::vector<Words> call_words() const {
        std::vector<Words> all;
        for (const auto& c : target.calls()) all.push_back(c.words());
        return all;
    }
    // The manual-installation block as check_chroot_environment logs it.
    Words manual_block(const std::string& pkg_line) const {
        // Eight lines, the two separators included. Only the package line varies with the
        // distribution type; the chroot line carries this fixture's own root directory.
        return {SEPARATOR, "无法自动安装 GRUB 包", "", "请手动安装 GRUB 包：", "   chroot " + target.root(),
                "   " + pkg_line, "   exit", SEPARATOR};
    }
    // std::search wants the whole block as one unbroken run, in order. A missing or reordered line
    // makes it fail, and so does another error logged in between; errors before or after the block
    // do not matter.
    bool logged_block(const std::string& pkg_line) const {
        Words errors = log.messages(LogLevel::ERROR);
        Words block = manual_block(pkg_line);
        return std::search(errors.begin(), errors.end(), block.begin(), block.end()) != errors.end();
    }
    // A check that fails must leave the stored paths alone. The /earlier paths come from
    // set_earlier_state, which has to run before the check for this comparison to mean anything.
    void expect_state_untouched() const {
        EXPECT_EQ(install_cmd(), std::optional<std::string>("/earlier/grub-install"));
        EXPECT_EQ(mkconfig_cmd(), std::optional<std::string>("/earlier/grub-mkconfig"));
    }
    void set_earlier_state() const {
        target.mounted().set_grub_tools({"/earlier/grub-install", "/earlier/grub-mkconfig"});
    }

    ChrootFixture target;
    TempDir live{"grub-repair-live"};
    LogCapture log;
};

// ---- discovery ---------------------------------------------------------

struct DiscoveryCase {
    // placed lists the tools put into the target; install and mkconfig are the expected finds,
    // with no value where the search must come back empty.
    const char* name;
    Words placed;
    std::optional<std::string> install;
    std::optional<std::string> mkconfig;
};

// WithParamInterface is added instead of TestWithParam because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class GrubToolDiscovery : public GrubToolsTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(GrubToolDiscovery, FindsToolsByNameBeforeDirectory) {
    for (const auto& p : GetParam().placed) target.add_tool(p);
    auto [install, mkconfig] = get_grub_cmd_path(target.mounted());
    EXPECT_EQ(install, GetParam().install);
    EXPECT_EQ(mkconfig, GetParam().mkconfig);
    // Discovery must work by looking at files alone; running a candidate would leave a recorded
    // call.
    EXPECT_TRUE(target.calls().empty());
}

// The name is tried before the directory: /bin/grub2-install beats /usr/sbin/grub-install, as
// grub2-install is looked for in every searched directory before grub-install is tried at all.
// Within one name the directories have an order, with /sbin before /usr/bin and /usr/bin before
// /bin. The two tools are searched separately, so one can be grub2- and the other grub-, or one
// can be missing.
INSTANTIATE_TEST_SUITE_P(
    Places, GrubToolDiscovery,
    ::testing::Values(
        DiscoveryCase{"Grub2InstallAndGrubMkconfig", {"/usr/sbin/grub2-install", "/usr/bin/grub-mkconfig"},
                      "/usr/sbin/grub2-install", "/usr/bin/grub-mkconfig"},
        DiscoveryCase{"Grub2InBinBeatsGrubInUsrSbin",
                      {"/usr/sbin/grub-install", "/bin/grub2-install", "/usr/sbin/grub-mkconfig"},
                      "/bin/grub2-install", "/usr/sbin/grub-mkconfig"},
        DiscoveryCase{"DirectoryOrderWithinOneName",
                      {"/usr/bin/grub-install", "/sbin/grub-install", "/bin/grub2-mkconfig", "/usr/bin/grub2-mkconfig"},
                      "/sbin/grub-install", "/usr/bin/grub2-mkconfig"},
        DiscoveryCase{"ConfigurationToolMissing", {"/usr/sbin/grub-install"}, "/usr/sbin/grub-install", std::nullopt},
        DiscoveryCase{"OutsideTheSearchedDirectories", {"/usr/local/sbin/grub-install", "/opt/grub2-mkconfig"},
                      std::nullopt, std::nullopt},
        DiscoveryCase{"Nothing", {}, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GrubToolsTest, ToolLinksResolveInsideTheTarget) {
    // An absolute link means the target's file, not the live system's: the
    // live /etc/passwd exists, the target's does not.
    ASSERT_TRUE(std::filesystem::exists("/etc/passwd"));
    // The link sits in the target, but its text is absolute. Followed from outside the chroot it
    // would reach the live file and count as a found tool.
    std::filesystem::create_symlink("/etc/passwd", target.host("/usr/sbin/grub2-install"));
    // The opposite case: the link's goal is placed in the target, so the link counts. The path
    // reported is the link's own, not the file it leads to.
    target.add_tool("/usr/lib/grub/grub-mkconfig-real");
    std::filesystem::create_symlink("/usr/lib/grub/grub-mkconfig-real", target.host("/usr/sbin/grub-mkconfig"));
    auto [install, mkconfig] = get_grub_cmd_path(target.mounted());
    EXPECT_EQ(install, std::nullopt);
    EXPECT_EQ(mkconfig, std::optional<std::string>("/usr/sbin/grub-mkconfig"));
}

// ---- the check with tools present ---------------------------------------

TEST_F(GrubToolsTest, BothToolsPresentReportsAndStoresPaths) {
    // The blanks in front and the empty line behind are there to be trimmed; the version line
    // expected in the log has neither.
    target.add_tool("/usr/sbin/grub-install", 0, "  grub-install (GRUB) 2.06-13\n\n");
    target.add_tool("/usr/sbin/grub-mkconfig");
    target.add_tool("/usr/bin/mokutil");
    target.add_stand_in("apt-get");
    OpResult r = check_chroot_environment(target.mounted(), "debian");
    ASSERT_TRUE(r.ok) << log.dump();
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(install_cmd(), std::optional<std::string>("/usr/sbin/grub-install"));
    EXPECT_EQ(mkconfig_cmd(), std::optional<std::string>("/usr/sbin/grub-mkconfig"));

    Words steps = log.messages(LogLevel::STEP);
    EXPECT_EQ(steps, (Words{SEPARATOR, "检查 chroot 环境", "详情: 挂载点: " + target.root(), SEPARATOR}));
    EXPECT_TRUE(log.contains("  ✓ 找到 grub-install: /usr/sbin/grub-install", LogLevel::INFO));
    EXPECT_TRUE(log.contains("  ✓ 找到 grub-mkconfig: /usr/sbin/grub-mkconfig", LogLevel::INFO));
    EXPECT_TRUE(log.contains("grub-install 版本: grub-install (GRUB) 2.06-13", LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("EFI 分区未挂载（可能是 BIOS 模式）", LogLevel::INFO));
    EXPECT_TRUE(log.contains("  ✓ 找到 Secure Boot 工具: mokutil", LogLevel::INFO));
    EXPECT_FALSE(log.contains("  ✓ 找到 Secure Boot 工具: sbsign"));
    EXPECT_FALSE(log.contains("未找到 GRUB 命令，尝试自动安装..."));

    EXPECT_EQ(call_words(), (std::vector<Words>{{"grub-install", "--version"},
                                                {"which", "mokutil"},
                                                {"which", "sbsign"},
                                                {"which", "sbverify"}}));
    auto cmds = logged_commands(log);
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].line, "sudo chroot " + target.root() + " /usr/sbin/grub-install --version");
    EXPECT_EQ(cmds[0].description, "检查 grub-install 版本");
    EXPECT_EQ(cmds[0].timeout, 10);
    const char* sb[] = {"mokutil", "sbsign", "sbverify"};
    for (int i = 0; i < 3; ++i) {
        // Entry 0 is the version command, so the look for tool i is at i + 1.
        EXPECT_EQ(cmds[i + 1].line, "sudo chroot " + target.root() + " which " + sb[i]);
        EXPECT_EQ(cmds[i + 1].description, std::string("检查 Secure Boot 工具 ") + sb[i]);
        EXPECT_EQ(cmds[i + 1].timeout, 5);
    }
}

// A Secure Boot tool the target lacks is no fault: its failed look is a
// probe (the command line counts it instead of showing a red line), while
// a tool that is there is still said.
TEST_F(GrubToolsTest, MissingSecureBootToolsAreProbesNotErrors) {
    target.add_tool("/usr/sbin/grub-install", 0, "grub-install (GRUB) 2.06-13\n");
    target.add_tool("/usr/sbin/grub-mkconfig");
    target.add_tool("/usr/bin/mokutil");
    std::vector<std::pair<std::string, LogMark>> failures;
    // The callback is needed for the mark, which tells a failed probe from a real error. Finding
    // the prefix at position 0 keeps only the lines that report a failed command, so the expected
    // list also shows that mokutil, which is present, did not fail.
    set_marked_log_callback([&failures](const std::string& message, LogLevel level, LogMark mark) {
        if (level == LogLevel::ERROR && message.rfind("✗ ", 0) == 0) failures.emplace_back(message, mark);
    });
    const OpResult r = check_chroot_environment(target.mounted(), "debian");
    // The lambda refers to the local vector failures, so it must be gone before the function
    // returns and TearDown runs; a later log line would write into a destroyed object.
    set_log_callback(nullptr);
    EXPECT_TRUE(r.ok);
    const std::vector<std::pair<std::string, LogMark>> expected = {
        {"✗ 命令失败: 检查 Secure Boot 工具 sbsign", LogMark::ProbeFailed},
        {"✗ 命令失败: 检查 Secure Boot 工具 sbverify", LogMark::ProbeFailed}};
    EXPECT_EQ(failures, expected);
}

TEST_F(GrubToolsTest, FailingVersionCommandDoesNotFailTheCheck) {
    // The command prints a usable version but exits with 1. The exit code decides, so the loop
    // below expects no version line, while the check still succeeds and stores the path.
    target.add_tool("/usr/sbin/grub2-install", 1, "grub2-install (GRUB) 2.02\n", "broken\n");
    target.add_tool("/usr/sbin/grub2-mkconfig");
    OpResult r = check_chroot_environment(target.mounted(), "fedora");
    EXPECT_TRUE(r.ok) << log.dump();
    for (const auto& m : log.messages()) EXPECT_EQ(m.rfind("grub-install 版本", 0), std::string::npos) << m;
    EXPECT_EQ(install_cmd(), std::optional<std::string>("/usr/sbin/grub2-install"));
}

// A tmpfs on the fixture's /boot/efi, unmounted however the test ends.
class EspMount {
public:
    explicit EspMount(const std::string& dir) : dir_(dir) {
        // The mode option fixes the permissions of the mounted root, so the mode the test expects
        // in the log does not depend on the system's defaults.
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755,size=1m") == 0;
    }
    ~EspMount() {
        // Unmounts only what this object mounted. MNT_DETACH takes the mount out of the tree at
        // once even if something still has it open, so a busy mount does not stay behind in the
        // fixture's directory.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(GrubToolsTest, MountedEspIsReportedWithItsMode) {
    target.add_tool("/usr/sbin/grub-install");
    target.add_tool("/usr/sbin/grub-mkconfig");
    // As a local object it is destroyed at the end of the test body, before the fixture and its
    // directory tree go away. That also holds when the body returns early through the skip.
    EspMount esp(target.mkdir("/boot/efi"));
    if (!esp.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root and mount rights)";
    OpResult r = check_chroot_environment(target.mounted(), "debian");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(log.contains("✓ EFI 分区已挂载到 /boot/efi", LogLevel::INFO)) << log.dump();
    // The mode is the full st_mode in octal: 040000 for a directory plus the 0755 given at the
    // mount.
    EXPECT_TRUE(log.contains("  EFI 目录权限: 0o40755", LogLevel::DEBUG)) << log.dump();
    EXPECT_FALSE(log.contains("EFI 分区未挂载（可能是 BIOS 模式）"));
}

// ---- types that cannot be installed automatically -------------------------

class GrubToolsNoRow : public GrubToolsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GrubToolsNoRow, NothingRunsAndTheDefaultRowIsShown) {
    const std::string type = GetParam();
    // Package managers are present on purpose of the test: an empty call list then means none was
    // chosen, not that none was there to run. The GRUB tools this call adds are taken out again so
    // that the check reaches the installation.
    target.add_all_stand_ins();
    for (const char* t : {"grub-install", "grub2-install", "grub-mkconfig", "grub2-mkconfig"})
        target.remove(ChrootFixture::default_tool_path(t));
    set_earlier_state();
    OpResult r = check_chroot_environment(target.mounted(), type);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "自动安装 GRUB 失败");
    EXPECT_TRUE(target.calls().empty()) << "no command may run for a type without its own row";
    EXPECT_TRUE(log.contains("未找到 GRUB 命令，尝试自动安装...", LogLevel::WARNING));
    EXPECT_TRUE(log.contains("未知的发行版 '" + type + "'，无法自动安装 GRUB", LogLevel::WARNING));
    EXPECT_TRUE(logged_block("包管理器安装 grub")) << log.dump();
    expect_state_untouched();
}

INSTANTIATE_TEST_SUITE_P(Types, GrubToolsNoRow, ::testing::Values("nixos", "unknown", ""));

// ---- automatic installation per family ------------------------------------

struct InstallCase {
    const char* type;
    const char* manager;  // stand-in that installs
    Words refresh;        // empty: no refresh
    Words command;        // installation words before the packages
    Words packages;
    // The order counts: the test compares the first path with the stored install tool and the
    // second with the stored configuration tool.
    Words created;        // tools the installation makes appear
};

class GrubAutoInstall : public GrubToolsTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(GrubAutoInstall, RunsTheFamilysCommandsAndFindsTheTools) {
    const auto& c = GetParam();
    target.add_all_stand_ins();
    for (const char* t : {"grub-install", "grub2-install", "grub-mkconfig", "grub2-mkconfig"})
        target.remove(ChrootFixture::default_tool_path(t));
    target.add_stand_in(c.manager, 0, "", "", creates(c.created));

    OpResult r = check_chroot_environment(target.mounted(), c.type);
    ASSERT_TRUE(r.ok) << r.error << "\n" << log.dump();
    EXPECT_EQ(install_cmd(), std::optional<std::string>(c.created[0]));
    EXPECT_EQ(mkconfig_cmd(), std::optional<std::string>(c.created[1]));

    // Builds the expected start of the call list. For debian it is ping, apt-get update, apt-get
    // install -y grub-pc; for fedora, which has no refresh, ping and dnf install -y grub2-tools
    // grub2-pc.
    std::vector<Words> expected = {{"ping", "-c", "1", "223.5.5.5"}};
    if (!c.refresh.empty()) expected.push_back(c.refresh);
    Words install = c.command;
    install.insert(install.end(), c.packages.begin(), c.packages.end());
    expected.push_back(install);
    std::vector<Words> calls = call_words();
    ASSERT_GE(calls.size(), expected.size());
    // Only the beginning is compared, because the check goes on with the version and Secure Boot
    // commands once the tools are found. The size check before it keeps the end iterator inside
    // the list.
    EXPECT_EQ(std::vector<Words>(calls.begin(), calls.begin() + static_cast<long>(expected.size())), expected);

    std::string type = c.type;
    auto cmds = logged_commands(log);
    ASSERT_GE(cmds.size(), expected.size());
    // i moves on only past commands that were expected, so after the optional refresh it points at
    // the installation: index 2 for debian, 1 for fedora.
    size_t i = 0;
    EXPECT_EQ(cmds[i].description, "检查网络连接");
    EXPECT_EQ(cmds[i++].timeout, 10);
    if (!c.refresh.empty()) {
        EXPECT_EQ(cmds[i].description, "更新 " + type + " 包列表");
        EXPECT_EQ(cmds[i++].timeout, 120);
        EXPECT_TRUE(log.contains("更新 " + type + " 包列表...", LogLevel::INFO));
    }
    // The same packages are written in two ways: fedora gives "grub2-tools grub2-pc" in the
    // command's description and "grub2-tools, grub2-pc" in the log line.
    std::string joined_blank, joined_comma;
    for (const auto& p : c.packages) {
        joined_blank += (joined_blank.empty() ? "" : " ") + p;
        joined_comma += (joined_comma.empty() ? "" : ", ") + p;
    }
    EXPECT_EQ(cmds[i].description, "安装 GRUB 包 (" + joined_blank + ")");
    EXPECT_EQ(cmds[i].timeout, 300);
    EXPECT_TRUE(log.contains("安装 GRUB 包: " + joined_comma, LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("网络连接正常", LogLevel::SUCCESS));
    EXPECT_TRUE(log.contains("✓ GRUB 包已安装", LogLevel::SUCCESS));
    EXPECT_TRUE(log.contains("✓ 自动安装成功，GRUB 命令已可用", LogLevel::SUCCESS));
    for (const auto& steps = log.messages(LogLevel::STEP); const auto& s : {std::string("自动安装 GRUB 包"), "详情: 发行版: " + type})
        EXPECT_NE(std::find(steps.begin(), steps.end(), s), steps.end()) << s;
    // args leaves out the program name, so a subcommand such as reinstall is at index 0. Calls
    // without arguments are let through first, since they have no such element.
    for (const auto& call : target.calls())
        EXPECT_TRUE(call.args.empty() || call.args[0] != "reinstall") << "no reinstallation after a found tool";
}

// The sets differ by the grub- or grub2- prefix, not by distribution: arch, void and gentoo use
// this one as well. Install tool first, configuration tool second, as the test relies on.
const Words DEB_TOOLS = {"/usr/sbin/grub-install", "/usr/sbin/grub-mkconfig"};
const Words RH_TOOLS = {"/usr/sbin/grub2-install", "/usr/sbin/grub2-mkconfig"};

// A row holds the whole plan for one type, and types of one family can differ in it: rocky uses
// dnf while rhel uses yum. The emerge row has no subcommand, so its package follows the program
// name directly.
INSTANTIATE_TEST_SUITE_P(
    Families, GrubAutoInstall,
    ::testing::Values(
        InstallCase{"debian", "apt-get", {"apt-get", "update"}, {"apt-get", "install", "-y"}, {"grub-pc"}, DEB_TOOLS},
        InstallCase{"ubuntu", "apt-get", {"apt-get", "update"}, {"apt-get", "install", "-y"}, {"grub-pc"}, DEB_TOOLS},
        InstallCase{"arch", "pacman", {"pacman", "-Sy"}, {"pacman", "-S", "--noconfirm"}, {"grub"}, DEB_TOOLS},
        InstallCase{"manjaro", "pacman", {"pacman", "-Sy"}, {"pacman", "-S", "--noconfirm"}, {"grub"}, DEB_TOOLS},
        InstallCase{"fedora", "dnf", {}, {"dnf", "install", "-y"}, {"grub2-tools", "grub2-pc"}, RH_TOOLS},
        InstallCase{"rocky", "dnf", {}, {"dnf", "install", "-y"}, {"grub2-tools", "grub2-pc"}, RH_TOOLS},
        InstallCase{"almalinux", "dnf", {}, {"dnf", "install", "-y"}, {"grub2-tools", "grub2-pc"}, RH_TOOLS},
        InstallCase{"centos", "yum", {}, {"yum", "install", "-y"}, {"grub2-tools", "grub2-pc"}, RH_TOOLS},
        InstallCase{"rhel", "yum", {}, {"yum", "install", "-y"}, {"grub2-tools", "grub2-pc"}, RH_TOOLS},
        InstallCase{"opensuse", "zypper", {}, {"zypper", "install", "-y"}, {"grub2"}, RH_TOOLS},
        InstallCase{"void", "xbps-install", {}, {"xbps-install", "-y"}, {"grub"}, DEB_TOOLS},
        InstallCase{"gentoo", "emerge", {}, {"emerge"}, {"sys-boot/grub"}, DEB_TOOLS}),
    [](const auto& info) { return std::string(info.param.type); });

// ---- installation outcomes -----------------------------------------------

// A target without any GRUB tool, all other stand-ins answering 0.
class GrubInstallOutcome : public GrubToolsTest {
protected:
    void SetUp() override {
        GrubToolsTest::SetUp();
        target.add_all_stand_ins();
        for (const char* t : {"grub-install", "grub2-install", "grub-mkconfig", "grub2-mkconfig"})
            target.remove(ChrootFixture::default_tool_path(t));
        set_earlier_state();
    }
};

TEST_F(GrubInstallOutcome, ConfigurationToolAloneEndsInstallationButFailsTheCheck) {
    // Two different conditions meet here. The installation is content with any GRUB tool and
    // reports success, but the check afterwards insists on the install tool. Hence the error
    // differs from the one for a failed installation, and no manual block is printed.
    target.add_stand_in("apt-get", 0, "", "", creates({"/usr/sbin/grub-mkconfig"}));
    OpResult r = check_chroot_environment(target.mounted(), "debian");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "自动安装 GRUB 失败，请手动安装");
    EXPECT_TRUE(log.contains("  找到 GRUB 命令: /usr/sbin/grub-mkconfig", LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("✓ GRUB 包已安装", LogLevel::SUCCESS));
    EXPECT_TRUE(log.contains("✗ 自动安装后仍未找到 GRUB 命令", LogLevel::ERROR));
    EXPECT_FALSE(log.contains("无法自动安装 GRUB 包")) << "no manual block after a successful installation";
    EXPECT_TRUE(target.calls_of("grub-mkconfig").empty());
    expect_state_untouched();
}

TEST_F(GrubInstallOutcome, FailedInstallationReportsItsStandardError) {
    target.add_stand_in("apt-get", 100, "", "E: Unable to locate package grub-pc\n");
    OpResult r = check_chroot_environment(target.mounted(), "ubuntu");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "自动安装 GRUB 失败");
    EXPECT_TRUE(log.contains("✗ GRUB 包安装失败: E: Unable to locate package grub-pc\n", LogLevel::ERROR))
        << log.dump();
    EXPECT_TRUE(logged_block("apt-get install -y grub-pc"));
    EXPECT_FALSE(log.contains("包安装命令执行完成，检查命令是否可用..."));
    expect_state_untouched();
}

TEST_F(GrubInstallOutcome, RedHatFamilyReinstallsWithYumAndSearchesAgain) {
    // dnf claims success without leaving tools; yum's reinstallation does.
    target.add_stand_in("yum", 0, "", "", creates(RH_TOOLS));
    OpResult r = check_chroot_environment(target.mounted(), "fedora");
    ASSERT_TRUE(r.ok) << r.error << "\n" << log.dump();
    EXPECT_EQ(install_cmd(), std::optional<std::string>("/usr/sbin/grub2-install"));
    EXPECT_EQ(mkconfig_cmd(), std::optional<std::string>("/usr/sbin/grub2-mkconfig"));
    std::vector<Words> calls = call_words();
    ASSERT_GE(calls.size(), 3u);
    // Index 0 is the ping and this family has no refresh, so the installation is at 1 and the
    // reinstallation at 2. The second command goes to yum although the first went to dnf, with the
    // same packages.
    EXPECT_EQ(calls[1], (Words{"dnf", "install", "-y", "grub2-tools", "grub2-pc"}));
    EXPECT_EQ(calls[2], (Words{"yum", "reinstall", "-y", "grub2-tools", "grub2-pc"}));
    auto cmds = logged_commands(log);
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[2].description, "强制重新安装 GRUB 包");
    EXPECT_EQ(cmds[2].timeout, 300);
    EXPECT_TRUE(log.contains("包管理器报告成功，但未找到 GRUB 命令", LogLevel::WARNING));
    EXPECT_TRUE(log.contains("尝试重新安装...", LogLevel::INFO));
    // The second pass stops at its first hit.
    auto found = std::count_if(log.lines().begin(), log.lines().end(),
                               [](const auto& l) { return l.message.rfind("  找到 GRUB 命令: ", 0) == 0; });
    // Both tools exist after the reinstallation, so a pass that went on after its first hit would
    // give 2.
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(log.contains("  找到 GRUB 命令: /usr/sbin/grub2-install"));
    EXPECT_TRUE(log.contains("✓ 自动安装成功，GRUB 命令已可用", LogLevel::SUCCESS));
}

TEST_F(GrubInstallOutcome, OtherFamiliesDoNotReinstall) {
    OpResult r = check_chroot_environment(target.mounted(), "debian");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "自动安装 GRUB 失败");
    // The exact list is the proof: apt-get answers 0 without creating a tool, and still nothing
    // follows the installation. The manual block is then shown just as after a command that
    // failed.
    EXPECT_EQ(call_words(), (std::vector<Words>{{"ping", "-c", "1", "223.5.5.5"},
                                                {"apt-get", "update"},
                                                {"apt-get", "install", "-y", "grub-pc"}}));
    EXPECT_TRUE(log.contains("包管理器报告成功，但未找到 GRUB 命令", LogLevel::WARNING));
    EXPECT_TRUE(log.contains("仍无法找到 GRUB 命令", LogLevel::ERROR));
    EXPECT_TRUE(logged_block("apt-get install -y grub-pc"));
    expect_state_untouched();
}

// ---- network and DNS -------------------------------------------------------

TEST_F(GrubInstallOutcome, DnsCopyRestoresNetworkAndIsUndoneAtRestore) {
    const std::string own = "nameserver 10.9.9.9 # the target's own\n";
    // The mode 0640 is unusual for this file, so the check at the end can tell a restored mode
    // from a default one.
    target.write_file("/etc/resolv.conf", own, 0640);
    // The stand-in answers only once the live environment's DNS settings are in place.
    target.add_stand_in("ping", 0, "", "", "grep -q live-dns /etc/resolv.conf 2>/dev/null || exit 1");
    // The copy made inside the target keeps what resolv.conf held while the package manager ran,
    // which could not be read afterwards once the file is restored.
    target.add_stand_in("apt-get", 0, "", "", "cp /etc/resolv.conf /seen-resolv.conf\n" + creates(DEB_TOOLS));
    OpResult r = check_chroot_environment(target.mounted(), "debian");
    ASSERT_TRUE(r.ok) << r.error << "\n" << log.dump();
    EXPECT_TRUE(log.contains("chroot 环境无网络，尝试从 Live 环境复制 DNS 配置...", LogLevel::WARNING));
    EXPECT_TRUE(log.contains("已复制 DNS 配置", LogLevel::INFO));
    EXPECT_EQ(target.read_file("/seen-resolv.conf"), LIVE_DNS) << "the package manager saw the live settings";
    auto pings = target.calls_of("ping");
    // The first ping finds the target's own file without the marker and fails; the second runs
    // after the copy and succeeds. More or fewer would mean that the copy or the retry did not
    // happen as planned.
    ASSERT_EQ(pings.size(), 2u);
    for (const auto& p : pings) EXPECT_EQ(p.args, (Words{"-c", "1", NETWORK_CHECK_ADDRESS}));
    auto cmds = logged_commands(log);
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].description, "检查网络连接");
    EXPECT_EQ(cmds[1].description, "再次检查网络连接");
    EXPECT_EQ(cmds[1].timeout, 10);

    // The live settings stay in the target when the check returns. Putting back the original is a
    // separate step that the caller has to make.
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), LIVE_DNS);
    restore_target_resolv_conf(target.mounted());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), own);
    struct stat st {};
    // lstat looks at the entry itself, so a link left in place of the file would not pass for it.
    // The mask 07777 cuts off the file type and leaves the permission bits to compare.
    ASSERT_EQ(::lstat(target.host("/etc/resolv.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The parameter says whether the live system has a resolv.conf to copy. Ping fails in both cases,
// so the two runs differ only in what happens to the target's file.
class GrubNoNetwork : public GrubInstallOutcome, public ::testing::WithParamInterface<bool> {};

TEST_P(GrubNoNetwork, NoPackageCommandRuns) {
    const bool live_has_dns = GetParam();
    // SetUp has already written the file, so this case has to take it away again.
    if (!live_has_dns) std::filesystem::remove(live.path() + "/etc/resolv.conf");
    const std::string own = "nameserver 10.9.9.9\n";
    target.write_file("/etc/resolv.conf", own);
    target.add_stand_in("ping", 1, "", "Network is unreachable\n");
    OpResult r = check_chroot_environment(target.mounted(), "arch");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "自动安装 GRUB 失败");
    // Two pings either way: the second try is made even when there was nothing to copy. The list
    // ends there, so neither pacman's refresh nor its installation was started.
    EXPECT_EQ(call_words(), (std::vector<Words>{{"ping", "-c", "1", "223.5.5.5"}, {"ping", "-c", "1", "223.5.5.5"}}));
    EXPECT_EQ(log.contains("已复制 DNS 配置", LogLevel::INFO), live_has_dns);
    // A copy that did not help is still left in place until the restore; without a live file the
    // target keeps its own text throughout.
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), live_has_dns ? LIVE_DNS : own);
    EXPECT_TRUE(log.contains("chroot 环境无法连接网络，无法自动安装 GRUB", LogLevel::ERROR));
    EXPECT_TRUE(log.contains("请手动安装 GRUB 包后再运行此工具", LogLevel::INFO));
    EXPECT_FALSE(log.contains("网络连接正常"));
    EXPECT_TRUE(logged_block("pacman -S --noconfirm grub"));
    // Must bring back the original after a copy and change nothing when no copy was made.
    restore_target_resolv_conf(target.mounted());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), own);
}

INSTANTIATE_TEST_SUITE_P(LiveDns, GrubNoNetwork, ::testing::Bool());

}  // namespace
