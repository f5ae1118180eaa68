#include "bootloader/repair_sequence.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <ostream>

#include "chroot_fixture.h"
#include "fake_tools.h"
#include "command_log.h"
#include "log_capture.h"
#include "platform/platform_probes.h"
#include "installed_system/resolv_conf.h"
#include "platform/system_root.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::FakeTools;
using grub_repair::testing::LogCapture;
using grub_repair::testing::RecordedCall;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string INSTALL = "/usr/sbin/grub-install";
const std::string MKCONFIG = "/usr/sbin/grub-mkconfig";

// grub-install: answers --version; a run for i386-pc fails when
// /.fixture/bios-fails exists, an EFI run when /.fixture/efi-fails exists
// (printing that file's text); an EFI success leaves the image in place.
const char* GRUB_INSTALL_CODE =
    "case \"$1\" in --version) echo 'grub-install (GRUB) 2.06'; exit 0;; esac\n"
    "t=; id=; rem=\n"
    "for a in \"$@\"; do case \"$a\" in --target=*) t=\"${a#--target=}\";; --bootloader-id=*) id=\"${a#--bootloader-id=}\";;"
    " --removable) rem=1;; esac; done\n"
    "if [ \"$t\" = i386-pc ]; then [ -f /.fixture/bios-fails ] && { echo 'bios broke' >&2; exit 1; }; exit 0; fi\n"
    "[ -f /.fixture/efi-fails ] && { cat /.fixture/efi-fails >&2; exit 1; }\n"
    "if [ -n \"$rem\" ]; then mkdir -p /boot/efi/EFI/Boot && echo removable > /boot/efi/EFI/Boot/bootx64.efi;\n"
    "else mkdir -p \"/boot/efi/EFI/$id\" && echo standard > \"/boot/efi/EFI/$id/grubx64.efi\"; fi\n";

// grub-mkconfig -o PATH: writes /.fixture/cfg there (when present), or fails
// when /.fixture/mkconfig-fails exists.
const char* GRUB_MKCONFIG_CODE =
    "[ -f /.fixture/mkconfig-fails ] && { echo 'cfg broke' >&2; exit 1; }\n"
    "[ -f /.fixture/cfg ] || exit 0\n"
    "mkdir -p \"$(dirname \"$2\")\" && cat /.fixture/cfg > \"$2\"\n";

// A target that a repair can run through: GRUB's tools, a kernel with its
// initramfs, the UEFI modules; and a machine root (system root) telling
// whether the live system sees EFI variables.
class RepairTarget {
public:
    // With `live` set only the variable under efivars is left out; fw_platform_size stays. The
    // missing variable is thus the one difference between a live run and an ordinary one.
    explicit RepairTarget(bool live = false) {
        machine_.write("sys/firmware/efi/fw_platform_size", "64\n");
        if (!live) machine_.write("sys/firmware/efi/efivars/Boot0000-8be4df61-93ca-11d2-aa0d-00e098032b8c", "x");
        // replace_target_resolv_conf copies this text into the target; the resolv.conf test
        // compares with it literally.
        machine_.write("etc/resolv.conf", "nameserver 127.0.0.1\n");
        // From here on the platform probes look into the temporary machine instead of the real
        // one, so this has to come before the sequence runs.
        set_system_root(machine_.path());
        target.add_tool(INSTALL, 0, "", "", GRUB_INSTALL_CODE);
        target.add_tool(MKCONFIG, 0, "", "", GRUB_MKCONFIG_CODE);
        target.write_file("/boot/vmlinuz-6.1.0-test", "kernel");
        target.write_file("/boot/initrd.img-6.1.0-test", "initrd");
        target.mkdir("/boot/grub");
        // The module directory takes its name from the same parameters the program uses, so the
        // UEFI module check finds it. The expected command words further down spell out
        // x86_64-efi.
        target.write_file("/usr/lib/grub/" + get_grub_efi_parameters().target + "/modinfo.sh", "grub_platform=efi\n");
        target.mkdir("/boot/efi/EFI");
    }
    // A destructor's body runs before the members are destroyed, so the root is back at "/" before
    // machine_ removes the directory it pointed to.
    ~RepairTarget() { set_system_root("/"); }

    void fail_efi(const std::string& text = "efi broke\n") const { target.write_file("/.fixture/efi-fails", text); }
    void fail_bios() const { target.write_file("/.fixture/bios-fails", ""); }
    void config_text(const std::string& text) const { target.write_file("/.fixture/cfg", text); }

    // grub-install runs of the repair itself (the version query left out).
    std::vector<std::vector<std::string>> install_runs() const {
        // Runs stay in the order in which they were recorded, failed attempts included, so callers
        // can compare the whole order of fallbacks. Each call must also have used the expected
        // path, the version query as well.
        std::vector<std::vector<std::string>> runs;
        for (const auto& call : target.calls_of("grub-install")) {
            EXPECT_EQ(call.path, INSTALL);
            if (call.args != std::vector<std::string>{"--version"}) runs.push_back(call.args);
        }
        return runs;
    }
    std::vector<std::string> install_targets() const {
        std::vector<std::string> targets;
        // The --target word is expected first. A run without any words becomes an empty string,
        // which shows up as a mismatch instead of reading past the end.
        for (const auto& run : install_runs()) targets.push_back(run.empty() ? "" : run[0]);
        return targets;
    }
    // Tells whether the repair asked `which` for exactly this tool, not whether the tool was
    // found.
    bool probed(const std::string& tool) const {
        for (const auto& call : target.calls_of("which")) {
            if (call.args == std::vector<std::string>{tool}) return true;
        }
        return false;
    }

    // Public because some tests add files to the machine. Members are destroyed in reverse order,
    // so the target goes before the machine.
    TempDir machine_{"machine"};
    ChrootFixture target;
};

const std::vector<std::string> BIOS_WORDS = {"--target=i386-pc", "--recheck", "--force", "/dev/sda"};

