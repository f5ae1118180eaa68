// `grub-repair-cli repair`: the refusals and their texts, the questions on a
// terminal (the summary of what will be written and the ESP question), and
// whole runs on a real loop-device image whose root holds the chroot
// fixture (the mounting is real, the target's tools are stand-ins). The log
// is on standard error, the outcome alone on standard output, and every
// run keeps its log in a file.
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chroot_fixture.h"
#include "cli_process.h"
#include "loop_image.h"
#include "mount_table.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using grub_repair::testing::announced_mount_points;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::CliOptions;
using grub_repair::testing::CliProcess;
using grub_repair::testing::CliResult;
using grub_repair::testing::LoopImage;
using grub_repair::testing::PartitionTable;

const std::string MOUNT_PREFIX = "/mnt_grub_repair_";

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- running the program ------------------------------------------------

// The words after the program's name: "repair" and `args`.
std::vector<std::string> repair_args(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"repair"};
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Standard input on `stdin_fd` (/dev/null when -1).
CliOptions on_stdin(int stdin_fd) {
    CliOptions options;
    options.stdin_fd = stdin_fd;
    return options;
}

CliResult run_cli(const std::vector<std::string>& args, int stdin_fd = -1) {
    return grub_repair::testing::run_cli(repair_args(args), on_stdin(stdin_fd));
}

// ---- the kept logs --------------------------------------------------------

// Every run of this program keeps its log in a temporary directory, never
// in the machine's /var/log.
class KeptLogs : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<grub_repair::testing::TempDir>("kept-logs");
        ::setenv("GRUB_REPAIR_LOG_DIR", dir_->path().c_str(), 1);
    }
    void TearDown() override { dir_.reset(); }
    static std::set<std::string> files() {
        std::set<std::string> out;
        const char* dir = std::getenv("GRUB_REPAIR_LOG_DIR");
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().string());
        return out;
    }

private:
    std::unique_ptr<grub_repair::testing::TempDir> dir_;
};
[[maybe_unused]] ::testing::Environment* const kept_logs = ::testing::AddGlobalTestEnvironment(new KeptLogs);

// The one file a run added to the kept logs ("" when none or several).
std::string new_log_file(const std::set<std::string>& before) {
    std::string found;
    for (const auto& f : KeptLogs::files()) {
        if (before.count(f)) continue;
        if (!found.empty()) return "";
        found = f;
    }
    return found;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- refusals ------------------------------------------------------------

const std::string ESP_QUESTION =
    "[WARN] 警告: 您选择了 UEFI 模式，但未选择 EFI 系统分区 (ESP)。\n这可能导致修复失败。是否继续？ [y/N]\n";
const std::string NO_TERMINAL = "[ERROR] 标准输入不是终端，无法确认；如要继续请加 --yes\n";
const std::string CONFIRM_QUESTION = "[WARN] 确认修复: 开始修复？ [y/N]\n";
const std::string CONFIRMED_BY_YES = CONFIRM_QUESTION + "[INFO] 已指定 --yes，继续\n";

// The summary for a BIOS run of `root` onto `disk`.
std::string bios_summary(const std::string& root, const std::string& disk) {
    return "将修复 " + root + " 上的系统，写入以下位置：\n• BIOS 引导代码 → 磁盘 " + disk +
           " 的开头（MBR 及其后的空隙，或 BIOS 启动分区）\n• grub.cfg 和 GRUB 模块 → 根分区 " + root +
           " 的 /boot/grub（Red Hat 系为 /boot/grub2）\n\n缺少 GRUB 工具、内核或 initramfs 时，会在目标系统中安装或重新生成。\n"
           "其他磁盘和分区不会被写入。\n";
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the whole standard error; empty: not checked (usage errors)
};

TEST(RepairCli, RefusesBeforeAnyWorkWithExit2) {
    const RefusalCase cases[] = {
        {"nothing given", {}, "[ERROR] 错误: 请选择目标系统的根分区！\n"},
        {"no root, the disk check does not come first", {"--bios"}, "[ERROR] 错误: 请选择目标系统的根分区！\n"},
        {"BIOS without disk", {"--root", "/dev/sda2", "--bios"},
         "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n"},
        {"empty disk counts as none", {"--root", "/dev/sda2", "--bios", "--disk", ""},
         "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n"},
        {"UEFI without ESP and no terminal", {"--root", "/dev/sda2", "--uefi"}, ESP_QUESTION + NO_TERMINAL},
        {"the summary cannot be confirmed without a terminal", {"--root", "/dev/sda2", "--bios", "--disk", "/dev/sda"},
         bios_summary("/dev/sda2", "/dev/sda") + CONFIRM_QUESTION + NO_TERMINAL + "[WARN] 已取消修复，没有写入任何内容\n"},
        {"--uefi and --bios together", {"--root", "/dev/sda2", "--uefi", "--bios"}, ""},
        {"an unknown option", {"--root", "/dev/sda2", "--bios", "--disk", "/dev/sda", "--force"}, ""},
    };
    for (const auto& c : cases) {
        const auto logs_before = KeptLogs::files();
        CliResult r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.out << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err) << c.name;
        }
        EXPECT_EQ(r.out, "") << c.name << ": no outcome without a run";
        EXPECT_EQ(r.err.find("GRUB 引导修复过程开始"), std::string::npos) << c.name;
        EXPECT_EQ(KeptLogs::files(), logs_before) << c.name << ": no run, no kept log";
    }
}

