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

#include <nlohmann/json.hpp>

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

// ---- refusals ------------------------------------------------------------

const std::string ESP_QUESTION =
    "[WARN] 警告: 您选择了 UEFI 模式，但未选择 EFI 系统分区 (ESP)。\n这可能导致修复失败。是否继续？ [y/N]\n";
const std::string NO_TERMINAL = "[ERROR] 标准输入不是终端，无法确认；如要继续请加 --yes\n";
const std::string CONFIRM_QUESTION = "[WARN] 确认修复: 开始修复？ [y/N]\n";
const std::string CONFIRMED_BY_YES = CONFIRM_QUESTION + "[INFO] 已指定 --yes，继续\n";

// The summary for a BIOS run of `root` onto `disk`.
std::string bios_summary(const std::string& root, const std::string& disk) {
    // The mode line says why by the way this machine was started.
    const std::string mode = std::filesystem::exists("/sys/firmware/efi")
                                 ? "• 模式：BIOS（手动选择）：Live 系统以 UEFI 启动，请确认这台机器以 BIOS 启动目标系统\n"
                                 : "• 模式：BIOS：Live 系统以 BIOS 启动，目标系统通常也如此\n";
    return "将修复 " + root + " 上的系统，写入以下位置：\n" + mode + "• BIOS 引导代码 → 磁盘 " + disk +
           " 的开头（MBR 及其后的空隙，或 BIOS 启动分区）\n• grub.cfg 和 GRUB 模块 → 根分区 " + root +
           " 的 /boot/grub（Red Hat 系为 /boot/grub2）\n• 备份 → 目标系统中的 /var/backups/grub-repair/<时间>（写入前先保存，可撤销）\n\n缺少 GRUB 工具、内核或 initramfs 时，会在目标系统中安装或重新生成。\n"
           "其他磁盘和分区不会被写入。\n";
}

// The command line names the option and where the candidates are listed.
const std::string MISSING_ROOT =
    "[ERROR] 错误: 缺少 --root（目标系统的根分区，如 /dev/sda2）；运行 grub-repair-cli report 或 grub-repair-cli scan "
    "查看可选的分区\n";

// A small disk for the refusals and the questions: partition 1 holds no
// file system (a root whose mount fails: a run that starts stops there),
// partition 2 sits beside it. MBR: a BIOS run needs no BIOS boot partition.
class SmallDisk {
public:
    SmallDisk() : image(16, PartitionTable::mbr, {{8, grub_repair::testing::MBR_LINUX}, {0, grub_repair::testing::MBR_LINUX}}) {}
    std::string root() const { return image.partition(1); }
    std::string other() const { return image.partition(2); }
    std::string disk() const { return image.device(); }
    LoopImage image;
};

enum class ErrIs { Whole, Tail, Unchecked };

struct RefusalCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error, or its end
    ErrIs how = ErrIs::Whole;
};

// Nothing runs: no outcome on standard output, no banner, no kept log.
void expect_stopped_before_the_run(const RefusalCase& c) {
    const auto logs_before = KeptLogs::files();
    CliResult r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err.substr(0, 3000);
    if (c.how == ErrIs::Whole) EXPECT_EQ(r.err, c.err) << c.name;
    if (c.how == ErrIs::Tail) EXPECT_TRUE(ends_with(r.err, c.err)) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.name << ": no outcome without a run";
    EXPECT_EQ(r.err.find("GRUB 引导修复过程开始"), std::string::npos) << c.name;
    EXPECT_EQ(KeptLogs::files(), logs_before) << c.name << ": no run, no kept log";
}

