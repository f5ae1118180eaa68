// The fault sweep: whole `grub-repair-cli repair` runs on a loop-device
// image whose root holds the chroot fixture (a BIOS repair onto a GPT disk
// with a BIOS boot partition; a UEFI repair with an ESP), each with exactly
// one outside command made to fail (non-zero exit, a message on standard
// error) or to hang into its time-out, and one run where the tool's own
// copy onto the ESP is refused. The fault points are the commands of a clean
// run's own log, so a command that a later change adds is swept without
// anyone naming it here; a fault point for which no outcome is known fails
// the sweep until its outcome is added to the table below.
//
// After every run: the exit status and the last line of standard output,
// nothing mounted at or below the run's mount point and no partition of the
// image mounted, the mount point directory gone (or kept, with the root
// still mounted, where an unmount failure leaves it), the target's
// /etc/resolv.conf byte-identical, no process of the run left, and a decoy
// tree on the host (the fixture's own source tree) and the host's
// resolv.conf unchanged. The table of all runs is printed.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chroot_fixture.h"
#include "cli_process.h"
#include "loop_image.h"
#include "mount_table.h"
#include "mount_tool_wrappers.h"
#include "sweep_stand_ins.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace grub_repair::testing;

// Commands that hang are given this long before the run is judged stuck.
constexpr int RUN_LIMIT_SECONDS = 240;
// The time-out that the test-only cap gives the long command chosen to hang.
constexpr int LONG_HANG_CAP = 4;
constexpr int SHORT_TIMEOUT_LIMIT = 60;  // hang only commands whose time-out is below this

const std::string SUCCESS_LAST = "如果仍无法启动，请检查BIOS设置中的启动顺序。";
const std::string FAILURE_LAST = "请检查日志并尝试手动修复。";
const std::string UNMOUNT_WARNING_LAST = "建议重启系统，这会自动清理挂载点。";
const std::string TIMEOUT_TEXT = "命令执行超时";

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// ---- fault injection -----------------------------------------------------

// One outside command as the fault points name it: its command line with
// the run's mount point as "{mp}" and the tool's temporary directories
// below /tmp as "{tmp}", and which occurrence of that line in the run.
struct FaultPoint {
    std::string line;
    int occurrence = 1;
    int timeout = -1;  // seconds, from the runner's log
    std::string label() const { return occurrence == 1 ? line : line + " (#" + std::to_string(occurrence) + ")"; }
};

// A fault of the chosen command: a failure (a message on standard error,
// exit status 7), or with mode "hang" a hang into its time-out.
const char* ON_FAULT = R"SH(  if [ "$(cat "$dir/state/mode")" = hang ]; then
    # A child of its own as well: the whole group must go at the time-out.
    sleep 86400 &
    wait
    exit 1
  fi
  echo "fault sweep: injected failure of $name" >&2
  exit 7
)SH";

class Injector : public SweepStandIns {
public:
    Injector() : SweepStandIns("fault-sweep-bin", ON_FAULT) {}
    void arm(const std::optional<FaultPoint>& fault, const std::string& mode) {
        choose(fault ? fault->line : "", fault ? fault->occurrence : 0);
        write_file(state("mode"), mode);
    }
    bool injected() const { return reached(); }
};

// ---- running the program -------------------------------------------------

// The command line with its own PATH and environment, stopped at the
// sweep's limit; a hung command's inherited descriptors do not keep the
// test waiting once the program has ended.
CliResult run_cli(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    // -v: the runner's DEBUG lines carry each command's time-out.
    std::vector<std::string> words = {"-v", "repair"};
    words.insert(words.end(), args.begin(), args.end());
    CliOptions options;
    options.env = {"PATH"};
    options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
    return CliProcess(words, options).finish(std::chrono::seconds(RUN_LIMIT_SECONDS));
}

