// The kill sweep: a whole `grub-repair-cli repair` on a loop-device image
// whose root holds the chroot fixture (a BIOS repair onto a GPT disk with a
// BIOS boot partition; grub-install writes boot code, the embedding area
// and GRUB's files) is killed with SIGKILL
//   - at each stage boundary: as soon as the stage's heading is logged;
//   - in each outside command: the stand-in program blocks, with a child
//     of its own, before it runs the real command;
//   - half way through each long command: grub-install after the boot code
//     and before the core image, grub-mkconfig with half a configuration.
// The kill points come from a clean run's own log, so a stage or command
// that a later change adds is swept without anyone naming it here.
//
// After each kill, from the same starting disk each time:
//   - a new repair with the same arguments finds what the dead run left,
//     completes, and leaves the same files in the target and the same boot
//     code and embedding area as a clean run;
//   - or an undo puts back every file of the target and the disk's areas as
//     they were before the killed repair.
// After either: nothing mounted, no mount point directory left, no process
// of the killed run or the follow-up alive. The table of all kill points is
// printed.
#include <signal.h>
#include <unistd.h>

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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bootloader/backup_manifest.h"
#include "chroot_fixture.h"
#include "cli_process.h"
#include "installed_system/resolv_conf.h"
#include "installed_system/target.h"
#include "loop_image.h"
#include "mount_table.h"
#include "mount_tool_wrappers.h"
#include "storage/mount_layout.h"
#include "sweep_stand_ins.h"
#include "temp_dir.h"
#include "tree_digest.h"

namespace {

namespace fs = std::filesystem;
using namespace grub_repair::testing;

constexpr auto RUN_LIMIT = std::chrono::seconds(240);
constexpr auto REACH_LIMIT = std::chrono::seconds(120);
// How long the processes of a killed run may take to go: the stand-ins are
// killed with their group as soon as the program is gone.
constexpr auto PROCESS_GRACE = std::chrono::seconds(3);
constexpr long long MIB = 1 << 20;

const std::string SUCCESS_LAST = "如果仍无法启动，请检查BIOS设置中的启动顺序。";
const std::string LEFTOVER_FOUND = "发现中断的运行留下的挂载点: ";
const std::string SWAP_FOUND = "发现中断的运行留下的 DNS 配置替换";

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The chosen command's stand-in blocks, with a child of its own (as a real
// tool's helper would be), until it is killed.
const char* ON_BLOCK = R"SH(  sleep 86400 &
  wait
  exit 1
)SH";

// grub-install as far as the sweep cares: boot code into the disk's first
// sector, GRUB's files, the core image into the embedding area. With
// KILL_SWEEP_MIDWAY=grub-install it stops for good between the boot code
// and the core image (and says so in /.fixture/midway).
const char* GRUB_INSTALL = R"SH(case "$1" in --version) echo 'grub-install (GRUB) 2.06'; exit 0;; esac
for disk; do :; done
printf 'GRUB boot code' | dd of="$disk" bs=1 conv=notrunc 2>/dev/null || exit 1
mkdir -p /boot/grub/i386-pc
echo core > /boot/grub/i386-pc/core.img
if [ "$KILL_SWEEP_MIDWAY" = grub-install ]; then : > /.fixture/midway; sleep 86400 & wait; fi
printf 'new module' > /boot/grub/i386-pc/normal.mod
printf 'GRUB core image' | dd of="$disk" bs=1 seek="$(cat /.fixture/embed-offset)" conv=notrunc 2>/dev/null || exit 1
)SH";

// grub-mkconfig: half a menu entry, and with KILL_SWEEP_MIDWAY=grub-mkconfig
// no more.
const char* GRUB_MKCONFIG = R"SH(mkdir -p "$(dirname "$2")"
printf 'menuentry "Debian GNU/Linux" {\n' > "$2"
if [ "$KILL_SWEEP_MIDWAY" = grub-mkconfig ]; then : > /.fixture/midway; sleep 86400 & wait; fi
printf '}\n' >> "$2"
)SH";

// The processes still alive once the grace has passed.
std::vector<std::string> lingering(const std::string& token) {
    const auto until = std::chrono::steady_clock::now() + PROCESS_GRACE;
    std::vector<std::string> procs = processes_with(token);
    while (!procs.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        procs = processes_with(token);
    }
    return procs;
}