// Usage errors and refusals end with 2; a question that cannot be asked
// (no terminal, no --yes) with 7.
TEST(RepairCli, RefusesOrStopsBeforeAnyWork) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    const std::string root = d.root();
    const RefusalCase cases[] = {
        {"nothing given", {}, 2, MISSING_ROOT},
        {"no root, the disk check does not come first", {"--bios"}, 2, MISSING_ROOT},
        {"BIOS without disk", {"--root", root, "--bios"}, 2, "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n"},
        {"empty disk counts as none", {"--root", root, "--bios", "--disk", ""}, 2,
         "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n"},
        {"UEFI without ESP and no terminal", {"--root", root, "--uefi"}, 7, ESP_QUESTION + NO_TERMINAL},
        {"the summary cannot be confirmed without a terminal", {"--root", root, "--bios", "--disk", d.disk()}, 7,
         bios_summary(root, d.disk()) + CONFIRM_QUESTION + NO_TERMINAL + "[WARN] 已取消修复，没有写入任何内容\n",
         ErrIs::Tail},
        {"--uefi and --bios together", {"--root", root, "--uefi", "--bios"}, 2, "", ErrIs::Unchecked},
        {"an unknown option", {"--root", root, "--bios", "--disk", d.disk(), "--force"}, 2, "", ErrIs::Unchecked},
    };
    for (const auto& c : cases) expect_stopped_before_the_run(c);
}

const std::string SCAN_HINT = "；运行 grub-repair-cli scan 查看可选的设备\n";

// Every device, subvolume and entry name the user typed is checked before
// the summary and its question, in every mode, with a message that says
// what is accepted: a disk that only a hybrid or UEFI run would hand to
// grub-install, a path long enough to have crashed the check, a device
// where a partition belongs and the other way round, the live system's own
// root, a subvolume name that would add mount options.
TEST(RepairCli, ChecksEveryNamedDeviceBeforeTheSummary) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    d.image.format_ext4(2);
    const std::string in_use = d.image.mount(2);
    const std::string root = d.root(), disk = d.disk();
    const std::string long_path = "/dev/" + std::string(30000, 'a');
    const std::string long_shown = long_path.substr(0, 60) + "…";
    const std::string missing = "/dev/grub-repair-no-such-disk";
    const RefusalCase cases[] = {
        {"a 30,000-character root", {"--root", long_path, "--bios", "--disk", disk}, 2,
         "[ERROR] 错误: --root 的路径太长（30005 个字符，最多 512）: " + long_shown + "\n"},
        {"a 30,000-character disk", {"--root", root, "--bios", "--disk", long_path}, 2,
         "[ERROR] 错误: --disk 的路径太长（30005 个字符，最多 512）: " + long_shown + "\n"},
        {"a root that does not exist", {"--root", missing, "--bios", "--disk", disk}, 2,
         "[ERROR] 错误: 找不到设备 " + missing + "（--root）" + SCAN_HINT},
        {"both missing: the root is named first", {"--root", missing, "--bios", "--disk", missing + "2"}, 2,
         "[ERROR] 错误: 找不到设备 " + missing + "（--root）" + SCAN_HINT},
        {"a disk with shell syntax in UEFI mode", {"--root", root, "--uefi", "--esp", d.other(), "--disk", "/dev/sda;reboot"}, 2,
         "[ERROR] 错误: 找不到设备 /dev/sda;reboot（--disk）" + SCAN_HINT},
        {"a disk outside /dev in hybrid mode", {"--root", root, "--uefi", "--hybrid", "--esp", d.other(), "--disk", "../sda"}, 2,
         "[ERROR] 错误: --disk 应为 /dev/ 下的设备，如 /dev/sda2、/dev/disk/by-uuid/…、/dev/VG/LV: ../sda" + SCAN_HINT},
        {"a /boot with a blank", {"--root", root, "--bios", "--disk", disk, "--boot", "/dev/sda 3"}, 2,
         "[ERROR] 错误: 找不到设备 /dev/sda 3（--boot）" + SCAN_HINT},
        {"an ESP in BIOS mode still checked", {"--root", root, "--bios", "--disk", disk, "--esp", "/dev/../sda1"}, 2,
         "[ERROR] 错误: 找不到设备 /dev/../sda1（--esp）" + SCAN_HINT},
        {"a root that is no block device", {"--root", "/dev/null", "--bios", "--disk", disk}, 2,
         "[ERROR] 错误: /dev/null 不是块设备（--root）" + SCAN_HINT},
        {"the whole disk as root", {"--root", disk, "--bios", "--disk", disk}, 2,
         "[ERROR] 错误: " + disk + " 是整块磁盘；--root 应为其中的分区或卷，如 /dev/sda2\n"},
        {"the whole disk as ESP", {"--root", root, "--uefi", "--esp", disk}, 2,
         "[ERROR] 错误: " + disk + " 是整块磁盘；--esp 应为其中的分区或卷，如 /dev/sda1\n"},
        {"a partition as disk", {"--root", root, "--bios", "--disk", d.other()}, 2,
         "[ERROR] 错误: " + d.other() + " 是分区；--disk 应为整块磁盘，如 " + disk + "\n"},
        {"a root the live system has mounted", {"--root", d.other(), "--bios", "--disk", disk}, 2,
         "[ERROR] 错误: " + d.other() + " 正由 Live 系统使用（挂载于 " + in_use +
             "）；--root 应为要修复的系统的根分区，不能是 Live 系统自己的\n"},
        {"a subvolume that adds a mount option", {"--root", root, "--bios", "--disk", disk, "--subvol", "@,dev=/dev/sdb"}, 2,
         "[ERROR] 错误: 无效的 Btrfs 子卷名称: @,dev=/dev/sdb（不能含逗号或控制字符）\n"},
        {"the fallback directory as entry name", {"--root", root, "--uefi", "--esp", d.other(), "--bootloader-id", "boot"}, 2,
         "[ERROR] 错误: 无效的 EFI 启动项名称: boot（BOOT 是 EFI Fallback 引导目录）\n"},
    };
    for (const auto& c : cases) expect_stopped_before_the_run(c);
}