// Every device path, subvolume and entry name the user typed is checked
// before anything is mounted, in every mode: a disk that only a hybrid or
// UEFI run would hand to grub-install, a path long enough to have crashed
// the check, a subvolume name that would add mount options.
TEST(RepairCli, RefusesUnusableInputBeforeMounting) {
    const std::string long_path = "/dev/" + std::string(30000, 'a');
    const std::string root = "/dev/grub-repair-no-such-disk";
    const RefusalCase cases[] = {
        {"a 30,000-character root", {"--root", long_path, "--bios", "--disk", "/dev/sda"},
         "[ERROR] 错误: 无效的根分区路径: " + long_path + "\n"},
        {"a 30,000-character disk", {"--root", root, "--bios", "--disk", long_path},
         "[ERROR] 错误: 无效的目标磁盘路径: " + long_path + "\n"},
        {"a disk with shell syntax in UEFI mode", {"--root", root, "--uefi", "--esp", "/dev/sda1", "--disk", "/dev/sda;reboot"},
         "[ERROR] 错误: 无效的目标磁盘路径: /dev/sda;reboot\n"},
        {"a disk outside /dev in hybrid mode", {"--root", root, "--uefi", "--hybrid", "--esp", "/dev/sda1", "--disk", "../sda"},
         "[ERROR] 错误: 无效的目标磁盘路径: ../sda\n"},
        {"a /boot with a blank", {"--root", root, "--bios", "--disk", "/dev/sda", "--boot", "/dev/sda 3"},
         "[ERROR] 错误: 无效的/boot分区路径: /dev/sda 3\n"},
        {"an ESP in BIOS mode still checked", {"--root", root, "--bios", "--disk", "/dev/sda", "--esp", "/dev/../sda1"},
         "[ERROR] 错误: 无效的EFI分区路径: /dev/../sda1\n"},
        {"a subvolume that adds a mount option", {"--root", root, "--bios", "--disk", "/dev/sda", "--subvol", "@,dev=/dev/sdb"},
         "[ERROR] 错误: 无效的 Btrfs 子卷名称: @,dev=/dev/sdb（不能含逗号或控制字符）\n"},
        {"the fallback directory as entry name", {"--root", root, "--uefi", "--esp", "/dev/sda1", "--bootloader-id", "boot"},
         "[ERROR] 错误: 无效的 EFI 启动项名称: boot（BOOT 是 EFI Fallback 引导目录）\n"},
    };
    for (const auto& c : cases) {
        CliResult r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err.substr(0, 2000) << r.out;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

TEST(RepairCli, FirmwareDecidesTheDefaultMode) {
    const bool efi = fs::exists("/sys/firmware/efi");
    CliResult r = run_cli({"--root", "/dev/sda2"});
    EXPECT_EQ(r.status, 2);
    if (efi) {
        EXPECT_EQ(r.err, ESP_QUESTION + NO_TERMINAL) << "EFI firmware: UEFI mode, which asks for the ESP";
    } else {
        EXPECT_EQ(r.err, "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n") << "no EFI: BIOS mode";
    }
}

// A root that cannot be mounted: the run starts and stops at the mount.
const char* NO_SUCH_ROOT = "/dev/grub-repair-no-such-disk";

struct AnswerCase {
    const char* name;
    std::string typed;  // on the terminal; empty: no terminal
    std::vector<std::string> extra_args;
    int status;
};

// Two questions on a terminal: the ESP one, then the summary's.
TEST(RepairCli, QuestionsAreAskedOnATerminalOrTakeYes) {
    const AnswerCase cases[] = {
        {"answer n to the ESP question", "n\n", {}, 2},
        {"just enter", "\n", {}, 2},
        {"y to the ESP question, n to the summary", "y\nn\n", {}, 2},
        {"y to both", "y\ny\n", {}, 3},
        {"YES to both", " YES\nyes\n", {}, 3},
        {"--yes without a terminal", "", {"--yes"}, 3},
    };
    const std::string summary_head = std::string("将修复 ") + NO_SUCH_ROOT + " 上的系统，写入以下位置：\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--root", NO_SUCH_ROOT, "--uefi"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        int master = -1, slave = -1;
        if (!c.typed.empty()) {
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
        }
        CliResult r = run_cli(args, slave);
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind(ESP_QUESTION, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(NO_TERMINAL), std::string::npos);
        const size_t summary = r.err.find(summary_head);
        if (c.typed != "n\n" && c.typed != "\n") {
            ASSERT_NE(summary, std::string::npos) << "the summary comes after the ESP question\n" << r.err;
            EXPECT_LT(summary, r.err.find(CONFIRM_QUESTION)) << r.err;
        }
        if (c.status == 3) {
            EXPECT_NE(r.err.find("[INFO] EFI 分区: 无\n"), std::string::npos);
            EXPECT_NE(r.err.find("[INFO] 目标磁盘: N/A (UEFI only)\n"), std::string::npos);
            EXPECT_EQ(r.out.rfind("修复失败: 无法挂载目标系统:\n", 0), 0u) << r.out;
        } else {
            EXPECT_EQ(r.err.find("GRUB 引导修复过程开始"), std::string::npos);
            EXPECT_EQ(r.out, "");
        }
    }
}

// Nothing is mounted yet while a question waits: a signal ends the program at once.
TEST(RepairCli, SignalWhileAskingEndsWith130) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    CliProcess cli(repair_args({"--root", NO_SUCH_ROOT, "--uefi"}), on_stdin(slave));
    ::close(slave);
    ASSERT_TRUE(cli.wait_for_log("[y/N]\n")) << cli.finish().err;
    cli.signal(SIGINT);
    CliResult r = cli.finish();
    ::close(master);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, ESP_QUESTION + "[WARN] 收到信号 SIGINT，尚未挂载任何分区，退出\n");
    EXPECT_EQ(r.out, "");
}