long long partition_start_bytes(const std::string& partition) {
    std::ifstream in("/sys/class/block/" + fs::path(partition).filename().string() + "/start");
    long long sectors = -1;
    in >> sectors;
    if (sectors < 0) throw std::runtime_error("no start of " + partition);
    return sectors * 512;
}

// ---- kill points -------------------------------------------------------------

struct KillPoint {
    enum Kind { stage, command, midway } kind;
    std::string what;  // the stage heading, the normalized command line, the tool
    int occurrence = 1;
    std::string label() const {
        switch (kind) {
            case stage: return "after stage: " + what;
            case command: return "in: " + what + (occurrence > 1 ? " (#" + std::to_string(occurrence) + ")" : "");
            case midway: return "half way through " + what;
        }
        return what;
    }
};

// Stage headings and outside commands in the order a run logged them.
std::vector<KillPoint> logged_kill_points(const std::string& log) {
    std::vector<KillPoint> points;
    std::map<std::string, int> seen;
    std::istringstream in(log);
    const std::string command_prefix = "[INFO] 执行命令: ";
    const std::string step_prefix = "[STEP] ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(command_prefix, 0) == 0) {
            KillPoint p{KillPoint::command, normalized_command(line.substr(command_prefix.size())), 0};
            p.occurrence = ++seen[p.what];
            points.push_back(p);
        } else if (line.rfind(step_prefix, 0) == 0) {
            const std::string heading = line.substr(step_prefix.size());
            if (heading.empty() || heading[0] == '=' || heading.rfind("详情: ", 0) == 0) continue;
            if (++seen["[STEP] " + heading] > 1) continue;
            points.push_back({KillPoint::stage, heading, 1});
        }
    }
    return points;
}

// ---- the disk ------------------------------------------------------------------

struct DiskState {
    TreeDigest files;
    std::string first_mib, embedding;
};

// The backup sets and the stand-ins' own bookkeeping are no part of what
// a repair or an undo must leave alike.
const std::vector<std::string> SKIPPED = {grub_repair::BACKUP_BASE, "/.fixture/calls", "/.fixture/midway"};