// A link in /dev made for one test, taken away at the end of the scope.
class DevLink {
public:
    DevLink(const std::string& path, const std::string& target) : path_(path) {
        fs::create_directories(fs::path(path).parent_path());
        fs::create_symlink(target, path);
    }
    ~DevLink() {
        std::error_code ec;
        fs::remove(path_, ec);
        fs::remove(fs::path(path_).parent_path(), ec);  // only when empty
    }
    DevLink(const DevLink&) = delete;
    DevLink& operator=(const DevLink&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A device-mapper volume on a partition, as LVM makes them, removed at the
// end of the scope.
class MappedVolume {
public:
    MappedVolume(const std::string& name, const std::string& device, int sectors) : name_(name) {
        const std::string table = "0 " + std::to_string(sectors) + " linear " + device + " 0";
        ok_ = grub_repair::testing::run_quiet({"dmsetup", "create", name_, "--table", table}) == 0;
        if (ok_ && grub_repair::testing::run_quiet({"dmsetup", "mknodes", name_}) != 0) {
            ADD_FAILURE() << "dmsetup made " << name_ << " but no node for it";
        }
    }
    ~MappedVolume() {
        if (ok_ && grub_repair::testing::run_quiet({"dmsetup", "remove", "--retry", name_}) != 0) {
            ADD_FAILURE() << "could not remove the mapping " << name_;
        }
    }
    MappedVolume(const MappedVolume&) = delete;
    MappedVolume& operator=(const MappedVolume&) = delete;
    bool ok() const { return ok_; }
    // "/dev/dm-N" behind /dev/mapper/<name>.
    std::string node() const { return fs::canonical("/dev/mapper/" + name_).string(); }

private:
    std::string name_;
    bool ok_ = false;
};

// The names a user finds for a device (/dev/disk/by-uuid/…, /dev/disk/by-id/…,
// /dev/VG/LV) are taken and followed; the log says both names, the summary
// and the run use the device itself.
TEST(RepairCli, LinksToDevicesAreFollowedAndBothNamesShown) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    const std::string tag = std::to_string(::getpid());
    const DevLink by_uuid("/dev/disk/by-uuid/grub-repair-test-" + tag, "../../" + fs::path(d.root()).filename().string());
    const DevLink by_id("/dev/disk/by-id/grub-repair-test-disk-" + tag, "../../" + fs::path(d.disk()).filename().string());
    {
        SCOPED_TRACE("by-uuid and by-id");
        CliResult r = run_cli({"--root", by_uuid.path(), "--bios", "--disk", by_id.path()});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(r.err.rfind("[INFO] --root " + by_uuid.path() + " 即 " + d.root() + "\n[INFO] --disk " +
                                  by_id.path() + " 即 " + d.disk() + "\n",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find(bios_summary(d.root(), d.disk())), std::string::npos) << r.err;
    }
    {
        SCOPED_TRACE("a logical volume's /dev/VG/LV");
        const std::string lv = "grub--repair--test" + tag + "-root";
        MappedVolume volume(lv, d.root(), 8 * 2048 - 64);
        if (!volume.ok()) GTEST_SKIP() << "no device-mapper in this kernel (dmsetup create fails)";
        const DevLink vg_lv("/dev/grub-repair-test" + tag + "/root", "../" + fs::path(volume.node()).filename().string());
        CliResult r = run_cli({"--root", vg_lv.path(), "--bios", "--disk", d.disk()});
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(r.err.rfind("[INFO] --root " + vg_lv.path() + " 即 /dev/mapper/" + lv + "\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("将修复 /dev/mapper/" + lv + " 上的系统"), std::string::npos) << r.err;
    }
}

TEST(RepairCli, FirmwareDecidesTheDefaultMode) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    const bool efi = fs::exists("/sys/firmware/efi");
    CliResult r = run_cli({"--root", d.root()});
    if (efi) {
        EXPECT_EQ(r.status, 7);
        EXPECT_EQ(r.err, ESP_QUESTION + NO_TERMINAL) << "EFI firmware: UEFI mode, which asks for the ESP";
    } else {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "[ERROR] 错误: BIOS 模式下必须选择 GRUB 安装的目标磁盘！\n") << "no EFI: BIOS mode";
    }
}

struct AnswerCase {
    const char* name;
    std::string typed;  // on the terminal; empty: no terminal
    std::vector<std::string> extra_args;
    int status;
};

// Two questions on a terminal: the ESP one, then the summary's (and, on a
// live system booted by BIOS, the check before the repair asks about the
// UEFI mode). No is 6; the run that goes on fails at the mount (3).
TEST(RepairCli, QuestionsAreAskedOnATerminalOrTakeYes) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    const AnswerCase cases[] = {
        {"answer n to the ESP question", "n\n", {}, 6},
        {"just enter", "\n", {}, 6},
        {"y to the ESP question, n to the summary", "y\nn\n", {}, 6},
        {"y to every question", "y\ny\ny\n", {}, 3},
        {"YES to every question", " YES\nyes\nYes\n", {}, 3},
        {"--yes without a terminal", "", {"--yes"}, 3},
    };
    const std::string summary_head = "将修复 " + d.root() + " 上的系统，写入以下位置：\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--root", d.root(), "--uefi"};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        int master = -1, slave = -1;
        if (!c.typed.empty()) {
            ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
        }
        MountPointJanitor janitor;
        CliResult r = run_cli(args, slave);
        janitor.take(r.err);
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
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    CliProcess cli(repair_args({"--root", d.root(), "--uefi"}), on_stdin(slave));
    ::close(slave);
    ASSERT_TRUE(cli.wait_for_log("[y/N]\n")) << cli.finish().err;
    cli.signal(SIGINT);
    CliResult r = cli.finish();
    ::close(master);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err, ESP_QUESTION + "[WARN] 收到信号 SIGINT，尚未挂载任何分区，退出\n");
    EXPECT_EQ(r.out, "");
}