TEST(RepairCli, FailedMountLogsTheRunAndPrintsOnlyTheOutcome) {
    const auto logs_before = KeptLogs::files();
    CliResult r = run_cli({"--root", NO_SUCH_ROOT, "--disk", "/dev/sda", "--bios", "--esp", "/dev/sda1", "--yes"});
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string head = bios_summary(NO_SUCH_ROOT, "/dev/sda") + CONFIRMED_BY_YES + "[STEP] " +
                             std::string(60, '=') + "\n[STEP] GRUB 引导修复过程开始\n[STEP] " + std::string(60, '=') +
                             "\n[INFO] 根分区: " + NO_SUCH_ROOT +
                             "\n[INFO] /boot 分区: 无\n[INFO] EFI 分区: /dev/sda1\n[INFO] 目标磁盘: /dev/sda\n"
                             "[INFO] UEFI 模式: 否\n[INFO] Btrfs 子卷: 无\n[STEP] 正在挂载目标系统分区...\n";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    size_t dialog = r.err.rfind("\n[ERROR] 修复失败: 无法挂载目标系统:\n");
    ASSERT_NE(dialog, std::string::npos) << r.err;
    // After the dialog's first line only its own text follows: no other console line.
    EXPECT_EQ(r.err.find("\n[", dialog + 1), std::string::npos) << r.err.substr(dialog);
    EXPECT_EQ(r.err.find("正在卸载目标系统分区"), std::string::npos);
    EXPECT_EQ(r.err.find("GRUB 修复过程结束"), std::string::npos);
    // Standard output: the outcome alone, naming the kept log.
    const std::string log_file = new_log_file(logs_before);
    ASSERT_FALSE(log_file.empty());
    const std::string outcome = r.err.substr(dialog + std::string("\n[ERROR] ").size());
    EXPECT_EQ(r.out, outcome) << "the closing dialog, as logged";
    EXPECT_TRUE(ends_with(r.out, "\n日志文件: " + log_file + "\n")) << r.out;
}

