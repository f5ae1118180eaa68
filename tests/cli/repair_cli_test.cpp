// `grub-repair-cli repair`: the refusals and their texts, the question on a
// terminal, and whole runs on a real loop-device image whose root holds the
// chroot fixture (the mounting is real, the target's tools are stand-ins).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chroot_fixture.h"
#include "loop_image.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LoopImage;
using grub_repair::testing::PartitionTable;

const std::string MOUNT_PREFIX = "/mnt_grub_repair_";

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// ---- running the program ------------------------------------------------

struct CliResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// The program with its outputs on pipes and its standard input on `stdin_fd`
// (/dev/null when -1).
class CliProcess {
public:
    CliProcess(const std::vector<std::string>& args, int stdin_fd = -1) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, stdin_fd >= 0 ? stdin_fd : null_fd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<std::string> words = {CLI_BINARY, "repair"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, CLI_BINARY, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(null_fd);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (rc != 0) throw std::runtime_error("cannot start " CLI_BINARY);
    }
    ~CliProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }

    // Reads until `text` has appeared on standard output or the program ended
    // (or a safety limit passed, so a broken program cannot hang the test).
    bool wait_for_output(const std::string& text) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (result_.out.find(text) == std::string::npos) {
            if (out_fd_ < 0 || std::chrono::steady_clock::now() > limit) return false;
            pump(200);
        }
        return true;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    // Reads whatever comes for a while; the program keeps running.
    void read_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until && (out_fd_ >= 0 || err_fd_ >= 0)) pump(50);
    }
    // Like a pager that quits: nobody reads standard output any more.
    void close_stdout() {
        if (out_fd_ >= 0) ::close(out_fd_);
        out_fd_ = -1;
    }
    const CliResult& so_far() const { return result_; }

    CliResult finish() {
        while (out_fd_ >= 0 || err_fd_ >= 0) pump(-1);
        if (pid_ > 0) {
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
        }
        return result_;
    }

private:
    void pump(int timeout_ms) {
        pollfd fds[2];
        int n = 0;
        if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
        if (::poll(fds, n, timeout_ms) <= 0) return;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
            std::string& text = fds[i].fd == out_fd_ ? result_.out : result_.err;
            char buf[4096];
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                text.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    CliResult result_;
};

CliResult run_cli(const std::vector<std::string>& args, int stdin_fd = -1) {
    CliProcess process(args, stdin_fd);
    return process.finish();
}

// ---- refusals ------------------------------------------------------------

const std::string ESP_QUESTION =
    "[WARN] 警告: 您选择了 UEFI 模式，但未选择 EFI 系统分区 (ESP)。\n这可能导致修复失败。是否继续？ [y/N]\n";
const std::string NO_TERMINAL = "[ERROR] 标准输入不是终端，无法确认；如要继续请加 --yes\n";

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // the whole standard output; empty: not checked (usage errors)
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
        {"--uefi and --bios together", {"--root", "/dev/sda2", "--uefi", "--bios"}, ""},
        {"an unknown option", {"--root", "/dev/sda2", "--bios", "--disk", "/dev/sda", "--force"}, ""},
    };
    for (const auto& c : cases) {
        CliResult r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.out << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.name;
        }
        EXPECT_EQ(r.out.find("GRUB 引导修复过程开始"), std::string::npos) << c.name;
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
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.out.substr(0, 2000) << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