class KillSweep : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = sweep_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
        lay_out_sweep_target(target_);
        target_.add_stand_in("grub-install", 0, "", "", GRUB_INSTALL);
        target_.add_stand_in("grub-mkconfig", 0, "", "", GRUB_MKCONFIG);
        target_.write_file("/boot/grub/grub.cfg", "menuentry \"older\" {\n}\n");
        target_.write_file("/boot/grub/i386-pc/normal.mod", "old module");
        target_.mkdir("/var/backups");
        image_ = std::make_unique<LoopImage>(96, PartitionTable::gpt,
                                             std::vector<PartitionSpec>{{64}, {1, GPT_BIOS_BOOT}, {0}});
        embed_offset_ = partition_start_bytes(image_->partition(2));
        target_.write_file("/.fixture/embed-offset", std::to_string(embed_offset_) + "\n");
        image_->format_ext4(1);
        image_->fill(1, target_.root());
        write_bytes(0, "OLD LOADER CODE");
        write_bytes(embed_offset_, "OLD CORE IMAGE");
        settle();
        pristine_ = saved_.path() + "/pristine.img";
        ASSERT_EQ(run_quiet({"dd", "if=" + image_->device(), "of=" + pristine_, "bs=1M", "status=none"}), 0);
        args_ = {"--root", image_->partition(1), "--bios", "--disk", image_->device(), "--yes"};
    }

    void write_bytes(long long offset, const std::string& bytes) {
        std::fstream out(image_->device(), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(offset);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // A write to the whole disk makes udev re-read its partition table,
    // which drops the partitions of a loop device: add them again.
    void settle() {
        run_quiet({"udevadm", "settle", "--timeout=30"});
        for (int i = 0; i < 100 && !fs::exists(image_->partition(1)); ++i) {
            if (i % 10 == 0) run_quiet({"partx", "-a", image_->device()});
            ::usleep(100000);
        }
    }

    void restore_pristine() {
        ASSERT_EQ(run_quiet({"dd", "if=" + pristine_, "of=" + image_->device(), "bs=1M", "conv=fsync", "status=none"}),
                  0);
        settle();
    }

    DiskState state() {
        settle();
        const std::string mnt = image_->mount(1, "ro");
        DiskState s;
        s.files = tree_digest(mnt, SKIPPED);
        image_->unmount(mnt);
        s.first_mib = bytes_digest(image_->device(), 0, MIB);
        s.embedding = bytes_digest(image_->device(), embed_offset_, MIB / 2);
        return s;
    }

    static std::vector<std::string> differences(const DiskState& expected, const DiskState& now) {
        std::vector<std::string> out = tree_differences(expected.files, now.files);
        if (expected.first_mib != now.first_mib) out.push_back("the disk's first MiB (boot code)");
        if (expected.embedding != now.embedding) out.push_back("the embedding area");
        return out;
    }

    CliOptions options(const std::vector<std::string>& extra_env = {}, bool wrapped = true) const {
        CliOptions o;
        o.env = {"PATH"};
        const auto stand_ins = stubs_.env(wrapped);
        o.env.insert(o.env.end(), stand_ins.begin(), stand_ins.end());
        o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
        return o;
    }

    std::vector<std::string> repair_words() const {
        std::vector<std::string> words = {"-v", "repair"};
        words.insert(words.end(), args_.begin(), args_.end());
        return words;
    }
    std::vector<std::string> undo_words() const {
        return {"-v", "undo", "--root", image_->partition(1), "--disk", image_->device(), "--yes"};
    }

    // Everything a run left mounted at its mount points or of the image.
    std::vector<std::string> left_mounted(const std::set<std::string>& mount_points) const {
        std::vector<std::string> found;
        for (const auto& mp : mount_points)
            for (const auto& m : mounts_below(mp)) found.push_back(m);
        for (int p = 1; p <= image_->partition_count(); ++p)
            if (device_is_mounted(image_->partition(p))) found.push_back(image_->partition(p) + " mounted");
        return found;
    }

    // Runs the repair until the kill point, then kills it. Returns the
    // killed run's log; `reached` says whether the point was reached.
    std::string kill_at(const KillPoint& point, bool* reached);

    // After a kill: the follow-up run and its checks. Returns the row's cell
    // and adds the problems.
    std::string follow_up(const std::string& branch, const std::string& killed_log, std::vector<std::string>& problems);

    ChrootFixture target_;
    std::unique_ptr<LoopImage> image_;
    long long embed_offset_ = 0;
    TempDir saved_{"kill-sweep-saved"};
    std::string pristine_;
    std::vector<std::string> args_;
    SweepStandIns stubs_{"kill-sweep-bin", ON_BLOCK};
    DiskState before_, clean_;
};

std::string KillSweep::kill_at(const KillPoint& point, bool* reached) {
    *reached = false;
    std::vector<std::string> extra;
    stubs_.choose(point.kind == KillPoint::command ? point.what : "", point.occurrence);
    if (point.kind == KillPoint::midway) extra.push_back("KILL_SWEEP_MIDWAY=" + point.what);
    CliProcess cli(repair_words(), options(extra));
    const auto until = std::chrono::steady_clock::now() + REACH_LIMIT;
    if (point.kind == KillPoint::stage) {
        *reached = cli.wait_for_log("[STEP] " + point.what + "\n", REACH_LIMIT);
    } else {
        while (!*reached && std::chrono::steady_clock::now() < until && cli.outputs_open()) {
            cli.read_for(std::chrono::milliseconds(20));
            if (point.kind == KillPoint::command) {
                *reached = stubs_.reached();
            } else {
                for (const auto& mp : announced_mount_points(cli.so_far().err))
                    if (fs::exists(mp + "/.fixture/midway")) *reached = true;
            }
        }
    }
    cli.signal(SIGKILL);
    return cli.finish(RUN_LIMIT).err;
}

std::string KillSweep::follow_up(const std::string& branch, const std::string& killed_log,
                                 std::vector<std::string>& problems) {
    const std::set<std::string> killed_mps = announced_mount_points(killed_log);
    const bool left_mounts = !left_mounted(killed_mps).empty();
    // The killed run's processes go with it.
    for (const auto& p : lingering(stubs_.token())) {
        problems.push_back(branch + ": process of the killed run alive: " + p);
        ::kill(std::stoi(p), SIGKILL);
    }
    stubs_.choose("", 0);
    const bool repair = branch == "re-run";
    CliResult r = CliProcess(repair ? repair_words() : undo_words(), options()).finish(RUN_LIMIT);
    std::string cell = "exit " + std::to_string(r.status);
    std::set<std::string> mps = announced_mount_points(r.err);
    mps.insert(killed_mps.begin(), killed_mps.end());
    auto fail = [&](const std::string& text) {
        problems.push_back(branch + ": " + text + "\n--- stdout\n" + tail(r.out, 12) + "--- log\n" + tail(r.err, 30));
    };
    if (r.status != 0) fail("exit status " + std::to_string(r.status));
    if (repair && closing_last_line(r.out) != SUCCESS_LAST) fail("last line \"" + closing_last_line(r.out) + "\"");
    if (left_mounts) {
        if (r.err.find(LEFTOVER_FOUND) == std::string::npos) fail("the leftover mounts were not named");
        cell += ", found mounts";
    }
    const auto mounted = left_mounted(mps);
    for (const auto& m : mounted) problems.push_back(branch + ": left mounted: " + m);
    // The killed run's read-only looks below /tmp go too.
    static const std::regex look_dir("/tmp/grub_repair_look_[A-Za-z0-9]+");
    for (std::sregex_iterator it(killed_log.begin(), killed_log.end(), look_dir), end; it != end; ++it)
        mps.insert(it->str());
    for (const auto& mp : mps) {
        if (fs::exists(fs::symlink_status(mp))) problems.push_back(branch + ": directory left: " + mp);
        take_down_mount_point(mp);
    }
    for (const auto& p : lingering(stubs_.token())) {
        problems.push_back(branch + ": process alive after the " + branch + ": " + p);
        ::kill(std::stoi(p), SIGKILL);
    }
    const auto diff = differences(repair ? clean_ : before_, state());
    if (!diff.empty()) {
        std::string text = std::string(repair ? "not as after a clean repair" : "not as before the repair") + ":";
        for (const auto& d : diff) text += "\n  " + d;
        fail(text);
        cell += ", DIFFERS";
    } else {
        cell += repair ? ", = clean repair" : ", = before";
    }
    return cell;
}

TEST_F(KillSweep, KilledAnywhereThenRepairedOrUndone) {
    const auto started = std::chrono::steady_clock::now();
    before_ = state();

    // Discovery: a clean run, its log, the programs to wrap.
    CliResult clean = CliProcess(repair_words(), options({}, false)).finish(RUN_LIMIT);
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    clean_ = state();
    ASSERT_NE(differences(before_, clean_), std::vector<std::string>{}) << "the repair changed nothing";
    std::vector<KillPoint> points = logged_kill_points(clean.err);
    std::vector<std::string> logged;
    for (const auto& p : points)
        if (p.kind == KillPoint::command) {
            stubs_.wrap(p.what.substr(0, p.what.find(' ')));
            logged.push_back(p.what);
        }
    ASSERT_FALSE(logged.empty()) << clean.err;
    ASSERT_GE(points.size(), logged.size() + 3) << "too few stage headings logged:\n" << clean.err;
    points.push_back({KillPoint::midway, "grub-install", 1});
    points.push_back({KillPoint::midway, "grub-mkconfig", 1});

    // Through the wrappers the run starts exactly the logged commands, so
    // every command point can be reached; and it repairs alike.
    restore_pristine();
    stubs_.choose("", 0);
    CliResult recorded = CliProcess(repair_words(), options()).finish(RUN_LIMIT);
    ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
    ASSERT_EQ(stubs_.calls(), logged) << "a command did not go through the wrappers";
    ASSERT_EQ(differences(clean_, state()), std::vector<std::string>{});

    struct Row {
        std::string point, rerun, undo;
        bool clean = true;
    };
    std::vector<Row> rows;
    for (const auto& point : points) {
        Row row{point.label(), "", "", true};
        for (const std::string branch : {"re-run", "undo"}) {
            restore_pristine();
            bool reached = false;
            const std::string killed_log = kill_at(point, &reached);
            std::vector<std::string> problems;
            if (!reached) problems.push_back(branch + ": the kill point was never reached");
            const std::string cell = follow_up(branch, killed_log, problems);
            (branch == "re-run" ? row.rerun : row.undo) = cell;
            if (!problems.empty()) {
                row.clean = false;
                std::string text;
                for (const auto& p : problems) text += "  " + p + "\n";
                ADD_FAILURE() << point.label() << ":\n" << text << "--- killed run's log\n" << tail(killed_log, 15);
            }
        }
        rows.push_back(row);
    }

    std::printf("\n%-70s %-34s %s\n", "kill point", "re-run", "undo");
    for (const auto& row : rows)
        std::printf("%-70s %-34s %s%s\n", row.point.substr(0, 70).c_str(), row.rerun.c_str(), row.undo.c_str(),
                    row.clean ? "" : "   <-- FAULT");
    std::printf("%zu kill points, %zu kills, %.0f s\n", rows.size(), rows.size() * 2,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// A repair killed while the target's /etc/resolv.conf was swapped for the
// live system's (it does so before installing packages) leaves the
// original kept aside inside the target. Whatever the original was, a new
// repair and an undo each put it back byte for byte, say what they found,
// and leave no mark of the swap.
TEST_F(KillSweep, LeftoverResolvConfSwapIsPutBack) {
    if (!grub_repair::live_resolv_conf_exists()) GTEST_SKIP() << "this system has no /etc/resolv.conf to swap in";
    struct Case {
        const char* name;
        const char* link;     // the original is this symbolic link, or
        const char* content;  // a regular file with this content, or absent (both null)
    };
    const Case cases[] = {
        {"link to the resolver's stub", "../run/systemd/resolve/stub-resolv.conf", nullptr},
        {"regular file", nullptr, "# the target's own\nnameserver 192.0.2.53\n"},
        {"absent", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        for (const std::string follow : {"repair", "undo"}) {
            SCOPED_TRACE(std::string(c.name) + ", then " + follow);
            restore_pristine();
            {
                const std::string mnt = image_->mount(1);
                std::error_code ec;
                fs::remove(mnt + "/etc/resolv.conf", ec);
                if (c.link) fs::create_symlink(c.link, mnt + "/etc/resolv.conf");
                if (c.content) write_file(mnt + "/etc/resolv.conf", c.content);
                image_->unmount(mnt);
            }
            const DiskState laid = state();
            {
                const std::string mnt = image_->mount(1);
                {
                    grub_repair::Target target(mnt, grub_repair::MountLayout{image_->partition(1), {}, {}, {}});
                    std::string error;
                    ASSERT_TRUE(grub_repair::replace_target_resolv_conf(target, &error)) << error;
                }
                image_->unmount(mnt);
            }
            ASSERT_NE(differences(laid, state()), std::vector<std::string>{}) << "nothing was swapped";

            stubs_.choose("", 0);
            CliResult r = CliProcess(follow == "repair" ? repair_words() : undo_words(), options()).finish(RUN_LIMIT);
            EXPECT_EQ(r.status, 0) << r.out << tail(r.err, 30);
            EXPECT_NE(r.err.find(SWAP_FOUND), std::string::npos) << tail(r.err, 40);
            for (const auto& mp : announced_mount_points(r.err)) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(mp))) << mp;
                take_down_mount_point(mp);
            }
            const DiskState now = state();
            if (follow == "undo") {
                // Nothing was repaired: the whole target as it was.
                EXPECT_EQ(differences(laid, now), std::vector<std::string>{});
            } else {
                for (const std::string path : {"/etc/resolv.conf", "/etc/.resolv.conf.grub-repair",
                                               "/etc/.resolv.conf.grub-repair-absent"}) {
                    const auto was = laid.files.find(path);
                    const auto is = now.files.find(path);
                    EXPECT_EQ(was == laid.files.end() ? "(absent)" : was->second,
                              is == now.files.end() ? "(absent)" : is->second)
                        << path;
                }
            }
        }
    }
}

}  // namespace