// The commands of a run in the order the runner logged them, with their time-outs.
std::vector<FaultPoint> logged_fault_points(const std::string& out) {
    std::vector<FaultPoint> points;
    std::map<std::string, int> seen;
    std::istringstream in(out);
    const std::string command_prefix = "[INFO] 执行命令: ";
    static const std::regex timeout_re(R"(^\[DEBUG\] 工作目录: .*, 超时: ([0-9]+)秒$)");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(command_prefix, 0) == 0) {
            FaultPoint p{normalized_command(line.substr(command_prefix.size())), 0, -1};
            p.occurrence = ++seen[p.line];
            points.push_back(p);
            continue;
        }
        std::smatch m;
        if (!points.empty() && points.back().timeout < 0 && std::regex_match(line, m, timeout_re))
            points.back().timeout = std::stoi(m[1]);
    }
    return points;
}

// Every file below a directory with its size and content hash.
std::string tree_digest(const std::string& dir) {
    std::string out;
    run_quiet({"sh", "-c", "cd \"$0\" && find . -xdev \\( -type f -o -type l \\) -print0 | sort -z | xargs -0r sha256sum",
               dir},
              &out);
    return out;
}

// ---- what each fault must end in ----------------------------------------

// What a failed unmount leaves mounted, by design: the root alone, or the
// ESP and the root (the root is busy while the ESP is mounted below it).
enum class Left { nothing, root_stays, esp_and_root_stay };

struct Expectation {
    int status;
    std::string last;  // "{stderr}" stands for the failed command's standard error text
    Left left = Left::nothing;
};

struct Rule {
    const char* pattern;  // regular expression over the normalized command line
    Expectation fails;
    Expectation hangs;
    const char* why;
};