// A log that cannot be kept is a warning right below the opening banner.
TEST(RepairCli, LogThatCannotBeKeptIsSaidBelowTheBanner) {
    const std::string kept_dir = std::getenv("GRUB_REPAIR_LOG_DIR");
    const std::string blocked = kept_dir + "/not-a-directory";
    std::ofstream(blocked) << "x";
    ::setenv("GRUB_REPAIR_LOG_DIR", (blocked + "/logs").c_str(), 1);
    CliResult r = run_cli({"--root", NO_SUCH_ROOT, "--disk", "/dev/sda", "--bios", "--yes"});
    ::setenv("GRUB_REPAIR_LOG_DIR", kept_dir.c_str(), 1);
    fs::remove(blocked);
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string head = bios_summary(NO_SUCH_ROOT, "/dev/sda") + CONFIRMED_BY_YES + "[STEP] " +
                             std::string(60, '=') + "\n[STEP] GRUB 引导修复过程开始\n[STEP] " + std::string(60, '=') +
                             "\n[WARN] 无法保存日志文件: ";
    EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
}

// The mount names what it was given in its banner: the ESP only in UEFI mode.
TEST(RepairCli, EspGoesToTheMountOnlyInUefiMode) {
    struct Case {
        std::vector<std::string> mode;
        std::string banner;
    };
    const std::string root = std::string("根分区: ") + NO_SUCH_ROOT;
    const Case cases[] = {
        {{"--bios"}, "[STEP] 详情: " + root + ", /boot: 无, EFI: 无\n"},
        {{"--bios", "--hybrid"}, "[STEP] 详情: " + root + ", /boot: 无, EFI: 无\n"},
        {{"--uefi"}, "[STEP] 详情: " + root + ", /boot: 无, EFI: /dev/sda1\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--root", NO_SUCH_ROOT, "--disk", "/dev/sda", "--esp", "/dev/sda1", "--yes"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        CliResult r = run_cli(args);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("[INFO] EFI 分区: /dev/sda1\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.banner), std::string::npos) << c.mode[0] << "\n" << r.err;
    }
}

// ---- whole runs on a loop-device image -------------------------------------

std::vector<std::pair<std::string, std::string>> read_mounts() {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string source, target;
        fields >> source >> target;
        out.emplace_back(source, target);
    }
    return out;
}

// What the tool left behind: mounts of the image, mounts at or below the
// run's own mount points, and those directories.
std::vector<std::string> leftovers(const std::string& device, const std::string& out) {
    const auto own = announced_mount_points(out);
    std::vector<std::string> found;
    for (const auto& [source, target] : read_mounts()) {
        bool below = false;
        for (const auto& dir : own) below = below || target == dir || target.rfind(dir + "/", 0) == 0;
        if (below || source.rfind(device + "p", 0) == 0) found.push_back("mount " + source + " on " + target);
    }
    for (const auto& dir : own)
        if (fs::exists(fs::symlink_status(dir))) found.push_back("directory " + dir);
    return found;
}

// Takes down whatever a failing run left at the mount points it announced
// (and only there), so a failed test does not leave the machine mounted.
// Reads the output of the watched process when the scope ends, after the
// process itself has been ended.
class MountPointJanitor {
public:
    ~MountPointJanitor() {
        std::set<std::string> dirs = mount_points_;
        if (watched_) dirs.merge(announced_mount_points(watched_->so_far().err));
        for (const auto& dir : dirs) {
            std::string cmd = "umount -R -l '" + dir + "' 2>/dev/null; rmdir '" + dir + "' 2>/dev/null";
            if (std::system(cmd.c_str()) != 0) {
                // Nothing was mounted there or it is gone already.
            }
        }
    }
    MountPointJanitor() = default;
    explicit MountPointJanitor(const CliProcess& process) : watched_(&process) {}
    void take(const std::string& out) { mount_points_.merge(announced_mount_points(out)); }

private:
    std::set<std::string> mount_points_;
    const CliProcess* watched_ = nullptr;
};

// A disk with a Debian-like root (the chroot fixture) on partition 1, a
// BIOS boot partition without a file system as 2 (a BIOS installation onto
// GPT needs one), and the rest as 3.
class TargetImage {
public:
    TargetImage() : image(96, PartitionTable::gpt, {{64}, {1, grub_repair::testing::GPT_BIOS_BOOT}, {0}}) {}

    void prepare(const std::string& marker = "") {
        target.set_os_release("ID=debian\nNAME=\"Debian GNU/Linux\"\n");
        target.lay_out_repairable_debian();
        if (!marker.empty()) target.write_file("/.fixture/" + marker, "");
        image.format_ext4(1);
        image.fill(1, target.root());
    }
    std::string read_back(const std::string& target_path) {
        std::string mnt = image.mount(1);
        std::stringstream text;
        {
            std::ifstream in(mnt + target_path);
            text << in.rdbuf();
        }
        image.unmount(mnt);
        return text.str();
    }

    ChrootFixture target;
    LoopImage image;
};

const std::string SUCCESS_DIALOG =
    "修复成功: GRUB 引导修复已完成！\n\n请重启系统以验证修复结果。\n如果仍无法启动，请检查BIOS设置中的启动顺序。";
const std::string FAILURE_DIALOG = "修复失败: GRUB 引导修复过程中发生错误。\n请检查日志并尝试手动修复。";

struct ImageCase {
    const char* name;
    const char* marker;  // file placed in /.fixture of the target
    bool root_without_file_system;
    bool give_disk;
    int status;
    std::string last_log;  // the end of standard error before the closing dialog
    std::string outcome;   // standard output before the kept log's name; empty: nothing printed
};

// The kept log holds every console line of the run from its opening
// banner on (here each message's first line), in the same order, and the
// DEBUG lines the console leaves out.
void expect_console_lines_in_log(const std::string& console, const std::string& log_file) {
    const std::string kept = read_text(log_file);
    EXPECT_EQ(kept.substr(std::string("[12:34:56] ").size(), 68), "[STEP] " + std::string(60, '=') + "\n")
        << "the opening banner comes first";
    std::istringstream lines(console.substr(console.find("[STEP] " + std::string(60, '='))));
    std::string line;
    size_t at = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '[') continue;  // later lines of a message
        const size_t found = kept.find("] " + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "console line missing from the kept log, or out of order: " << line;
        at = found + line.size();
    }
    EXPECT_NE(kept.find("] [DEBUG] "), std::string::npos) << "the kept log has every level";
    EXPECT_EQ(console.find("[DEBUG] "), std::string::npos) << "the console only INFO and up";
}