struct OutcomeCase {
    const char* name;
    bool is_uefi;
    bool hybrid;
    bool efi_fails;
    bool bios_fails;
    std::vector<std::string> targets;  // --target word of each grub-install run
    bool ok;
    // The whole text of OpResult::error, compared exactly; empty for a repair that succeeds.
    std::string error;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class InstallationPhase : public ::testing::TestWithParam<OutcomeCase> {};

// With UEFI on, the UEFI stage alone decides and a BIOS failure is only logged. With UEFI off in a
// hybrid run, either stage is enough: EFI fails and BIOS works, or the other way round, and the
// repair is still good.
TEST_P(InstallationPhase, JudgedByTheStagesThatCount) {
    const OutcomeCase& c = GetParam();
    RepairTarget t;
    t.config_text("menuentry 'Test' {\n}\n");
    if (c.efi_fails) t.fail_efi();
    if (c.bios_fails) t.fail_bios();
    LogCapture log;
    OpResult result = chroot_and_repair_grub(
        t.target.mounted(), {.disk = "/dev/sda", .options = {.uefi = c.is_uefi, .hybrid = c.hybrid}}, "debian");

    EXPECT_EQ(result.ok, c.ok) << log.dump();
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(t.install_targets(), c.targets) << log.dump();
    if (c.ok) {
        EXPECT_TRUE(log.contains("✓ GRUB 安装阶段完成", LogLevel::SUCCESS));
        EXPECT_TRUE(log.contains("✓ GRUB 配置文件更新成功", LogLevel::SUCCESS));
    } else {
        // The returned error and the logged line share one summary under different headings.
        // size() counts bytes, as substr does, so the cut is right for the Chinese heading too.
        const std::string summary = c.error.substr(std::string("GRUB 安装失败:\n").size());
        EXPECT_TRUE(log.contains("所有 GRUB 安装尝试均失败:\n" + summary, LogLevel::ERROR)) << log.dump();
        // After a failed installation phase the configuration stage must not be reached.
        EXPECT_TRUE(t.target.calls_of("grub-mkconfig").empty());
    }
    // A hybrid run goes through the UEFI stage even when uefi is false, hence the "or".
    const bool uefi_stage = c.is_uefi || c.hybrid;
    // The hints depend on the stage having run and the phase having passed, not on EFI itself
    // having worked: HybridUefiOffBiosSuffices has all its EFI runs failing and still expects
    // them.
    EXPECT_EQ(log.contains("UEFI 修复完成提示", LogLevel::STEP), uefi_stage && c.ok);
    EXPECT_EQ(log.contains("安装 BIOS GRUB", LogLevel::STEP), !c.is_uefi || c.hybrid);
}

const std::string EFI = "--target=x86_64-efi";
const std::string BIOS = "--target=i386-pc";
// One paragraph for each installation mode in the order tried, matching the three EFI entries in
// the failing rows. Every paragraph ends with the tool's own newline, and the joining newline
// after it makes the blank line between two modes.
const std::string UEFI_ERRORS = "标准模式: efi broke\n\nremovable 模式: efi broke\n\nno-nvram 模式: efi broke\n";

// The flags in a row are is_uefi, hybrid, efi_fails, bios_fails. The row's name becomes part of
// the test name, so it has to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, InstallationPhase,
    ::testing::Values(
        OutcomeCase{"BiosSucceeds", false, false, false, false, {BIOS}, true, ""},
        OutcomeCase{"BiosFails", false, false, false, true, {BIOS}, false, "GRUB 安装失败:\nBIOS 模式: bios broke\n"},
        OutcomeCase{"UefiSucceeds", true, false, false, false, {EFI}, true, ""},
        OutcomeCase{"UefiFails", true, false, true, false, {EFI, EFI, EFI}, false, "GRUB 安装失败:\n" + UEFI_ERRORS},
        OutcomeCase{"HybridUefiOnBiosOutcomeOnlyLogged", true, true, false, true, {EFI, BIOS}, true, ""},
        OutcomeCase{"HybridUefiOnUefiMustSucceed", true, true, true, false, {EFI, EFI, EFI, BIOS}, false,
                    "GRUB 安装失败:\n" + UEFI_ERRORS},
        // With UEFI on, the BIOS failure text stays out of the summary.
        OutcomeCase{"HybridUefiOnBothFail", true, true, true, true, {EFI, EFI, EFI, BIOS}, false,
                    "GRUB 安装失败:\n" + UEFI_ERRORS},
        OutcomeCase{"HybridUefiOffBiosSuffices", false, true, true, false, {EFI, EFI, EFI, BIOS}, true, ""},
        OutcomeCase{"HybridUefiOffUefiSuffices", false, true, false, true, {EFI, BIOS}, true, ""},
        OutcomeCase{"HybridUefiOffBothFail", false, true, true, true, {EFI, EFI, EFI, BIOS}, false,
                    "GRUB 安装失败:\n" + UEFI_ERRORS + "\nBIOS 模式: bios broke\n"}),
    [](const auto& info) { return info.param.name; });