// How each stage ends on a failure: a failed mount ends the run with status 3
// and the mount's error text; the repair's own commands either only change
// the road taken (probes) or fail the repair (status 1, the summary dialog);
// a bind mount that does not come down at once is tried again; the root's
// single unmount attempt leaves the target mounted and the directory in
// place (status 4, the warning dialog).
const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = {
        {R"(^sudo mount (\S+) \{mp\}$)", {3, "挂载根分区失败: {stderr}"}, {3, "挂载根分区失败: {stderr}"},
         "root mount"},
        {R"(^sudo mount --bind (/\S*) \{mp\}\S*$)", {3, "绑定 $1 失败: {stderr}"}, {3, "绑定 $1 失败: {stderr}"},
         "bind mount"},
        {R"(^sudo umount \{mp\}/(dev|dev/pts|proc|sys|run)$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST},
         "bind unmount, tried again"},
        {R"(^sudo umount \{mp\}$)", {4, UNMOUNT_WARNING_LAST, Left::root_stays},
         {4, UNMOUNT_WARNING_LAST, Left::root_stays}, "root unmount, one attempt"},
        {R"(^sudo umount \{mp\}/boot/efi$)", {4, UNMOUNT_WARNING_LAST, Left::esp_and_root_stay},
         {4, UNMOUNT_WARNING_LAST, Left::esp_and_root_stay}, "ESP unmount, one attempt"},
        {R"(^sudo mount (\S+) \{mp\}/boot/efi$)", {3, "挂载 EFI 分区失败: {stderr}"},
         {3, "挂载 EFI 分区失败: {stderr}"}, "ESP mount"},
        {R"(^sudo chroot \{mp\} /usr/sbin/grub-install --target=i386-pc .*)", {1, FAILURE_LAST}, {1, FAILURE_LAST},
         "BIOS installation"},
        // In a live system the removable installation comes first; when it
        // fails the ladder's standard installation takes over, and after its
        // success a standard installation without firmware entry follows
        // whose outcome is not looked at.
        {R"(^sudo chroot \{mp\} /usr/sbin/grub-install --target=x86_64-efi --efi-directory=/boot/efi --removable --force$)",
         {0, SUCCESS_LAST}, {0, SUCCESS_LAST}, "UEFI removable installation, the ladder follows"},
        {R"(^sudo chroot \{mp\} /usr/sbin/grub-install --target=x86_64-efi --efi-directory=/boot/efi --bootloader-id=\S+ --force --no-nvram$)",
         {0, SUCCESS_LAST}, {0, SUCCESS_LAST}, "UEFI extra installation after the removable one"},
        // The ESP's UUID only goes into the backup's manifest.
        {R"(^blkid -o value -s UUID /dev/\S+$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST}, "ESP UUID for the backup"},
        {R"(^sudo chroot \{mp\} /usr/sbin/grub-mkconfig -o .*)", {1, FAILURE_LAST}, {1, FAILURE_LAST},
         "configuration update"},
        {R"(^sudo chroot \{mp\} which update-grub$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST},
         "probe: grub-mkconfig instead"},
        // The pre-flight look at the named disk only informs: what it cannot
        // see blocks nothing.
        {R"(^lsblk -J .*)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST}, "pre-flight disk listing"},
        {R"(^blkid -p -o export /dev/\S+$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST}, "pre-flight device probe"},
        {R"(^mount -t \S+ -o ro,\S* /dev/\S+ \{tmp\}$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST},
         "pre-flight read-only look"},
        {R"(^umount \{tmp\}$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST}, "end of a look, lazy unmount follows"},
        // A failed probe reads as "unknown": the root is mounted without options.
        {R"(^blkid -s TYPE -o value /dev/\S+$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST}, "file system probe"},
        // Tool discovery: the version and the Secure Boot tools are only reported.
        {R"(^sudo chroot \{mp\} /usr/sbin/grub-install --version$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST},
         "version report"},
        {R"(^sudo chroot \{mp\} which (mokutil|sbsign|sbverify)$)", {0, SUCCESS_LAST}, {0, SUCCESS_LAST},
         "Secure Boot tool probe"},
    };
    return table;
}

std::optional<Expectation> expected_for(const FaultPoint& point, bool hang, const std::string& stderr_text) {
    for (const auto& rule : rules()) {
        std::regex re(rule.pattern);
        std::smatch m;
        if (!std::regex_match(point.line, m, re)) continue;
        Expectation e = hang ? rule.hangs : rule.fails;
        e.last = m.format(e.last);
        const size_t at = e.last.find("{stderr}");
        if (at != std::string::npos) e.last.replace(at, 8, stderr_text);
        return e;
    }
    return std::nullopt;
}

// ---- the sweep -------------------------------------------------------------

struct Row {
    std::string point, mode, status, last, mounts, processes;
    std::vector<std::string> problems;
};

// The UEFI layout's grub-install: writes the loader where the real one
// does (EFI/<id>/grubx64.efi below --efi-directory), so the run goes on to
// its own copy of the fallback loader on the ESP.
const char* UEFI_GRUB_INSTALL = R"SH(case "$1" in --version) echo 'grub-install (GRUB) 2.06'; exit 0;; esac
efi=/boot/efi id=debian
for a in "$@"; do
  case "$a" in --efi-directory=*) efi=${a#*=} ;; --bootloader-id=*) id=${a#*=} ;; esac
done
mkdir -p "$efi/EFI/$id" && printf 'loader' > "$efi/EFI/$id/grubx64.efi"
)SH";

class FaultSweep : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = sweep_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        lay_out_sweep_target(target_);
    }

    // A GPT disk with the root, a BIOS boot partition and a spare; the
    // repair installs for BIOS onto the disk.
    void make_bios_disk() {
        image_ = std::make_unique<LoopImage>(96, PartitionTable::gpt,
                                             std::vector<PartitionSpec>{{64}, {1, GPT_BIOS_BOOT}, {0}});
        image_->format_ext4(1);
        image_->fill(1, target_.root());
        args_ = {"--root", image_->partition(1), "--bios", "--disk", image_->device(), "--yes"};
        keep_before();
    }

    // A GPT disk with the root and an ESP; the repair installs for UEFI.
    // The ESP carries ext4: this kernel may have no FAT driver, and the
    // tool mounts the ESP without naming a type. Its EFI/debian holds an
    // old loader, so the run changes a file there as well as making new ones.
    void make_uefi_disk() {
        target_.add_stand_in("grub-install", 0, "", "", UEFI_GRUB_INSTALL);
        target_.write_file("/usr/lib/grub/x86_64-efi/modinfo.sh", "grub_target_cpu=x86_64\n");
        image_ = std::make_unique<LoopImage>(112, PartitionTable::gpt,
                                             std::vector<PartitionSpec>{{64}, {24, GPT_ESP}, {0}});
        image_->format_ext4(1);
        image_->fill(1, target_.root());
        image_->format_ext4(2);
        TempDir esp("fault-sweep-esp");
        esp.mkdir("EFI");
        esp.mkdir("EFI/debian");
        esp.write("EFI/debian/grubx64.efi", "old loader");
        image_->fill(2, esp.path());
        args_ = {"--root", image_->partition(1), "--uefi", "--esp", image_->partition(2), "--yes"};
        uefi_ = true;
        keep_before();
    }

    // EFI/Boot on the ESP as a directory that takes no new file (immutable).
    void set_esp_boot_directory_locked(bool locked) {
        const std::string mnt = image_->mount(2);
        const std::string dir = mnt + "/EFI/Boot";
        if (locked) {
            fs::create_directories(dir);
            EXPECT_EQ(run_quiet({"chattr", "+i", dir}), 0);
        } else {
            EXPECT_EQ(run_quiet({"chattr", "-i", dir}), 0);
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
        image_->unmount(mnt);
    }

    void keep_before() {
        resolv_before_ = target_resolv_conf();
        decoy_before_ = decoy_digest();
    }

    // Runs the whole sweep on the disk made before.
    void sweep();

    const std::vector<std::string>& args() const { return args_; }

    std::string target_resolv_conf() {
        const std::string mnt = image_->mount(1, "ro");
        std::string text = read_file(mnt + "/etc/resolv.conf");
        image_->unmount(mnt);
        return text;
    }
    std::string decoy_digest() { return tree_digest(target_.root()) + read_file("/etc/resolv.conf"); }

    // `wrapped`: the injector's wrappers come first on PATH.
    CliResult run(const std::vector<std::string>& extra_env = {}, bool wrapped = true) {
        std::vector<std::string> env = injector_.env(wrapped);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return run_cli(args(), env);
    }

    // The checks after one run; fills the row and returns its problems.
    Row judge(const std::string& label, const std::string& mode, const CliResult& r, const Expectation& e) {
        Row row{label, mode, std::to_string(r.status), closing_last_line(r.out), "", "", {}};
        if (r.status != e.status) row.problems.push_back("status " + row.status + ", expected " + std::to_string(e.status));
        if (row.last != e.last) row.problems.push_back("last line \"" + row.last + "\", expected \"" + e.last + "\"");
        const auto own = announced_mount_points(r.err);
        if (own.size() != 1) row.problems.push_back("mount points announced: " + std::to_string(own.size()));
        std::vector<std::string> mounts;
        for (const auto& mp : own)
            for (const auto& m : mounts_below(mp)) mounts.push_back(m);
        std::vector<std::string> image_mounts;
        for (int p = 1; p <= image_->partition_count(); ++p)
            for (const auto& m : mounts_of(image_->partition(p))) image_mounts.push_back(m);
        if (e.left == Left::nothing) {
            if (!mounts.empty() || !image_mounts.empty()) row.problems.push_back("left mounted");
            for (const auto& mp : own)
                if (fs::exists(fs::symlink_status(mp))) row.problems.push_back("directory " + mp + " left");
        } else {
            // A failed unmount keeps what it could not take down, and the
            // root above it, mounted (nothing else) and the directory in place.
            for (const auto& mp : own) {
                std::vector<std::string> expected = {mp};
                if (e.left == Left::esp_and_root_stay) expected.push_back(mp + "/boot/efi");
                std::vector<std::string> sorted = mounts;
                std::sort(sorted.begin(), sorted.end());
                if (sorted != expected)
                    row.problems.push_back("expected only " + std::string(e.left == Left::esp_and_root_stay
                                                                              ? "the ESP and the root" : "the root") +
                                           " mounted");
                if (!fs::is_directory(mp)) row.problems.push_back("directory " + mp + " should stay");
                take_down_mount_point(mp);
            }
        }
        row.mounts = std::to_string(mounts.size() + (e.left == Left::nothing ? image_mounts.size() : 0));
        const auto procs = processes_with(injector_.token());
        row.processes = std::to_string(procs.size());
        for (const auto& p : procs) {
            row.problems.push_back("process left: " + p);
            ::kill(std::stoi(p), SIGKILL);
        }
        // Whatever a faulty run left is taken down before the image is read.
        for (const auto& mp : own) take_down_mount_point(mp);
        if (target_resolv_conf() != resolv_before_) row.problems.push_back("target resolv.conf changed");
        if (decoy_digest() != decoy_before_) row.problems.push_back("host decoy tree changed");
        return row;
    }

    static std::vector<std::string> mounts_of(const std::string& device) {
        std::vector<std::string> found;
        std::istringstream in(read_file("/proc/self/mounts"));
        std::string source, target, rest;
        while (in >> source >> target && std::getline(in, rest))
            if (source == device) found.push_back(target);
        return found;
    }

    ChrootFixture target_;
    std::unique_ptr<LoopImage> image_;
    std::vector<std::string> args_;
    bool uefi_ = false;
    Injector injector_;
    std::string resolv_before_;
    std::string decoy_before_;
};

void FaultSweep::sweep() {
    // Discovery: a clean run, its command log, the programs to wrap.
    injector_.arm(std::nullopt, "none");
    CliResult clean = run({}, false);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const std::vector<FaultPoint> points = logged_fault_points(clean.err);
    ASSERT_FALSE(points.empty()) << clean.err;
    // Which commands are hung depends on their time-outs: each must be known.
    for (const auto& p : points) ASSERT_GE(p.timeout, 0) << "no time-out logged for " << p.label();
    for (const auto& p : points) injector_.wrap(p.line.substr(0, p.line.find(' ')));

    // The same run through the wrappers sees exactly the logged commands,
    // so every fault point can be reached.
    CliResult recorded = run();
    ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
    std::vector<std::string> logged;
    for (const auto& p : points) logged.push_back(p.line);
    ASSERT_EQ(injector_.calls(), logged) << "a command did not go through the wrappers";
    const Expectation clean_outcome{0, SUCCESS_LAST};
    Row clean_row = judge("(clean run)", "-", recorded, clean_outcome);
    ASSERT_TRUE(clean_row.problems.empty()) << clean_row.problems.front();

#ifdef GRUB_REPAIR_TEST_KNOBS
    const bool long_hang_possible = true;
#else
    const bool long_hang_possible = false;
#endif
    // The long command hung through the capped time-out: the installation.
    const std::regex long_hang_choice(uefi_ ? R"(^sudo chroot \{mp\} /usr/sbin/grub-install --target=x86_64-efi .*)"
                                            : R"(^sudo chroot \{mp\} /usr/sbin/grub-install --target=i386-pc .*)");

    std::vector<Row> rows;
    std::vector<std::string> unknown;
    int swept = 0;
    bool long_hang_done = false;
    for (const auto& point : points) {
        for (const std::string mode : {"fail", "hang"}) {
            std::vector<std::string> extra;
            if (mode == "hang") {
                // The probes both layouts run were hung in the BIOS sweep
                // already; the UEFI sweep hangs what touches the ESP.
                if (uefi_ && point.line.find("efi") == std::string::npos &&
                    point.line.find(image_->partition(2)) == std::string::npos)
                    continue;
                const bool is_long_choice = !long_hang_done && std::regex_match(point.line, long_hang_choice);
                if (point.timeout < 0 || point.timeout >= SHORT_TIMEOUT_LIMIT) {
                    if (!is_long_choice || !long_hang_possible) continue;
                    extra.push_back("GRUB_REPAIR_TEST_TIMEOUT_CAP=" + std::to_string(LONG_HANG_CAP));
                    long_hang_done = true;
                }
            }
            const std::string injected_err = mode == "hang" ? TIMEOUT_TEXT
                                                            : "fault sweep: injected failure of " +
                                                                  point.line.substr(0, point.line.find(' ')) + "\n";
            // The last line of a multi-line text is what ends standard output.
            auto e = expected_for(point, mode == "hang", last_line(injected_err));
            // A point without a known outcome still runs (its row shows what
            // happened) and fails the sweep below.
            if (!e) unknown.push_back(point.label() + " [" + mode + "]");
            if (!e) e = Expectation{-1, "(no known outcome)"};
            injector_.arm(point, mode);
            CliResult r = run(extra);
            Row row = judge(point.label(), mode + (extra.empty() ? "" : " (cap " + std::to_string(LONG_HANG_CAP) + " s)"),
                            r, *e);
            if (!injector_.injected()) row.problems.push_back("the fault was never injected");
            if (!row.problems.empty()) {
                std::string problems;
                for (const auto& p : row.problems) problems += "  " + p + "\n";
                ADD_FAILURE() << point.label() << " [" << mode << "]:\n" << problems << "--- end of stdout\n"
                              << tail(r.out, 20) << "--- stderr\n" << tail(r.err, 40);
            }
            rows.push_back(row);
            ++swept;
        }
    }

    // The tool's own file operations on the ESP: its copy of the fallback
    // loader meets a directory that refuses new files.
    if (uefi_) {
        set_esp_boot_directory_locked(true);
        injector_.arm(std::nullopt, "none");
        CliResult r = run();
        set_esp_boot_directory_locked(false);
        Row row = judge("ESP file: copy into EFI/Boot refused (immutable directory)", "file", r, {0, SUCCESS_LAST});
        if (r.err.find("复制 EFI fallback 文件失败") == std::string::npos)
            row.problems.push_back("the fallback copy was not refused");
        if (!row.problems.empty()) {
            std::string problems;
            for (const auto& p : row.problems) problems += "  " + p + "\n";
            ADD_FAILURE() << row.point << ":\n" << problems << "--- stderr\n" << tail(r.err, 40);
        }
        rows.push_back(row);
        ++swept;
    }

    // The table.
    std::printf("\n%-72s %-14s %-6s %-7s %-9s %s\n", "fault point", "mode", "exit", "mounts", "processes",
                "last line");
    for (const auto& row : rows) {
        std::printf("%-72s %-14s %-6s %-7s %-9s %s%s\n", row.point.substr(0, 72).c_str(), row.mode.c_str(),
                    row.status.c_str(), row.mounts.c_str(), row.processes.c_str(), row.last.c_str(),
                    row.problems.empty() ? "" : "   <-- FAULT");
    }
    std::printf("%zu fault points, %d runs, hang of a long command through the cap: %s\n", points.size(), swept,
                long_hang_done ? "yes" : (long_hang_possible ? "no candidate" : "not built in (GRUB_REPAIR_TEST_KNOBS)"));
    EXPECT_TRUE(unknown.empty()) << "fault points without a known outcome (add them to rules()):\n"
                                 << [&] {
                                        std::string t;
                                        for (const auto& u : unknown) t += "  " + u + "\n";
                                        return t;
                                    }();
    if (long_hang_possible) {
        EXPECT_TRUE(long_hang_done) << "no long command was hung through the cap";
    }
}

TEST_F(FaultSweep, EveryCommandFailsAndHangsCleanly) {
    make_bios_disk();
    sweep();
}

TEST_F(FaultSweep, UefiRepairEveryCommandFailsAndHangsCleanly) {
    make_uefi_disk();
    sweep();
}

}  // namespace