// The opening banner and the input lines of a run, up to the mount.
std::string run_head(const std::string& root, const std::string& esp, const std::string& disk) {
    return "[STEP] " + std::string(60, '=') + "\n[STEP] GRUB 引导修复过程开始\n[STEP] " + std::string(60, '=') +
           "\n[INFO] 根分区: " + root + "\n[INFO] /boot 分区: 无\n[INFO] EFI 分区: " + esp + "\n[INFO] 目标磁盘: " + disk +
           "\n[INFO] UEFI 模式: 否\n[INFO] Btrfs 子卷: 无\n";
}

TEST(RepairCli, FailedMountLogsTheRunAndPrintsOnlyTheOutcome) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    const auto logs_before = KeptLogs::files();
    MountPointJanitor janitor;
    CliResult r = run_cli({"--root", d.root(), "--disk", d.disk(), "--bios", "--esp", d.other(), "--yes"});
    janitor.take(r.err);
    EXPECT_EQ(r.status, 3) << r.err;
    const size_t summary = r.err.find(bios_summary(d.root(), d.disk()) + CONFIRMED_BY_YES + run_head(d.root(), d.other(), d.disk()));
    ASSERT_NE(summary, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[STEP] 正在挂载目标系统分区...\n", summary), std::string::npos) << r.err;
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
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    const std::string kept_dir = std::getenv("GRUB_REPAIR_LOG_DIR");
    const std::string blocked = kept_dir + "/not-a-directory";
    std::ofstream(blocked) << "x";
    ::setenv("GRUB_REPAIR_LOG_DIR", (blocked + "/logs").c_str(), 1);
    MountPointJanitor janitor;
    CliResult r = run_cli({"--root", d.root(), "--disk", d.disk(), "--bios", "--yes"});
    janitor.take(r.err);
    ::setenv("GRUB_REPAIR_LOG_DIR", kept_dir.c_str(), 1);
    fs::remove(blocked);
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string head = bios_summary(d.root(), d.disk()) + CONFIRMED_BY_YES + "[STEP] " + std::string(60, '=') +
                             "\n[STEP] GRUB 引导修复过程开始\n[STEP] " + std::string(60, '=') + "\n[WARN] 无法保存日志文件: ";
    EXPECT_NE(r.err.find(head), std::string::npos) << r.err;
}