TEST(RepairSequence, CommandsCarryTheirDescriptionsAndTimeOuts) {
    struct Expected {
        // Only the end of the command is given, since the chroot directory in front of it differs
        // from run to run. A leading ROOT stands for that directory.
        std::string command_suffix;
        std::string description;
        int timeout;
    };
    struct Case {
        const char* name;
        bool is_uefi;
        bool hybrid;
        std::string distro;
        bool update_grub;
        std::vector<Expected> runs;
    };
    const std::string efi_words = " --target=x86_64-efi --efi-directory=/boot/efi --bootloader-id=GRUB --force";
    const std::vector<Case> cases = {
        {"HybridDebian", true, true, "debian", true,
         {{INSTALL + efi_words, "安装 UEFI GRUB（标准模式）", 60},
          {INSTALL + " --target=i386-pc --recheck --force /dev/sda", "安装 BIOS GRUB 到 /dev/sda", 60},
          {" which update-grub", "检查 update-grub", 5},
          {"ROOT update-grub", "更新GRUB配置文件", 120}}},
        {"BiosArch", false, false, "arch", false,
         {{MKCONFIG + " -o /boot/grub/grub.cfg", "更新GRUB配置文件", 120}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairTarget t;
        if (c.update_grub) t.target.add_stand_in("update-grub");
        LogCapture log;
        ASSERT_TRUE(chroot_and_repair_grub(t.target.mounted(),
                                           {.disk = "/dev/sda", .options = {.uefi = c.is_uefi, .hybrid = c.hybrid}},
                                           c.distro)
                        .ok)
            << log.dump();
        auto runs = grub_repair::testing::logged_runs(log);
        // Taken by value because the ROOT placeholder is replaced in the copy while the table is
        // const.
        for (auto expected : c.runs) {
            // "update-grub" alone would also be the end of the "which update-grub" command. With
            // the root in front, as in "<root> update-grub", only the run of the tool itself fits.
            if (expected.command_suffix.rfind("ROOT", 0) == 0) expected.command_suffix.replace(0, 4, t.target.root());
            auto run = grub_repair::testing::find_run(runs, expected.command_suffix);
            ASSERT_NE(run, nullptr) << expected.command_suffix << "\n" << log.dump();
            EXPECT_EQ(run->description, expected.description);
            EXPECT_EQ(run->timeout, expected.timeout) << expected.description;
            // rfind with position 0 can match only at the start, so this is a prefix test: each
            // checked command has to enter the target through sudo chroot.
            EXPECT_EQ(run->command.rfind("sudo chroot " + t.target.root() + " ", 0), 0u) << run->command;
        }
    }
}

// The request sets nothing but the disk, so the banner also shows the default, UEFI: False. No
// Live line is expected because RepairTarget put an EFI variable on the machine.
TEST(RepairSequence, BannerAndToolLines) {
    RepairTarget t;
    LogCapture log;
    ASSERT_TRUE(chroot_and_repair_grub(t.target.mounted(), {.disk = "/dev/sda"}, "arch").ok) << log.dump();
    auto steps = log.messages(LogLevel::STEP);
    // Stops the test before the indexing below could run past the end.
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[1], "修复 GRUB");
    EXPECT_EQ(steps[2], "详情: 目标磁盘: /dev/sda, UEFI: False, 发行版: arch");
    EXPECT_TRUE(log.contains("使用 grub-install: " + INSTALL, LogLevel::INFO));
    EXPECT_TRUE(log.contains("使用 grub-mkconfig: " + MKCONFIG, LogLevel::INFO));
    EXPECT_FALSE(log.contains("检测到 Live 环境（无法访问 EFI 变量）"));
}

// Unmounts a tmpfs put on the target's /boot, also when the test fails.
struct BootMount {
    explicit BootMount(const std::string& dir) : dir_(dir) {
        // Mounting needs privileges. The result is kept so that the test can skip itself and the
        // destructor does not unmount something that was not mounted.
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m") == 0;
    }
    ~BootMount() {
        // MNT_DETACH takes the mount out of the tree at once even if something still uses it,
        // where a plain unmount would fail as busy and leave it behind.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    std::string dir_;
    bool mounted_ = false;
};

// Either sign of a separate /boot adds --boot-directory=/boot: the caller's word or a mount found
// on the target. A caller who says no is overruled by the mount, while the "detected" line appears
// only when a mount was found.
TEST(RepairSequence, BiosWordsFollowTheSeparateBoot) {
    struct Case {
        const char* name;
        bool caller_says_separate;
        bool boot_mounted;
    };
    for (const Case& c : {Case{"Plain", false, false}, Case{"CallerSaysSeparate", true, false},
                          Case{"FoundMountedAlthoughCallerSaidNo", false, true}}) {
        SCOPED_TRACE(c.name);
        RepairTarget t;
        // Declared after the target so that it is destroyed first: the tmpfs has to be gone before
        // the fixture clears away the directory under it.
        std::optional<BootMount> boot;
        if (c.boot_mounted) {
            boot.emplace(t.target.host("/boot"));
            if (!boot->mounted_) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
            // The fresh tmpfs hides what RepairTarget wrote to /boot. Without the kernel, its
            // initramfs and the grub directory the repair would fail for reasons this test is not
            // about.
            t.target.write_file("/boot/vmlinuz-6.1.0-test", "kernel");
            t.target.write_file("/boot/initrd.img-6.1.0-test", "initrd");
            t.target.mkdir("/boot/grub");
        }
        LogCapture log;
        ASSERT_TRUE(chroot_and_repair_grub(t.target.mounted(), {.disk = "/dev/sda", .separate_boot = c.caller_says_separate},
                                           "debian")
                        .ok)
            << log.dump();
        const bool separate = c.caller_says_separate || c.boot_mounted;
        std::vector<std::string> words = {"--target=i386-pc", "--recheck", "--force"};
        // The word goes before the disk. The runs are compared word by word, so the order counts,
        // and the disk has to stay last.
        if (separate) words.push_back("--boot-directory=/boot");
        words.push_back("/dev/sda");
        EXPECT_EQ(t.install_runs(), std::vector<std::vector<std::string>>{words});
        EXPECT_EQ(log.contains("检测到独立的 /boot 分区", LogLevel::INFO), c.boot_mounted) << log.dump();
        EXPECT_EQ(log.contains("独立 /boot 分区: 添加 --boot-directory=/boot 参数", LogLevel::INFO), separate);
        EXPECT_TRUE(log.contains("✓ BIOS GRUB 安装成功到 /dev/sda", LogLevel::SUCCESS));
    }
}

struct DiskCase {
    const char* name;
    bool is_uefi;
    bool hybrid;
    std::string disk;
    // A refused disk ends the test early, so bios_runs is looked at only in the rows where this is
    // false.
    bool refused;
    bool bios_runs;
    bool ok;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class TargetDisk : public ::testing::TestWithParam<DiskCase> {};

// With UEFI on an empty disk is let through, even in a hybrid run where BIOS then gets an empty
// word. That does not hold for each bad path: HybridRunRefusesAnUnusableDiskBeforeAnyWork shows a
// non-empty one being refused with UEFI on.
TEST_P(TargetDisk, TestedOnlyWhenUefiIsOff) {
    const DiskCase& c = GetParam();
    RepairTarget t;
    LogCapture log;
    OpResult result = chroot_and_repair_grub(
        t.target.mounted(), {.disk = c.disk, .options = {.uefi = c.is_uefi, .hybrid = c.hybrid, .fallback = false}},
        "debian");
    EXPECT_EQ(result.ok, c.ok) << log.dump();
    if (c.refused) {
        EXPECT_EQ(result.error, "无效的目标磁盘路径: " + c.disk);
        EXPECT_TRUE(log.contains(result.error, LogLevel::ERROR));
        // Covers all recorded tools, the version query included, so the refusal has to come before
        // the tool check.
        EXPECT_TRUE(t.target.calls().empty()) << "no command may run";
        return;
    }
    bool bios_ran = false;
    for (const auto& run : t.install_runs()) {
        if (run[0] == "--target=i386-pc") {
            bios_ran = true;
            // The disk is the last word of a BIOS run, also when it is an empty string.
            EXPECT_EQ(run.back(), c.disk);
        }
    }
    EXPECT_EQ(bios_ran, c.bios_runs);
}

// "/dev/../etc/passwd" begins with /dev/ but leads out of it, so a check of the prefix alone would
// fail that row.
INSTANTIATE_TEST_SUITE_P(
    Disks, TargetDisk,
    ::testing::Values(DiskCase{"BiosEmptyDisk", false, false, "", true, false, false},
                      DiskCase{"BiosRelativeDisk", false, false, "sda", true, false, false},
                      DiskCase{"BiosDiskEscapingDev", false, false, "/dev/../etc/passwd", true, false, false},
                      DiskCase{"HybridUefiOffEmptyDisk", false, true, "", true, false, false},
                      DiskCase{"UefiEmptyDiskNotTested", true, false, "", false, false, true},
                      // The BIOS run gets an empty last word; the UEFI result decides.
                      DiskCase{"HybridUefiOnEmptyDisk", true, true, "", false, true, true}),
    [](const auto& info) { return info.param.name; });

// The name becomes a directory below EFI, so an empty one, "." and "..", and any with a slash or
// backslash are refused. This holds with UEFI off as well, and the error is about the name
// although the request sets no disk either.
TEST(RepairSequence, UnusableEntryNameIsRefusedBeforeAnything) {
    for (const std::string id : {"", ".", "..", "EFI/GRUB", "a\\b", "/"}) {
        for (bool is_uefi : {false, true}) {
            SCOPED_TRACE("'" + id + "' uefi=" + std::to_string(is_uefi));
            RepairTarget t;
            LogCapture log;
            OpResult result = chroot_and_repair_grub(t.target.mounted(), {.options = {.uefi = is_uefi, .bootloader_id = id}}, "debian");
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.error, "无效的 EFI 启动项名称: " + id);
            EXPECT_TRUE(log.contains(result.error, LogLevel::ERROR)) << log.dump();
            EXPECT_TRUE(t.target.calls().empty());
        }
    }
}

struct ConfigCase {
    const char* name;
    std::string distro;
    bool has_update_grub;
    std::vector<std::string> dirs;  // configuration directories present
    // Whether the repair asks `which` for update-grub at all; the distribution decides this, not
    // the tool's presence.
    bool probe;
    std::vector<std::string> command;
    // Logged in each row, also where update-grub is run and the path is not among its arguments.
    std::string config_path;
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigUpdate : public ::testing::TestWithParam<ConfigCase> {};

// Two choices are tested together: the tool, from the distribution and the presence of
// update-grub, and the path, from the directories that exist.
TEST_P(ConfigUpdate, ChoosesToolAndPath) {
    const ConfigCase& c = GetParam();
    RepairTarget t;
    // RepairTarget made this directory for the other tests. It has to go, or the rows with only
    // /boot/grub2 or with neither directory would find it.
    t.target.remove("/boot/grub");
    for (const auto& d : c.dirs) t.target.mkdir(d);
    if (c.has_update_grub) t.target.add_stand_in("update-grub");
    LogCapture log;
    ASSERT_TRUE(chroot_and_repair_grub(t.target.mounted(), {.disk = "/dev/sda"}, c.distro).ok) << log.dump();

    EXPECT_EQ(t.probed("update-grub"), c.probe);
    std::string joined;
    for (const auto& w : c.command) joined += (joined.empty() ? "" : " ") + w;
    EXPECT_TRUE(log.contains("使用命令: " + joined, LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("配置文件路径: " + c.config_path, LogLevel::INFO)) << log.dump();
    std::vector<RecordedCall> runs = c.command[0] == "update-grub" ? t.target.calls_of("update-grub")
                                                                    : t.target.calls_of("grub-mkconfig");
    ASSERT_EQ(runs.size(), 1u) << log.dump();
    EXPECT_EQ(runs[0].path, c.command[0] == "update-grub" ? "/usr/sbin/update-grub" : MKCONFIG);
    // The first word is the tool, the rest its arguments. For update-grub the range is empty, so
    // the call must have had no arguments.
    EXPECT_EQ(runs[0].args, std::vector<std::string>(c.command.begin() + 1, c.command.end()));
    // The configuration has to be made by one tool only, not by update-grub and then once more by
    // grub-mkconfig.
    if (c.command[0] == "update-grub") {
        EXPECT_TRUE(t.target.calls_of("grub-mkconfig").empty());
    }
}

// Fedora has update-grub in its row and still goes to grub-mkconfig without a probe. With both
// directories present /boot/grub wins, and with neither it is the default.
INSTANTIATE_TEST_SUITE_P(
    Distros, ConfigUpdate,
    ::testing::Values(
        ConfigCase{"DebianWithUpdateGrub", "debian", true, {"/boot/grub"}, true, {"update-grub"}, "/boot/grub/grub.cfg"},
        ConfigCase{"UbuntuWithUpdateGrub", "ubuntu", true, {"/boot/grub2"}, true, {"update-grub"},
                   "/boot/grub2/grub.cfg"},
        ConfigCase{"DebianWithoutUpdateGrub", "debian", false, {"/boot/grub"}, true,
                   {MKCONFIG, "-o", "/boot/grub/grub.cfg"}, "/boot/grub/grub.cfg"},
        ConfigCase{"FedoraNeverProbes", "fedora", true, {"/boot/grub2"}, false, {MKCONFIG, "-o", "/boot/grub2/grub.cfg"},
                   "/boot/grub2/grub.cfg"},
        ConfigCase{"GrubBeforeGrub2", "arch", false, {"/boot/grub", "/boot/grub2"}, false,
                   {MKCONFIG, "-o", "/boot/grub/grub.cfg"}, "/boot/grub/grub.cfg"},
        ConfigCase{"NeitherDirectory", "arch", false, {}, false, {MKCONFIG, "-o", "/boot/grub/grub.cfg"},
                   "/boot/grub/grub.cfg"}),
    [](const auto& info) { return info.param.name; });

// The check after the update only reports: a file without entries and a file that was not written
// both leave the repair successful.
TEST(RepairSequence, ConfigurationCheckCountsMenuEntries) {
    struct Case {
        const char* name;
        std::optional<std::string> cfg;  // no value: the tool writes nothing
        std::vector<std::string> lines;
        std::vector<std::string> warnings;
    };
    // Gives a count of 3: the entry 'A', the entry 'C' inside the submenu, and the longer word
    // menuentry_id_option in the comment line. The submenu line adds nothing, since "submenu" does
    // not contain "menuentry".
    const std::string nested = "menuentry 'A' {\n}\nsubmenu 'B' {\n  menuentry 'C' {\n  }\n}\n# menuentry_id_option\n";
    const std::vector<Case> cases = {
        {"ThreeIncludingLongerWords", nested,
         {"  配置文件大小: " + std::to_string(nested.size()) + " bytes", "  发现 3 个启动菜单项"}, {}},
        {"NoEntries", "set timeout=5\n", {"  配置文件大小: 14 bytes", "  发现 0 个启动菜单项"}, {}},
        {"NotWritten", std::nullopt, {}, {"  配置文件未找到: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairTarget t;
        if (c.cfg) t.config_text(*c.cfg);
        LogCapture log;
        ASSERT_TRUE(chroot_and_repair_grub(t.target.mounted(), {.disk = "/dev/sda"}, "arch").ok) << log.dump();
        for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line, LogLevel::INFO)) << line << "\n" << log.dump();
        if (!c.warnings.empty()) {
            // The warning names the file by its path on the host, not by its path inside the
            // target, hence host().
            EXPECT_TRUE(log.contains(c.warnings[0] + t.target.host("/boot/grub/grub.cfg"), LogLevel::WARNING))
                << log.dump();
        }
    }
}

TEST(RepairSequence, FailingStagesEndWithTheirTexts) {
    struct Case {
        const char* name;
        // Runs after RepairTarget has built a working target, so it only has to take away or spoil
        // what its stage needs.
        std::function<void(RepairTarget&)> break_it;
        bool is_uefi;
        std::string distro;
        std::string error_prefix;
        // False for the configuration stage, whose logged line is spelled differently from the
        // returned error; ConfigurationFailureIsLoggedWithABlank checks that line.
        bool logged;  // the same text is logged at ERROR by the sequence
    };
    const std::vector<Case> cases = {
        {"KernelStage",
         [](RepairTarget& t) {
             t.target.remove("/boot/vmlinuz-6.1.0-test");
             t.target.remove("/boot/initrd.img-6.1.0-test");
         },
         false, "unknown", "内核恢复失败: ", true},
        {"UefiModules",
         [](RepairTarget& t) { t.target.remove("/usr/lib/grub"); },
         true, "unknown", "UEFI 模块检查失败: ", true},
        {"ConfigurationUpdate", [](RepairTarget& t) { t.target.write_file("/.fixture/mkconfig-fails", ""); }, false,
         "arch", "GRUB配置文件更新失败: cfg broke\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairTarget t;
        c.break_it(t);
        LogCapture log;
        OpResult result = chroot_and_repair_grub(t.target.mounted(), {.disk = "/dev/sda", .options = {.uefi = c.is_uefi}}, c.distro);
        EXPECT_FALSE(result.ok);
        // Only the beginning is compared, so the details a stage adds after its heading may change
        // without breaking the table.
        EXPECT_EQ(result.error.rfind(c.error_prefix, 0), 0u) << result.error << "\n" << log.dump();
        if (c.logged) {
            EXPECT_TRUE(log.contains(result.error, LogLevel::ERROR)) << log.dump();
        }
    }
}

// The returned text has "GRUB配置" and the logged one "GRUB 配置", with a blank. They are two separate
// strings, so a change to one does not change the other.
TEST(RepairSequence, ConfigurationFailureIsLoggedWithABlank) {
    RepairTarget t;
    t.target.write_file("/.fixture/mkconfig-fails", "");
    LogCapture log;
    OpResult result = chroot_and_repair_grub(t.target.mounted(), {.disk = "/dev/sda"}, "arch");
    EXPECT_EQ(result.error, "GRUB配置文件更新失败: cfg broke\n");
    EXPECT_TRUE(log.contains("GRUB 配置文件更新失败: cfg broke\n", LogLevel::ERROR)) << log.dump();
    EXPECT_EQ(t.install_runs().size(), 1u);  // GRUB was installed all the same
}

// Both tools are missing and the repair has to end there, returning the check's own error with no
// installation attempted.
TEST(RepairSequence, FailedToolCheckEndsTheRepairUnchanged) {
    RepairTarget t;
    t.target.remove(INSTALL);
    t.target.remove(MKCONFIG);
    LogCapture log;
    OpResult result = chroot_and_repair_grub(t.target.mounted(), {.disk = "/dev/sda"}, "unknown");
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    EXPECT_FALSE(log.contains("使用 grub-install: " + INSTALL));
    // The sequence adds no line of its own for this failure.
    EXPECT_FALSE(log.contains(result.error, LogLevel::ERROR)) << log.dump();
    EXPECT_TRUE(t.install_runs().empty());
}

TEST(RepairSequence, FailedBlsStageIsOnlyAWarning) {
    RepairTarget t;
    // grub.cfg that loads BLS entries; no kernel-install in the target, and a
    // directory standing where the hand-made entry would be written.
    t.target.write_file("/boot/grub2/grub.cfg", "insmod blscfg\nblscfg\n");
    // A directory with the entry's exact file name makes writing the file fail even for root,
    // which mere permissions would not stop.
    t.target.mkdir("/boot/loader/entries/unknown-6.1.0-test.conf");
    LogCapture log;
    OpResult result = chroot_and_repair_grub(t.target.mounted(), {.disk = "/dev/sda"}, "fedora");
    EXPECT_TRUE(result.ok) << log.dump();
    bool warned = false;
    // Other warnings may be logged too, so one with this beginning is enough.
    for (const auto& w : log.messages(LogLevel::WARNING)) warned = warned || w.rfind("BLS 恢复失败: ", 0) == 0;
    EXPECT_TRUE(warned) << log.dump();
}

// Without EFI variables the removable installation comes first, and a second run ending in
// --no-nvram follows although the first succeeded. The exact word lists also show that no standard
// run is tried before them.
TEST(RepairSequence, LiveEnvironmentPrefersRemovableMode) {
    RepairTarget t(true);
    LogCapture log;
    ASSERT_TRUE(chroot_and_repair_grub(t.target.mounted(), {.options = {.uefi = true}}, "debian").ok) << log.dump();
    EXPECT_TRUE(log.contains("检测到 Live 环境（无法访问 EFI 变量）", LogLevel::INFO));
    auto runs = t.install_runs();
    ASSERT_EQ(runs.size(), 2u) << log.dump();
    EXPECT_EQ(runs[0], (std::vector<std::string>{"--target=x86_64-efi", "--efi-directory=/boot/efi", "--removable",
                                                 "--force"}));
    EXPECT_EQ(runs[1].back(), "--no-nvram");
    // The fallback image exists, so the hints speak of removable mode.
    EXPECT_TRUE(log.contains("【重要】使用可移动模式安装 (EFI Fallback)", LogLevel::INFO)) << log.dump();
}

// The sequence has to put the target's own resolv.conf back however it ends: on a refusal before
// any work, after a failed stage and after success. The caller replaces the file beforehand, as
// the test does.
TEST(RepairSequence, TargetResolvConfIsPutBackOnEveryReturnPath) {
    struct Case {
        const char* name;
        std::string disk;
        std::string id;
        std::function<void(RepairTarget&)> prepare;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"RefusedEntryName", "/dev/sda", "..", [](RepairTarget&) {}, false},
        {"RefusedDisk", "", "GRUB", [](RepairTarget&) {}, false},
        {"FailedInstallation", "/dev/sda", "GRUB", [](RepairTarget& t) { t.fail_bios(); }, false},
        {"FailedConfiguration", "/dev/sda", "GRUB",
         [](RepairTarget& t) { t.target.write_file("/.fixture/mkconfig-fails", ""); }, false},
        {"Success", "/dev/sda", "GRUB", [](RepairTarget&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepairTarget t;
        c.prepare(t);
        // Has to be written before the replacement, which is what sets this text aside for the
        // later restore.
        t.target.write_file("/etc/resolv.conf", "nameserver 192.0.2.1 # the target's own\n");
        ASSERT_TRUE(replace_target_resolv_conf(t.target.mounted()));
        // Makes sure the file really was replaced. Otherwise the last comparison would hold even
        // if nothing were ever put back.
        ASSERT_EQ(t.target.read_file("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
        LogCapture log;
        OpResult result = chroot_and_repair_grub(t.target.mounted(), {.disk = c.disk, .options = {.bootloader_id = c.id}}, "arch");
        EXPECT_EQ(result.ok, c.ok) << log.dump();
        EXPECT_EQ(t.target.read_file("/etc/resolv.conf"), "nameserver 192.0.2.1 # the target's own\n");
    }
}

// The firmware boot entry after a UEFI installation: written through
// efibootmgr on the live system, shown in the hints, skipped on request, and
// never a reason for the repair to fail.
struct FirmwareEntryStepCase {
    const char* name;
    bool is_uefi;
    bool firmware_entry;
    bool efibootmgr_fails;
    bool efibootmgr_runs;
    // Empty means that no line is looked for, as in the BIOS row.
    std::string line;  // logged at `level`
    LogLevel level;
};

void PrintTo(const FirmwareEntryStepCase& c, std::ostream* os) { *os << c.name; }

class FirmwareEntryStep : public ::testing::TestWithParam<FirmwareEntryStepCase> {};

TEST_P(FirmwareEntryStep, FollowsASuccessfulUefiInstallation) {
    const auto& c = GetParam();
    RepairTarget t;
    t.machine_.write("proc/mounts", "efivarfs /sys/firmware/efi/efivars efivarfs rw,nosuid 0 0\n");
    // Copies the kernel's sysfs layout: the partition directory lies inside its disk's directory
    // and holds its number. Following the link for vdb1 therefore yields disk vdb and partition 1.
    t.machine_.write("sys/devices/virtual/block/vdb/vdb1/partition", "1\n");
    t.machine_.mkdir("sys/class/block");
    // The link is relative, so it resolves inside the temporary machine: from sys/class/block two
    // steps up is sys, then down into devices.
    fs::create_symlink("../../devices/virtual/block/vdb/vdb1", t.machine_.path() + "/sys/class/block/vdb1");
    FakeTools tools;
    tools.add("blkid", "echo 0f6ab9a3-3c49-4f1b-9a43-3f4b8f2d6e11");
    // Each call adds its arguments to the file that calls_of reads, then answers by its first
    // word: -v gives a boot order, -c the new entry Boot0002, the number the hint below expects.
    // The failing form exits with 2 for any arguments, so already the reading of the entries
    // fails.
    tools.add("efibootmgr", std::string("printf '%s\\n' \"$*\" >> ") + tools.calls_file("efibootmgr") + "\n" +
                                (c.efibootmgr_fails ? "echo 'EFI variables are not supported' >&2; exit 2\n"
                                                    : "case \"$1\" in -v) echo 'BootOrder: 0000';; "
                                                      "-c) echo 'Boot0002* GRUB';; esac\n"));
    // Built by hand over the same root, so that the mount layout names /dev/vdb1, the partition
    // prepared in sysfs above.
    Target target(t.target.root(), MountLayout{"/dev/vdb2", std::nullopt, std::nullopt, "/dev/vdb1"});
    LogCapture log;
    OpResult result = chroot_and_repair_grub(
        target, {.disk = "/dev/vdb", .options = {.uefi = c.is_uefi, .firmware_entry = c.firmware_entry}}, "arch");
    EXPECT_TRUE(result.ok) << result.error << "\n" << log.dump();
    EXPECT_EQ(!tools.calls_of("efibootmgr").empty(), c.efibootmgr_runs) << log.dump();
    if (!c.line.empty()) EXPECT_TRUE(log.contains(c.line, c.level)) << log.dump();
    const std::string hint = "已写入固件启动项 Boot0002 'GRUB' -> \\EFI\\GRUB\\grubx64.efi，并设为第一启动项";
    // The hint has to appear in the row that expects it and be absent in the others, so a failed
    // or skipped entry is not reported as written.
    EXPECT_EQ(log.contains(hint, LogLevel::INFO), c.line == hint) << log.dump();
    // The heading follows the request alone, so it is logged even in the row where efibootmgr then
    // fails.
    EXPECT_EQ(log.contains("写入固件启动项", LogLevel::STEP), c.is_uefi && c.firmware_entry) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareEntryStep,
    ::testing::Values(
        FirmwareEntryStepCase{"WrittenAndNamedInTheHints", true, true, false, true,
                              "已写入固件启动项 Boot0002 'GRUB' -> \\EFI\\GRUB\\grubx64.efi，并设为第一启动项",
                              LogLevel::INFO},
        FirmwareEntryStepCase{"FailureIsOnlyAWarning", true, true, true, true,
                              "读取固件启动项失败: EFI variables are not supported\n", LogLevel::WARNING},
        FirmwareEntryStepCase{"TurnedOff", true, false, false, false, "已按选项跳过固件启动项", LogLevel::INFO},
        FirmwareEntryStepCase{"BiosRepairWritesNone", false, true, false, false, "", LogLevel::INFO}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A stop asked for while a stage runs lets that stage finish; the repair
// ends at the next boundary without starting another stage.
TEST(RepairSequenceStop, EndsAtTheNextStageBoundary) {
    const struct {
        const char* name;
        // 0 stops at the first question and 3 lets three boundaries pass, so that grub-install has
        // run but the configuration has not been written. 1000 is more than the repair asks, which
        // makes it the row without a stop.
        int answers_before_stop;  // boundaries passed before the stop is seen
        std::vector<std::string> install_targets;
        bool config_written;
    } cases[] = {
        {"after the tool check", 0, {}, false},
        {"after the kernels", 1, {}, false},
        {"after the BLS entries", 2, {}, false},
        {"after the BIOS installation", 3, {"--target=i386-pc"}, false},
        {"never", 1000, {"--target=i386-pc"}, true},
    };
    for (const auto& c : cases) {
        RepairTarget t;
        // Needed for the last row: without this text grub-mkconfig writes no file, and the check
        // for grub.cfg could not tell a finished repair from a stopped one.
        t.config_text("menuentry 'Test' {\n}\n");
        int asked = 0;
        LogCapture log;
        // The last argument is the stop question. The counter goes up with each call, so with 2
        // the answers are no, no, yes.
        OpResult result = chroot_and_repair_grub(t.target.mounted(),
                                                 {.disk = "/dev/sda", .options = {.fallback = false, .firmware_entry = false}},
                                                 "debian", [&] { return asked++ >= c.answers_before_stop; });
        const bool stopped = c.answers_before_stop < 1000;
        EXPECT_EQ(result.ok, !stopped) << c.name << "\n" << log.dump();
        if (stopped) {
            EXPECT_EQ(result.error, REPAIR_STOPPED_TEXT) << c.name;
            EXPECT_TRUE(log.contains("修复被中断，跳过剩余阶段", LogLevel::WARNING)) << c.name;
        }
        EXPECT_EQ(t.install_targets(), c.install_targets) << c.name;
        // RepairTarget creates /boot/grub but no grub.cfg, so the file's presence shows that the
        // configuration stage ran.
        EXPECT_EQ(t.target.exists("/boot/grub/grub.cfg"), c.config_written) << c.name;
    }
}

// The counterpart to the TargetDisk rows: with UEFI on, a hybrid run still needs a usable disk for
// its BIOS part, and a non-empty bad path is refused before any tool is called.
TEST(RepairSequenceDisk, HybridRunRefusesAnUnusableDiskBeforeAnyWork) {
    RepairTarget t;
    LogCapture log;
    OpResult result = chroot_and_repair_grub(
        t.target.mounted(), {.disk = "/dev/sda;reboot", .options = {.uefi = true, .hybrid = true, .fallback = false}},
        "debian");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "无效的目标磁盘路径: /dev/sda;reboot");
    EXPECT_TRUE(t.target.calls().empty()) << log.dump();
}

}  // namespace

namespace {

// Other systems stay in the menu: the setting is in /etc/default/grub
// before grub.cfg is made (grub-mkconfig here keeps a copy of what it
// read), os-prober is there, and a Windows fallback image is replaced only
// then.
struct OtherSystemsCase {
    const char* name;
    bool uefi;
    bool windows_on_esp;              // EFI/Microsoft and a Windows EFI/Boot/bootx64.efi
    std::vector<std::string> named;   // found before the mount (RepairRequest::other_systems)
    bool keep;                        // RepairOptions::keep_other_systems
    bool os_prober;                   // the target has it
    // Also the expected answer to whether the Windows fallback image is replaced, since that is
    // allowed only when the setting was written.
    bool setting_written;
    std::string line;                 // logged (warning when not kept, else info)
};

void PrintTo(const OtherSystemsCase& c, std::ostream* os) { *os << c.name; }

class OtherSystemsInMenu : public ::testing::TestWithParam<OtherSystemsCase> {};

// Written to both Windows files below. Content that still equals this text means that the file was
// left alone.
const std::string BOOT_MANAGER = "MZ stand-in boot manager";
const std::string DEFAULT_GRUB = "GRUB_TIMEOUT=5\n";

TEST_P(OtherSystemsInMenu, SettingOsProberAndTheWindowsFallback) {
    const OtherSystemsCase& c = GetParam();
    RepairTarget t(true);  // live: the removable run would come first
    // Takes the place of RepairTarget's grub-mkconfig. It copies the settings file at the moment
    // it runs, so the copy shows what was in force when grub.cfg was made; a setting written too
    // late would be missing from it.
    t.target.add_tool(MKCONFIG, 0, "", "", "cp /etc/default/grub /.fixture/default-seen; mkdir -p /boot/grub; : > \"$2\"");
    t.target.write_file("/etc/default/grub", DEFAULT_GRUB);
    if (c.os_prober) t.target.add_tool("/usr/bin/os-prober");
    if (c.windows_on_esp) {
        t.target.write_file("/boot/efi/EFI/Microsoft/Boot/bootmgfw.efi", BOOT_MANAGER);
        t.target.write_file("/boot/efi/EFI/Boot/bootx64.efi", BOOT_MANAGER);
    }
    // For Windows on the ESP `named` stays empty, so the repair has to find it in the mounted
    // target by itself. The NTFS row relies on the name handed over here.
    RepairRequest request{.disk = "/dev/sda", .options = {.uefi = c.uefi, .keep_other_systems = c.keep},
                          .other_systems = c.named};
    LogCapture log;
    ASSERT_TRUE(chroot_and_repair_grub(t.target.mounted(), request, "arch").ok) << log.dump();

    const std::string seen = t.target.read_file("/.fixture/default-seen");
    EXPECT_EQ(seen.find("GRUB_DISABLE_OS_PROBER=false") != std::string::npos, c.setting_written) << seen;
    // The file has to be byte for byte the same when the setting is not written, so no other edit
    // may slip in either.
    EXPECT_EQ(t.target.read_file("/etc/default/grub") != DEFAULT_GRUB, c.setting_written);
    // Not keeping the other systems is a warning, with one exception: having found none is plain
    // information, although nothing is written then either.
    EXPECT_TRUE(log.contains(c.line, c.setting_written || c.line == "未发现其他系统" ? LogLevel::INFO : LogLevel::WARNING))
        << log.dump();
    if (c.windows_on_esp) {
        // Microsoft's own boot manager stays as it is in each of these rows; only the fallback
        // image may change.
        EXPECT_EQ(t.target.read_file("/boot/efi/EFI/Microsoft/Boot/bootmgfw.efi"), BOOT_MANAGER);
        // Replaced only with Windows in the menu; else no --removable run at all.
        EXPECT_EQ(t.target.read_file("/boot/efi/EFI/Boot/bootx64.efi") != BOOT_MANAGER, c.setting_written)
            << log.dump();
        // Checked besides the file, because the image could also stay unchanged after a
        // --removable run that had failed.
        bool removable = false;
        for (const auto& run : t.install_runs())
            for (const auto& word : run) removable = removable || word == "--removable";
        EXPECT_EQ(removable, c.setting_written);
    }
}

// The warning names the systems that will be missing from the menu, here the one found on the ESP.
const std::string NOT_HAD = "无法获得 os-prober：GRUB 菜单中不会有其他系统（Windows（ESP 的 EFI/Microsoft））。"
                            "可在修复后的系统中安装 os-prober，再运行 update-grub";

// The flags in a row are uefi, windows_on_esp, then after the names keep, os_prober and
// setting_written. The setting is written only where another system exists, the option is on and
// os-prober is there; each of the other rows lacks one of these.
INSTANTIATE_TEST_SUITE_P(
    Machines, OtherSystemsInMenu,
    ::testing::Values(
        OtherSystemsCase{"WindowsOnTheEsp", true, true, {}, true, true, true,
                         "发现其他系统: Windows（ESP 的 EFI/Microsoft）"},
        // No network to install os-prober with: said plainly, nothing set, Windows' fallback kept.
        OtherSystemsCase{"OsProberCannotBeHad", true, true, {}, true, false, false, NOT_HAD},
        OtherSystemsCase{"NoOtherSystemsOption", true, true, {}, false, true, false,
                         "已按选项不把其他系统加入 GRUB 菜单（--no-other-systems）：修复后菜单中没有它们"},
        // BIOS: Windows on its NTFS partition, found before the mount.
        OtherSystemsCase{"BiosWindowsOnNtfs", false, false, {"Windows（NTFS 分区 /dev/sda1）"}, true, true, true,
                         "发现其他系统: Windows（NTFS 分区 /dev/sda1）"},
        OtherSystemsCase{"NothingElse", true, false, {}, true, true, false, "未发现其他系统"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