TEST(RepairCliImage, ExitStatusOutcomeKeptLogAndNothingLeftMounted) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    const std::string sep(60, '=');
    const ImageCase cases[] = {
        {"repaired", "", false, true, 0,
         "[SUCCESS] 所有分区已成功卸载\n[STEP] " + sep + "\n[STEP] GRUB 修复过程结束\n[STEP] " + sep + "\n", SUCCESS_DIALOG},
        {"grub-install fails", "bios-fails", false, true, 1, "[STEP] GRUB 修复过程结束\n[STEP] " + sep + "\n",
         FAILURE_DIALOG},
        {"root without a file system", "", true, true, 3, "", "修复失败: 无法挂载目标系统:\n"},
        {"refused: BIOS without disk", "", false, false, 2, "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountPointJanitor janitor;
        TargetImage t;
        t.prepare(c.marker);
        const auto logs_before = KeptLogs::files();
        std::vector<std::string> args = {"--root", t.image.partition(c.root_without_file_system ? 2 : 1), "--bios",
                                         "--yes"};
        if (c.give_disk) args.insert(args.end(), {"--disk", t.image.device()});
        CliResult r = run_cli(args);
        janitor.take(r.err);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(leftovers(t.image.device(), r.err), std::vector<std::string>{});
        EXPECT_EQ(r.err.find("修复进度"), std::string::npos) << "no progress line when standard error is no terminal";
        if (c.outcome.empty()) {
            EXPECT_TRUE(ends_with(r.err, c.last_log)) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(KeptLogs::files(), logs_before);
            continue;
        }
        const std::string log_file = new_log_file(logs_before);
        ASSERT_FALSE(log_file.empty()) << "one kept log per run";
        EXPECT_EQ(r.out.rfind(c.outcome, 0), 0u) << r.out;
        EXPECT_TRUE(ends_with(r.out, "\n日志文件: " + log_file + "\n")) << r.out;
        // The closing dialog is the log's last entry too.
        const size_t dialog = r.err.rfind("] " + r.out.substr(0, r.out.find('\n')));
        ASSERT_NE(dialog, std::string::npos) << r.err;
        EXPECT_TRUE(ends_with(r.err.substr(0, r.err.rfind('\n', dialog) + 1), c.last_log)) << r.err;
        expect_console_lines_in_log(r.err, log_file);
        if (c.status == 0 || c.status == 1) {
            // The closing text ends with the way back, before the kept log's name.
            const std::string closing = r.out.substr(0, r.out.rfind("\n日志文件: ") + 1);
            EXPECT_TRUE(ends_with(closing, "\n撤销本次修复: grub-repair-cli undo --root " + t.image.partition(1) +
                                               " --disk " + t.image.device() + "\n"))
                << r.out;
        }
        if (c.status == 0) {
            EXPECT_NE(r.err.find("/usr/sbin/grub-install --target=i386-pc --recheck --force " + t.image.device() +
                                 "\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(t.read_back("/boot/grub/grub.cfg"), "menuentry \"Debian GNU/Linux\" {\n}\n");
        }
        if (c.status == 1) {
            EXPECT_NE(r.err.find("[ERROR] GRUB 修复失败: "), std::string::npos) << r.err;
        }
    }
}

// On a terminal the log shares standard error with a progress line that
// names the stage: drawn after each log line, cleared before the outcome.
TEST(RepairCliImage, ProgressLineOnATerminal) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    MountPointJanitor janitor;
    TargetImage t;
    t.prepare();
    // The terminal as standard error.
    CliOptions options;
    options.stderr_on_terminal = true;
    options.env = {"NO_COLOR=1"};
    const CliResult r =
        grub_repair::testing::run_cli(repair_args({"--root", t.image.partition(1), "--bios", "--disk",
                                                   t.image.device(), "--yes"}),
                                      options);
    const std::string& seen = r.err;
    EXPECT_EQ(r.status, 0) << seen;
    size_t last = 0;
    for (const char* stage : {"1/6 挂载", "2/6 检测", "3/6 准备", "4/6 安装 GRUB", "5/6 生成配置", "6/6 卸载"}) {
        const size_t at = seen.find(std::string("修复进度 ") , last);
        const size_t named = seen.find(stage, last);
        ASSERT_NE(named, std::string::npos) << stage << "\n" << seen;
        EXPECT_LE(at, named);
        last = named;
    }
    EXPECT_NE(seen.find("\r\x1b[K"), std::string::npos) << "the line is redrawn in place";
    EXPECT_EQ(seen.find("\x1b[3"), std::string::npos) << "NO_COLOR: no level colours";
    // The last thing on the terminal is a cleared line after the closing dialog.
    EXPECT_EQ(seen.rfind("\r\x1b[K"), seen.size() - 4) << seen.substr(seen.size() > 300 ? seen.size() - 300 : 0);
    janitor.take(seen);
    EXPECT_EQ(leftovers(t.image.device(), seen), std::vector<std::string>{});
}