TEST(RepairCli, FirmwareDecidesTheDefaultMode) {
    const bool efi = fs::exists("/sys/firmware/efi");
    CliResult r = run_cli({"--root", "/dev/sda2"});
    EXPECT_EQ(r.status, 2);
    if (efi) {
        EXPECT_EQ(r.out, ESP_QUESTION + NO_TERMINAL) << "EFI firmware: UEFI mode, which asks for the ESP";
    } else {
        EXPECT_EQ(r.out, "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n") << "no EFI: BIOS mode";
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

TEST(RepairCli, UefiWithoutEspAsksOnATerminalOrTakesYes) {
    const AnswerCase cases[] = {
        {"answer n", "n\n", {}, 2},
        {"just enter", "\n", {}, 2},
        {"answer y", "y\n", {}, 3},
        {"answer YES", " YES\n", {}, 3},
        {"--yes without a terminal", "", {"--yes"}, 3},
    };
    for (const auto& c : cases) {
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
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.rfind(ESP_QUESTION, 0), 0u) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.find(NO_TERMINAL), std::string::npos) << c.name;
        if (c.status == 3) {
            EXPECT_NE(r.out.find("[INFO] EFI 分区: 无\n"), std::string::npos) << c.name;
            EXPECT_NE(r.out.find("[INFO] 目标磁盘: N/A (UEFI only)\n"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(r.out.find("GRUB 引导修复过程开始"), std::string::npos) << c.name;
        }
    }
}

// Nothing is mounted yet while the question waits: a signal ends the program at once.
TEST(RepairCli, SignalWhileAskingEndsWith130) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    CliProcess cli({"--root", NO_SUCH_ROOT, "--uefi"}, slave);
    ::close(slave);
    ASSERT_TRUE(cli.wait_for_output("[y/N]\n")) << cli.finish().out;
    cli.signal(SIGINT);
    CliResult r = cli.finish();
    ::close(master);
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_EQ(r.out, ESP_QUESTION + "[WARN] 收到信号 SIGINT，尚未挂载任何分区，退出\n");
}

TEST(RepairCli, FailedMountPrintsTheRunAndTheDialogLast) {
    CliResult r = run_cli({"--root", NO_SUCH_ROOT, "--disk", "/dev/sda", "--bios", "--esp", "/dev/sda1"});
    EXPECT_EQ(r.status, 3) << r.out;
    const std::string head = "[STEP] " + std::string(60, '=') + "\n[STEP] GRUB 引导修复过程开始\n[STEP] " +
                             std::string(60, '=') + "\n[INFO] 根分区: " + NO_SUCH_ROOT +
                             "\n[INFO] /boot 分区: 无\n[INFO] EFI 分区: /dev/sda1\n[INFO] 目标磁盘: /dev/sda\n"
                             "[INFO] UEFI 模式: 否\n[INFO] Btrfs 子卷: 无\n[STEP] 正在挂载目标系统分区...\n";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    size_t dialog = r.out.rfind("\n[ERROR] 修复失败: 无法挂载目标系统:\n");
    ASSERT_NE(dialog, std::string::npos) << r.out;
    // After the dialog's first line only its own text follows: no other console line.
    EXPECT_EQ(r.out.find("\n[", dialog + 1), std::string::npos) << r.out.substr(dialog);
    EXPECT_EQ(r.out.find("正在卸载目标系统分区"), std::string::npos);
    EXPECT_EQ(r.out.find("GRUB 修复过程结束"), std::string::npos);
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
        std::vector<std::string> args = {"--root", NO_SUCH_ROOT, "--disk", "/dev/sda", "--esp", "/dev/sda1"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        CliResult r = run_cli(args);
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_NE(r.out.find("[INFO] EFI 分区: /dev/sda1\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.banner), std::string::npos) << c.mode[0] << "\n" << r.out;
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

// The mount points a run announced on standard output. Other tests on this
// machine make their own meanwhile: a run is judged, and cleaned up after,
// by what it named itself.
std::set<std::string> announced_mount_points(const std::string& out) {
    std::set<std::string> found;
    const std::string prefix = "创建临时挂载点: ";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
        const size_t start = at + prefix.size();
        found.insert(out.substr(start, out.find('\n', start) - start));
    }
    return found;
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
        if (watched_) dirs.merge(announced_mount_points(watched_->so_far().out));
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
    "[INFO] 修复成功: GRUB 引导修复已完成！\n\n请重启系统以验证修复结果。\n如果仍无法启动，请检查BIOS设置中的启动顺序。\n";
const std::string FAILURE_DIALOG = "[ERROR] 修复失败: GRUB 引导修复过程中发生错误。\n请检查日志并尝试手动修复。\n";

struct ImageCase {
    const char* name;
    const char* marker;  // file placed in /.fixture of the target
    bool root_without_file_system;
    bool give_disk;
    int status;
    std::string last;  // the end of standard output
};

TEST(RepairCliImage, ExitStatusAndNothingLeftMounted) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    const ImageCase cases[] = {
        {"repaired", "", false, true, 0, "[SUCCESS] 所有分区已成功卸载\n" + std::string("[STEP] ") +
                                              std::string(60, '=') + "\n[STEP] GRUB 修复过程结束\n[STEP] " +
                                              std::string(60, '=') + "\n" + SUCCESS_DIALOG},
        {"grub-install fails", "bios-fails", false, true, 1, "[STEP] GRUB 修复过程结束\n[STEP] " +
                                                                 std::string(60, '=') + "\n" + FAILURE_DIALOG},
        {"root without a file system", "", true, true, 3, ""},
        {"refused: BIOS without disk", "", false, false, 2,
         "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountPointJanitor janitor;
        TargetImage t;
        t.prepare(c.marker);
        std::vector<std::string> args = {"--root", t.image.partition(c.root_without_file_system ? 2 : 1), "--bios"};
        if (c.give_disk) args.insert(args.end(), {"--disk", t.image.device()});
        CliResult r = run_cli(args);
        janitor.take(r.out);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(ends_with(r.out, c.last)) << r.out;
        EXPECT_EQ(leftovers(t.image.device(), r.out), std::vector<std::string>{});
        if (c.status == 0) {
            EXPECT_NE(r.out.find("/usr/sbin/grub-install --target=i386-pc --recheck --force " + t.image.device() +
                                 "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(t.read_back("/boot/grub/grub.cfg"), "menuentry \"Debian GNU/Linux\" {\n}\n");
        }
        if (c.status == 1) {
            EXPECT_NE(r.out.find("[ERROR] GRUB 修复失败: "), std::string::npos) << r.out;
        }
        if (c.status == 3) {
            EXPECT_NE(r.out.find("[ERROR] 修复失败: 无法挂载目标系统:\n"), std::string::npos) << r.out;
        }
    }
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
        CliProcess cli({"--root", t.image.partition(1), "--bios", "--disk", t.image.device()});
        MountPointJanitor janitor(cli);
        ASSERT_TRUE(cli.wait_for_output("/usr/sbin/grub-install --target=i386-pc")) << cli.finish().out;
        cli.signal(sig);
        CliResult r = cli.finish();
        EXPECT_EQ(r.status, 130) << r.out << r.err;
        const std::string note = std::string("[WARN] 收到信号 ") + signal_text(sig) + FIRST_STOP_NOTE;
        EXPECT_NE(r.err.find(note), std::string::npos) << "stderr:\n" << r.err;
        EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[SUCCESS] ✓ 命令成功: 安装 BIOS GRUB 到 " + t.image.device() + "\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("[WARN] 修复被中断，跳过剩余步骤，卸载目标系统\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[SUCCESS] 所有分区已成功卸载\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("GRUB 修复过程结束"), std::string::npos) << r.out;
        EXPECT_EQ(leftovers(t.image.device(), r.out), std::vector<std::string>{});
        EXPECT_EQ(t.read_back("/.fixture/bios-finished"), "finished\n") << "grub-install ran to its end";
    }
}

// A second stop ends the running command at once (not at its time-out);
// the target is still unmounted.
TEST(RepairCliImage, SecondStopEndsTheRunningCommandAtOnce) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    TargetImage t;
    t.prepare("bios-waits");
    CliProcess cli({"--root", t.image.partition(1), "--bios", "--disk", t.image.device()});
    MountPointJanitor janitor(cli);
    ASSERT_TRUE(cli.wait_for_output("/usr/sbin/grub-install --target=i386-pc")) << cli.finish().out;
    cli.signal(SIGINT);
    cli.read_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(cli.so_far().out.find("✗ 命令失败: 安装 BIOS GRUB"), std::string::npos)
        << "the first stop must not end grub-install:\n" << cli.so_far().out;
    EXPECT_NE(cli.so_far().err.find("[WARN] 收到信号 SIGINT" + FIRST_STOP_NOTE), std::string::npos) << cli.so_far().err;
    const auto second = std::chrono::steady_clock::now();
    cli.signal(SIGTERM);
    CliResult r = cli.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 130) << r.out << r.err;
    EXPECT_NE(r.err.find("[WARN] 再次收到信号 SIGTERM，立即结束正在运行的命令，然后卸载目标系统\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("[ERROR] ✗ 命令失败: 安装 BIOS GRUB 到 " + t.image.device() + "\n[ERROR] 返回码: -9\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("命令超时"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[SUCCESS] 所有分区已成功卸载\n"), std::string::npos) << r.out;
    EXPECT_EQ(leftovers(t.image.device(), r.out), std::vector<std::string>{});
}

// `repair ... | less`, and less is quit while grub-install runs: the log
// lines have nowhere to go, but the repair goes on and unmounts.
TEST(RepairCliImage, ClosedOutputPipeDoesNotStopTheRun) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    TargetImage t;
    t.prepare("bios-slow");
    CliProcess cli({"--root", t.image.partition(1), "--bios", "--disk", t.image.device()});
    MountPointJanitor janitor(cli);
    ASSERT_TRUE(cli.wait_for_output("/usr/sbin/grub-install --target=i386-pc")) << cli.finish().out;
    cli.close_stdout();
    CliResult r = cli.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(leftovers(t.image.device(), r.out), std::vector<std::string>{});
    EXPECT_EQ(t.read_back("/boot/grub/grub.cfg"), "menuentry \"Debian GNU/Linux\" {\n}\n");
}

}  // namespace