// The mount names what it was given in its banner: the ESP only in UEFI mode.
TEST(RepairCli, EspGoesToTheMountOnlyInUefiMode) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    SmallDisk d;
    struct Case {
        std::vector<std::string> mode;
        std::string banner;
    };
    const std::string root = "根分区: " + d.root();
    const Case cases[] = {
        {{"--bios"}, "[STEP] 详情: " + root + ", /boot: 无, EFI: 无\n"},
        {{"--bios", "--hybrid"}, "[STEP] 详情: " + root + ", /boot: 无, EFI: 无\n"},
        {{"--uefi"}, "[STEP] 详情: " + root + ", /boot: 无, EFI: " + d.other() + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--root", d.root(), "--disk", d.disk(), "--esp", d.other(), "--yes"};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        MountPointJanitor janitor;
        CliResult r = run_cli(args);
        janitor.take(r.err);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("[INFO] EFI 分区: " + d.other() + "\n"), std::string::npos) << r.err;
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
// DEBUG lines and failed probes the console leaves out.
void expect_console_lines_in_log(const std::string& console, const std::string& log_file) {
    const std::string kept = read_text(log_file);
    EXPECT_EQ(kept.substr(std::string("[12:34:56] ").size(), 68), "[STEP] " + std::string(60, '=') + "\n")
        << "the opening banner comes first";
    std::istringstream lines(console.substr(console.find("[STEP] " + std::string(60, '='))));
    std::string line;
    size_t at = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '[') continue;  // later lines of a message
        // The console's count of quiet probes stands for lines the kept
        // log has in full.
        if (line.rfind("[INFO] （另有 ", 0) == 0) continue;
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

// --json: one object alone on standard output (the text outcome moves to
// standard error), for every way a run ends.
TEST(RepairCliImage, JsonOutcomeForScripts) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        const char* marker;
        std::vector<std::string> extra;  // beyond --root PART1 --bios --disk DISK --json
        int status;
        std::string outcome;
        bool kept_log;
        bool backup;
        bool grub_install_run;  // the commands list the BIOS installation
        std::string err_has;    // the text outcome, now on standard error
    };
    const Case cases[] = {
        {"repaired", "", {"--yes"}, 0, "repaired", true, true, true, "修复成功: GRUB 引导修复已完成！"},
        {"repaired without backup", "", {"--yes", "--no-backup"}, 0, "repaired", true, false, true, "修复成功: "},
        {"grub-install fails", "bios-fails", {"--yes"}, 1, "repair_failed", true, true, true, "修复失败: "},
        {"no terminal for the question", "", {}, 7, "no_terminal", false, false, false, "开始修复？"},
        {"dry run", "", {"--dry-run"}, 0, "dry_run_passed", false, false, false, "试运行通过："},
        {"bad entry name", "", {"--yes", "--bootloader-id", "a/b"}, 2, "refused", false, false, false, "无效的 EFI 启动项名称: a/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MountPointJanitor janitor;
        TargetImage t;
        t.prepare(c.marker);
        const auto logs_before = KeptLogs::files();
        std::vector<std::string> args = {"--root", t.image.partition(1), "--bios", "--disk", t.image.device(), "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliResult r = run_cli(args);
        janitor.take(r.err);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(leftovers(t.image.device(), r.err), std::vector<std::string>{});
        nlohmann::json doc;
        ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << "standard output must be JSON alone:\n" << r.out;
        EXPECT_EQ(doc.at("outcome"), c.outcome) << doc.dump(2);
        EXPECT_EQ(doc.at("exit_status"), c.status);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        if (c.kept_log) {
            const std::string log_file = new_log_file(logs_before);
            ASSERT_FALSE(log_file.empty());
            EXPECT_EQ(doc.at("log_file"), log_file);
        } else {
            EXPECT_TRUE(doc.at("log_file").is_null()) << doc.dump(2);
        }
        if (c.backup) {
            const std::string set = doc.at("backup_set").get<std::string>();
            EXPECT_EQ(set.rfind("/var/backups/grub-repair/", 0), 0u) << set;
            // The set named is the one on the target.
            const std::string mnt = t.image.mount(1);
            EXPECT_TRUE(fs::is_directory(mnt + set)) << set;
            t.image.unmount(mnt);
        } else {
            EXPECT_TRUE(doc.at("backup_set").is_null()) << doc.dump(2);
        }
        const auto& commands = doc.at("commands");
        ASSERT_TRUE(commands.is_array());
        bool grub_install = false;
        for (const auto& command : commands)
            grub_install = grub_install || command.get<std::string>().find("grub-install --target=i386-pc") != std::string::npos;
        EXPECT_EQ(grub_install, c.grub_install_run) << commands.dump(2);
        if (!c.grub_install_run) EXPECT_TRUE(commands.empty()) << commands.dump(2);
    }
}

// A digest of every byte of a device: what a dry run must leave as it was.
std::size_t device_digest(const std::string& device) {
    std::ifstream in(device, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    std::size_t digest = 0;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        digest = digest * 31 + std::hash<std::string>{}(chunk.substr(0, static_cast<size_t>(in.gcount())));
    }
    return digest;
}

// --dry-run: the summary and the read-only checks before a repair, no
// question, nothing written, no kept log; 0 when the repair would run, 2
// when the checks refuse it.
TEST(RepairCliImage, DryRunChecksAndWritesNothing) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    TargetImage repairable;
    repairable.prepare();
    // GPT without a BIOS boot partition: a BIOS repair cannot go there.
    LoopImage no_bios_boot(16, PartitionTable::gpt, {{8}, {0}});
    struct Case {
        const char* name;
        const LoopImage& image;
        int status;
        std::string out;
        std::string err_has;
    };
    const Case cases[] = {
        {"the repair would run", repairable.image, 0,
         "试运行通过：去掉 --dry-run 即可按上面的摘要修复（未写入任何内容）\n",
         bios_summary(repairable.image.partition(1), repairable.image.device()) +
             "[INFO] 试运行（--dry-run）：只做修复前的只读检查，不写入任何内容\n"},
        {"the checks refuse it", no_bios_boot, 2, "",
         "[ERROR] 修复前检查未通过: 磁盘 " + no_bios_boot.device() + " 使用 GPT 分区表，但没有 BIOS 启动分区"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = device_digest(c.image.device());
        const auto logs_before = KeptLogs::files();
        MountPointJanitor janitor;
        CliResult r = run_cli({"--root", c.image.partition(1), "--bios", "--disk", c.image.device(), "--dry-run"});
        janitor.take(r.err);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("[y/N]"), std::string::npos) << "nothing is asked:\n" << r.err;
        EXPECT_EQ(r.err.find("GRUB 引导修复过程开始"), std::string::npos) << r.err;
        EXPECT_EQ(KeptLogs::files(), logs_before);
        EXPECT_EQ(device_digest(c.image.device()), before) << "not one byte of the disk changed";
        EXPECT_EQ(leftovers(c.image.device(), r.err), std::vector<std::string>{});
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