const char* signal_text(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
    }
    return "?";
}

const std::string FIRST_STOP_NOTE = "，当前阶段结束后停止并卸载目标系统（再次中断则立即结束正在运行的命令）\n";

// The first stop, from the keyboard, kill, a dropped ssh session or
// Ctrl-\, cuts no command short: grub-install (here two seconds long)
// finishes, the run stops at the end of its stage and unmounts.
TEST(RepairCliImage, FirstStopLetsTheCommandFinishThenUnmounts) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal_text(sig));
        TargetImage t;
        t.prepare("bios-slow");
        CliProcess cli(repair_args({"--root", t.image.partition(1), "--bios", "--disk", t.image.device(), "--yes"}));
        MountPointJanitor janitor(cli);
        ASSERT_TRUE(cli.wait_for_log("/usr/sbin/grub-install --target=i386-pc")) << cli.finish().err;
        cli.signal(sig);
        CliResult r = cli.finish();
        EXPECT_EQ(r.status, 130) << r.out << r.err;
        const std::string note = std::string("[WARN] 收到信号 ") + signal_text(sig) + FIRST_STOP_NOTE;
        EXPECT_NE(r.err.find(note), std::string::npos) << "stderr:\n" << r.err;
        EXPECT_EQ(r.err.find(note), r.err.rfind(note)) << "told once:\n" << r.err;
        EXPECT_NE(r.err.find("[SUCCESS] ✓ 命令成功: 安装 BIOS GRUB 到 " + t.image.device() + "\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("[WARN] 修复被中断，跳过剩余步骤，卸载目标系统\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("[SUCCESS] 所有分区已成功卸载\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("GRUB 修复过程结束"), std::string::npos) << r.err;
        EXPECT_EQ(leftovers(t.image.device(), r.err), std::vector<std::string>{});
        EXPECT_EQ(t.read_back("/.fixture/bios-finished"), "finished\n") << "grub-install ran to its end";
    }
}

// A second stop ends the running command at once (not at its time-out);
// the target is still unmounted.
TEST(RepairCliImage, SecondStopEndsTheRunningCommandAtOnce) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    TargetImage t;
    t.prepare("bios-waits");
    CliProcess cli(repair_args({"--root", t.image.partition(1), "--bios", "--disk", t.image.device(), "--yes"}));
    MountPointJanitor janitor(cli);
    ASSERT_TRUE(cli.wait_for_log("/usr/sbin/grub-install --target=i386-pc")) << cli.finish().err;
    cli.signal(SIGINT);
    cli.read_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(cli.so_far().err.find("✗ 命令失败: 安装 BIOS GRUB"), std::string::npos)
        << "the first stop must not end grub-install:\n" << cli.so_far().err;
    EXPECT_NE(cli.so_far().err.find("[WARN] 收到信号 SIGINT" + FIRST_STOP_NOTE), std::string::npos) << cli.so_far().err;
    const auto second = std::chrono::steady_clock::now();
    cli.signal(SIGTERM);
    CliResult r = cli.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("[WARN] 再次收到信号 SIGTERM，立即结束正在运行的命令，然后卸载目标系统\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[ERROR] ✗ 命令失败: 安装 BIOS GRUB 到 " + t.image.device() + "\n[ERROR] 返回码: -9\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("命令超时"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[SUCCESS] 所有分区已成功卸载\n"), std::string::npos) << r.err;
    EXPECT_EQ(leftovers(t.image.device(), r.err), std::vector<std::string>{});
}

// `repair ... 2>&1 | less`, and less is quit while grub-install runs: the
// log lines and the outcome have nowhere to go, but the repair goes on and
// unmounts.
TEST(RepairCliImage, ClosedOutputPipeDoesNotStopTheRun) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    TargetImage t;
    t.prepare("bios-slow");
    CliProcess cli(repair_args({"--root", t.image.partition(1), "--bios", "--disk", t.image.device(), "--yes"}));
    MountPointJanitor janitor(cli);
    ASSERT_TRUE(cli.wait_for_log("/usr/sbin/grub-install --target=i386-pc")) << cli.finish().err;
    cli.close_outputs();
    CliResult r = cli.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(leftovers(t.image.device(), r.err), std::vector<std::string>{});
    EXPECT_EQ(t.read_back("/boot/grub/grub.cfg"), "menuentry \"Debian GNU/Linux\" {\n}\n");
}

}  // namespace
