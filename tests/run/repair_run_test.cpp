// The shared repair run: start checks, the run's lines and dialogs in the
// order posted, the arguments handed to the backend, the outcome table, the
// unexpected-failure report and stopping a run from another thread.
#include "run/repair_run.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "chroot_fixture.h"
#include "core/command_runner.h"
#include "core/text_util.h"
#include "log_capture.h"
#include "mount_table.h"
#include "platform/system_root.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

using Events = std::vector<std::string>;

// The rule of 60 equal signs that frames the opening and closing banners. The tests build it the
// same way once, so a change in its length shows up in each expected list that uses it.
const std::string SEP(60, '=');

// Lines, dialogs and questions in posting order, plus the backend calls
// (recorded by FakeBackend into the same list) so the order of both shows.
class RecordingReporter : public RepairReporter {
public:
    // The reply ask_yes_no gives. It matters only in cases where the question is really asked, so
    // a test that expects no question can leave it at either value.
    bool answer = true;
    // One list for everything, in posting order. FakeBackend::log points at this same vector,
    // which is what lets a test compare the position of a backend call with that of a log line or
    // a dialog.
    Events events;

    // Lines are stored as "[level] text" while dialogs and questions begin with "<", so at() can
    // pick out log lines without ever matching a dialog.
    void post_line(const std::string& message, LogLevel level) override {
        events.push_back("[" + std::string(log_level_name(level)) + "] " + message);
    }
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        const char* name = kind == DialogKind::Information ? "information"
                           : kind == DialogKind::Warning   ? "warning"
                                                           : "error";
        events.push_back(std::string("<") + name + "> " + title + " | " + text);
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        events.push_back("<ask> " + title + " | " + text);
        return answer;
    }
    // Only the run's lines at one level.
    Events at(const std::string& level) const {
        // The prefix to cut is the level plus three characters: the two brackets and the space.
        // For "[error] x" the level has 5 characters, so substr(8) leaves "x". The match must sit
        // at position 0, so a level name quoted inside a message does not count.
        Events out;
        for (const auto& e : events)
            if (e.rfind("[" + level + "] ", 0) == 0) out.push_back(e.substr(level.size() + 3));
        return out;
    }
    // Joined text of the whole run, streamed into assertion messages so that a failed comparison
    // shows what really happened.
    std::string dump() const {
        std::string out;
        for (const auto& e : events) out += e + "\n";
        return out;
    }
};

// Keeps an absent option apart from an empty one: no value prints as absent without quotes, an
// empty string as two quotes. The expected mount calls rely on this to prove that an ESP was
// withheld and not passed on as empty text.
std::string text_or(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "absent"; }

// Stands in for mounting, detection, repair and unmounting without touching a disk. With its
// defaults each step succeeds, so a test sets just the result it wants to differ.
struct FakeBackend {
    // In order: success, the mount point, the error text. The mount point comes back in the later
    // detect, repair and unmount calls, which shows that the run hands on what the mount returned.
    MountResult mount_result{true, "/mnt_grub_repair_fake", ""};
    std::string distro = "debian";
    OpResult repair_result{true, ""};
    OpResult unmount_result{true, ""};
    // Optional hooks that run inside the matching call, after it is recorded and before its result
    // is returned. The interrupt tests use them to ask for a stop at an exact point of the run.
    std::function<void()> during_mount, during_repair;
    std::vector<std::string> notices;  // told by the repair for the closing dialog
    // Has to be set to the reporter's events before any of the calls runs: the lambdas write
    // through it without checking for null.
    Events* log = nullptr;

    // The lambdas hold this pointer, so the backend must outlive the returned calls and must not
    // be moved meanwhile. Results and hooks are read when a call happens, not when calls() is
    // made, so fields may still be changed after it.
    RepairCalls calls() {
        RepairCalls c;
        c.mount = [this](const std::string& root, const std::optional<std::string>& boot,
                         const std::optional<std::string>& esp, const std::optional<std::string>& subvol) {
            log->push_back("call mount root='" + root + "' boot=" + text_or(boot) + " esp=" + text_or(esp) +
                           " subvol=" + text_or(subvol));
            if (during_mount) during_mount();
            return mount_result;
        };
        c.detect_distro = [this](const Target& target) {
            log->push_back("call detect " + target.mount_point());
            return distro;
        };
        c.repair = [this](Target& target, const RepairRequest& request, const std::string& distro_type,
                          const StopRequested&) {
            const RepairOptions& o = request.options;
            // The request is flattened into one line that the tests compare as text. A missing
            // disk and an empty one both print as disk='', and the flags print as 0 or 1 through
            // std::to_string.
            log->push_back("call repair " + target.mount_point() + " disk='" + request.disk.value_or("") +
                           "' uefi=" + std::to_string(o.uefi) + " distro=" + distro_type +
                           " hybrid=" + std::to_string(o.hybrid) + " fallback=" + std::to_string(o.fallback) +
                           " id=" + o.bootloader_id + " separate_boot=" + std::to_string(request.separate_boot));
            if (during_repair) during_repair();
            // Notices go through the target object rather than the result, and are told even when
            // repair_result is a failure. That lets a test check that a failed repair keeps its
            // own closing dialog.
            for (const std::string& notice : notices) target.tell_notice(notice);
            return repair_result;
        };
        c.unmount = [this](const std::string& mp) {
            log->push_back("call unmount " + mp);
            return unmount_result;
        };
        return c;
    }
};

// The smallest input a BIOS run starts with: a root partition and a disk. Other cases are made
// from it by adding, breaking or removing one thing.
RepairInputs bios_inputs() {
    RepairInputs in;
    in.root = "/dev/sda2";
    in.disk = "/dev/sda";
    return in;
}

// ---- start checks -----------------------------------------------------

struct CheckCase {
    // One row for check_repair_inputs: the inputs and the user's reply, then whether the run may
    // start and the complete list of what was posted. As the list is compared whole, an extra
    // dialog or a stray log line fails the case.
    const char* name;
    RepairInputs inputs;
    bool answer;
    bool starts;
    Events events;
};

const std::string ASK_ESP =
    "<ask> 警告 | 您选择了 UEFI 模式，但未选择 EFI 系统分区 (ESP)。\n这可能导致修复失败。是否继续？";

// Covers the check for missing choices. A missing root comes first, then a missing disk, which
// stops only a BIOS run; UEFI without an ESP asks instead, and the reply decides.
std::vector<CheckCase> check_cases() {
    RepairInputs none;
    RepairInputs no_root = bios_inputs();
    no_root.root.reset();
    RepairInputs bios_no_disk = bios_inputs();
    bios_no_disk.disk.reset();
    // Made from the BIOS inputs, so it still carries the disk. The case with neither disk nor ESP
    // is therefore built separately from empty inputs below.
    RepairInputs uefi_no_esp = bios_inputs();
    uefi_no_esp.uefi = true;
    RepairInputs uefi_esp_no_disk = uefi_no_esp;
    uefi_esp_no_disk.esp = "/dev/sda1";
    uefi_esp_no_disk.disk.reset();
    RepairInputs uefi_nothing_but_root;
    uefi_nothing_but_root.root = "/dev/sda2";
    uefi_nothing_but_root.uefi = true;
    return {
        {"nothing chosen: only the root check speaks", none, true, false,
         {"<error> 错误 | 请选择目标系统的根分区！"}},
        {"no root", no_root, true, false, {"<error> 错误 | 请选择目标系统的根分区！"}},
        {"BIOS without disk", bios_no_disk, true, false, {"<error> 错误 | BIOS 模式下必须选择 GRUB 安装的目标磁盘！"}},
        {"BIOS with root and disk", bios_inputs(), true, true, {}},
        {"UEFI without ESP, answer yes", uefi_no_esp, true, true, {ASK_ESP}},
        {"UEFI without ESP, answer no", uefi_no_esp, false, false, {ASK_ESP}},
        {"UEFI without disk or ESP: asks, no disk check", uefi_nothing_but_root, true, true, {ASK_ESP}},
        {"UEFI with ESP, no disk: no question", uefi_esp_no_disk, false, true, {}},
    };
}

// What the user typed is refused before anything is mounted, in the window
// as on the command line: every device path (the disk in UEFI and hybrid
// mode too), the subvolume, the entry name. Refused before the ESP question.
std::vector<CheckCase> refusal_cases() {
    // Applies one change to a fresh copy of valid inputs, so that the refusal can come only from
    // what the lambda set. The lambda runs at once, which is why one of them may capture long_path
    // by reference.
    auto with = [](auto change) {
        RepairInputs in = bios_inputs();
        change(in);
        return in;
    };
    // 30,005 characters with the /dev/ prefix. The characters themselves are ordinary, so it is
    // the length that gets it refused, and the dialog is expected to repeat the path in full.
    const std::string long_path = "/dev/" + std::string(30000, 'a');
    return {
        {"root with a shell character", with([](RepairInputs& in) { in.root = "/dev/sda2;reboot"; }), true, false,
         {"<error> 错误 | 无效的根分区路径: /dev/sda2;reboot"}},
        {"root of 30,000 characters", with([&](RepairInputs& in) { in.root = long_path; }), true, false,
         {"<error> 错误 | 无效的根分区路径: " + long_path}},
        {"/boot outside /dev", with([](RepairInputs& in) { in.boot = "/tmp/boot"; }), true, false,
         {"<error> 错误 | 无效的/boot分区路径: /tmp/boot"}},
        {"ESP with dots", with([](RepairInputs& in) { in.esp = "/dev/../sda1"; }), true, false,
         {"<error> 错误 | 无效的EFI分区路径: /dev/../sda1"}},
        {"disk in UEFI mode", with([](RepairInputs& in) {
             // UEFI mode does not need a disk, but one that is given is still checked. The ESP is
             // set so that the question about a missing one cannot arise.
             in.uefi = true;
             in.esp = "/dev/sda1";
             in.disk = "/dev/sda x";
         }),
         true, false, {"<error> 错误 | 无效的目标磁盘路径: /dev/sda x"}},
        {"disk in hybrid mode without ESP: refused before the question", with([](RepairInputs& in) {
             // No ESP is set here, which alone would raise the question. The expected list holds
             // just the refusal, and that proves the path check comes before the question.
             in.uefi = true;
             in.hybrid = true;
             in.disk = "sda";
         }),
         true, false, {"<error> 错误 | 无效的目标磁盘路径: sda"}},
    };
}

TEST(RepairRunChecks, UnusableInputIsRefusedBeforeAnyQuestion) {
    for (const auto& c : refusal_cases()) {
        RecordingReporter reporter;
        reporter.answer = c.answer;
        EXPECT_EQ(check_repair_inputs(c.inputs, reporter), c.starts) << c.name;
        EXPECT_EQ(reporter.events, c.events) << c.name;
    }
    // A comma separates mount options, so this subvolume would be read as a second option if it
    // reached a mount command. For it and for the entry name below, only the start of the error
    // dialog is compared, which leaves the wording of the reason free.
    RepairInputs comma = bios_inputs();
    comma.subvolume = "@,dev=/dev/sdb";
    RepairInputs boot_id = bios_inputs();
    boot_id.bootloader_id = "boot";
    for (const RepairInputs& in : {comma, boot_id}) {
        RecordingReporter reporter;
        EXPECT_FALSE(check_repair_inputs(in, reporter));
        // Exactly one event: the refusal itself, with no question before it and no log line beside
        // it. The size is asserted before events[0] is read.
        ASSERT_EQ(reporter.events.size(), 1u);
        EXPECT_EQ(reporter.events[0].rfind("<error> 错误 | ", 0), 0u) << reporter.events[0];
    }
}

TEST(RepairRunChecks, RefuseInOrderWithTheirDialogsAndLogNothing) {
    for (const auto& c : check_cases()) {
        RecordingReporter reporter;
        reporter.answer = c.answer;
        EXPECT_EQ(check_repair_inputs(c.inputs, reporter), c.starts) << c.name;
        EXPECT_EQ(reporter.events, c.events) << c.name;
    }
}

TEST(RepairRunChecks, OpeningBannerIsThreeStepLines) {
    RecordingReporter reporter;
    post_opening_banner(reporter);
    EXPECT_EQ(reporter.events, (Events{"[step] " + SEP, "[step] GRUB 引导修复过程开始", "[step] " + SEP}));
}

// ---- what the run posts and hands on --------------------------------------

struct InputCase {
    // One row of the hand-over test: the same inputs seen as log lines for the user and as the
    // arguments the backend receives. The two may differ on purpose, as with an ESP that is named
    // in the log but not mounted.
    const char* name;
    RepairInputs inputs;
    Events input_lines;      // the six lines
    std::string mount_call;  // the backend call as recorded
    std::string repair_call;
    Events option_lines;     // hybrid, fallback, entry name
};

std::vector<InputCase> input_cases() {
    std::vector<InputCase> cases;
    {
        // A chosen /boot partition does two things: it is passed to the mount, and it turns on
        // separate_boot in the repair request. The other cases have none and expect
        // separate_boot=0.
        RepairInputs in = bios_inputs();
        in.boot = "/dev/sda3";
        cases.push_back({"BIOS with /boot",
                         in,
                         {"根分区: /dev/sda2", "/boot 分区: /dev/sda3", "EFI 分区: 无", "目标磁盘: /dev/sda",
                          "UEFI 模式: 否", "Btrfs 子卷: 无"},
                         "call mount root='/dev/sda2' boot='/dev/sda3' esp=absent subvol=absent",
                         "call repair /mnt_grub_repair_fake disk='/dev/sda' uefi=0 distro=debian hybrid=0 fallback=1 "
                         "id=GRUB separate_boot=1",
                         {"混合模式: 否", "EFI Fallback: 是", "启动项名称: GRUB"}});
    }
    {
        // Built from empty inputs, so there is no disk: the log says N/A and the repair gets an
        // empty text. Fallback and entry name are set away from their defaults (on, and GRUB),
        // which shows that the chosen values are passed on.
        RepairInputs in;
        in.root = "/dev/nvme0n1p2";
        in.esp = "/dev/nvme0n1p1";
        in.uefi = true;
        in.fallback = false;
        in.bootloader_id = "debian";
        cases.push_back({"UEFI without disk: the ESP is mounted, the disk is the empty text",
                         in,
                         {"根分区: /dev/nvme0n1p2", "/boot 分区: 无", "EFI 分区: /dev/nvme0n1p1",
                          "目标磁盘: N/A (UEFI only)", "UEFI 模式: 是", "Btrfs 子卷: 无"},
                         "call mount root='/dev/nvme0n1p2' boot=absent esp='/dev/nvme0n1p1' subvol=absent",
                         "call repair /mnt_grub_repair_fake disk='' uefi=1 distro=debian hybrid=0 fallback=0 "
                         "id=debian separate_boot=0",
                         {"混合模式: 否", "EFI Fallback: 否", "启动项名称: debian"}});
    }
    {
        // The mode decides, not the choice of partition: with UEFI off the ESP appears in the log,
        // yet the mount call must say esp=absent. Hybrid mode still reaches the repair as
        // hybrid=1.
        RepairInputs in = bios_inputs();
        in.esp = "/dev/sda1";
        in.hybrid = true;
        cases.push_back({"UEFI off with an ESP and hybrid: the ESP is named but not mounted",
                         in,
                         {"根分区: /dev/sda2", "/boot 分区: 无", "EFI 分区: /dev/sda1", "目标磁盘: /dev/sda",
                          "UEFI 模式: 否", "Btrfs 子卷: 无"},
                         "call mount root='/dev/sda2' boot=absent esp=absent subvol=absent",
                         "call repair /mnt_grub_repair_fake disk='/dev/sda' uefi=0 distro=debian hybrid=1 fallback=1 "
                         "id=GRUB separate_boot=0",
                         {"混合模式: 是", "EFI Fallback: 是", "启动项名称: GRUB"}});
    }
    {
        // Calls run_repair without an ESP although UEFI is on. The question about it belongs to
        // check_repair_inputs, so the run itself goes ahead and mounts without one.
        RepairInputs in;
        in.root = "/dev/sdb1";
        in.uefi = true;
        in.subvolume = "@";
        cases.push_back({"UEFI without ESP, a subvolume",
                         in,
                         {"根分区: /dev/sdb1", "/boot 分区: 无", "EFI 分区: 无", "目标磁盘: N/A (UEFI only)",
                          "UEFI 模式: 是", "Btrfs 子卷: @"},
                         "call mount root='/dev/sdb1' boot=absent esp=absent subvol='@'",
                         "call repair /mnt_grub_repair_fake disk='' uefi=1 distro=debian hybrid=0 fallback=1 "
                         "id=GRUB separate_boot=0",
                         {"混合模式: 否", "EFI Fallback: 是", "启动项名称: GRUB"}});
    }
    return cases;
}

TEST(RepairRun, PostsTheInputsAndHandsThemToTheBackend) {
    for (const auto& c : input_cases()) {
        RecordingReporter reporter;
        FakeBackend backend;
        backend.log = &reporter.events;
        run_repair(c.inputs, reporter, backend.calls());
        const Events& ev = reporter.events;
        // The fixed positions used below need 16 events, and a finished run posts more than 20.
        // Stopping here on a short list keeps the iterators and indices below within the vector.
        ASSERT_GE(ev.size(), 20u) << c.name << "\n" << reporter.dump();
        Events first_six(ev.begin(), ev.begin() + 6);
        Events expected_six;
        for (const auto& l : c.input_lines) expected_six.push_back("[info] " + l);
        EXPECT_EQ(first_six, expected_six) << c.name;
        // Positions follow the order listed in run_head: 0 to 5 are the inputs, 6 the mounting
        // step, 7 the mount call, 8 to 11 detection and the step into the chroot, 12 to 14 the
        // options, 15 the repair call. A new line posted before the repair shifts these numbers.
        EXPECT_EQ(ev[7], c.mount_call) << c.name;
        Events options(ev.begin() + 12, ev.begin() + 15);
        EXPECT_EQ(options, (Events{"[info] " + c.option_lines[0], "[info] " + c.option_lines[1],
                                   "[info] " + c.option_lines[2]}))
            << c.name;
        EXPECT_EQ(ev[15], c.repair_call) << c.name << "\n" << reporter.dump();
    }
}

// ---- outcomes -------------------------------------------------------------

const std::string DIALOG_SUCCESS =
    "<information> 修复成功 | GRUB 引导修复已完成！\n\n请重启系统以验证修复结果。\n如果仍无法启动，请检查BIOS设置中的启动顺序。";
const std::string DIALOG_UNMOUNT_WARNING =
    "<warning> 修复完成，但有警告 | GRUB 引导修复已完成，但部分分区卸载失败。\n建议重启系统，这会自动清理挂载点。";
// Closes a run whose repair failed, whether or not the unmount worked. It comes in addition to the
// dialog with the repair's own error text, which is shown before the unmount.
const std::string DIALOG_FAILED_SUMMARY =
    "<error> 修复失败 | GRUB 引导修复过程中发生错误。\n请检查日志并尝试手动修复。";

// The 16 events that a run with bios_inputs posts up to and including the repair call. The outcome
// table appends a tail to the whole list; the failed mount test takes just the first eight.
Events run_head() {
    return {"[info] 根分区: /dev/sda2",
            "[info] /boot 分区: 无",
            "[info] EFI 分区: 无",
            "[info] 目标磁盘: /dev/sda",
            "[info] UEFI 模式: 否",
            "[info] Btrfs 子卷: 无",
            "[step] 正在挂载目标系统分区...",
            "call mount root='/dev/sda2' boot=absent esp=absent subvol=absent",
            "[step] 正在检测目标系统发行版...",
            "call detect /mnt_grub_repair_fake",
            "[info] 检测到发行版: debian",
            "[step] 正在进入 Chroot 环境并修复 GRUB...",
            "[info] 混合模式: 否",
            "[info] EFI Fallback: 是",
            "[info] 启动项名称: GRUB",
            "call repair /mnt_grub_repair_fake disk='/dev/sda' uefi=0 distro=debian hybrid=0 fallback=1 id=GRUB "
            "separate_boot=0"};
}

// The results of repair and unmount go in; the events after the repair call and the returned
// outcome come out. What precedes that call is the same in each row and comes from run_head.
struct OutcomeCase {
    const char* name;
    OpResult repair;
    OpResult unmount;
    Events tail;  // after the repair call
    RepairOutcome outcome;
};

TEST(RepairRun, OutcomeTable) {
    const Events banner = {"[step] " + SEP, "[step] GRUB 修复过程结束", "[step] " + SEP};
    // Takes the list by value, so each row extends its own copy. It fixes the order at the end of
    // a completed run: unmount result, closing banner, and last the dialog, so that the user reads
    // the outcome when the work is over.
    auto with_banner = [&](Events head, const std::string& dialog) {
        head.insert(head.end(), banner.begin(), banner.end());
        head.push_back(dialog);
        return head;
    };
    const OutcomeCase cases[] = {
        {"repaired, unmounted",
         {true, ""},
         {true, ""},
         with_banner({"[success] GRUB 修复命令执行成功！", "[step] 正在卸载目标系统分区...",
                      "call unmount /mnt_grub_repair_fake", "[success] 所有分区已成功卸载"},
                     DIALOG_SUCCESS),
         RepairOutcome::Repaired},
        {"repaired, unmount failed",
         {true, ""},
         {false, "umount /mnt_grub_repair_fake/proc: busy"},
         with_banner({"[success] GRUB 修复命令执行成功！", "[step] 正在卸载目标系统分区...",
                      "call unmount /mnt_grub_repair_fake", "[warning] 卸载分区失败: umount /mnt_grub_repair_fake/proc: busy"},
                     DIALOG_UNMOUNT_WARNING),
         RepairOutcome::RepairedUnmountFailed},
        {"repair failed, unmounted: two error dialogs",
         {false, "grub-install 失败: no space"},
         {true, ""},
         with_banner({"[error] GRUB 修复失败: grub-install 失败: no space",
                      "<error> 修复失败 | GRUB 修复失败:\ngrub-install 失败: no space", "[step] 正在卸载目标系统分区...",
                      "call unmount /mnt_grub_repair_fake", "[success] 所有分区已成功卸载"},
                     DIALOG_FAILED_SUMMARY),
         RepairOutcome::RepairFailed},
        {"repair failed, unmount failed: still the failure summary",
         {false, "x"},
         {false, "y"},
         with_banner({"[error] GRUB 修复失败: x", "<error> 修复失败 | GRUB 修复失败:\nx",
                      "[step] 正在卸载目标系统分区...", "call unmount /mnt_grub_repair_fake", "[warning] 卸载分区失败: y"},
                     DIALOG_FAILED_SUMMARY),
         RepairOutcome::RepairFailed},
    };
    for (const auto& c : cases) {
        RecordingReporter reporter;
        FakeBackend backend;
        backend.log = &reporter.events;
        backend.repair_result = c.repair;
        backend.unmount_result = c.unmount;
        // A failed repair outranks a failed unmount: with both failing the outcome is still
        // RepairFailed, and the unmount error is left to a warning line in the log.
        EXPECT_EQ(run_repair(bios_inputs(), reporter, backend.calls()), c.outcome) << c.name;
        Events expected = run_head();
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(reporter.events, expected) << c.name;
    }
}

// What the repair had to leave undone (GRUB's menu without the other
// systems) is said in the closing dialog, right below its first line, and
// in the log; a failed repair's dialog stays the failure summary.
TEST(RepairRun, WhatTheRepairLeftUndoneIsInTheClosingDialog) {
    // The plain text as the repair tells it. The dialog puts a warning sign in front, while the
    // log line is expected to be exactly this text at warning level.
    const std::string NOTICE = "目标系统中没有 os-prober，也无法安装：GRUB 菜单中没有 Windows 的启动项。";
    const struct {
        const char* name;
        OpResult repair;
        OpResult unmount;
        std::string dialog;
    } cases[] = {
        {"repaired", {true, ""}, {true, ""},
         "<information> 修复成功 | GRUB 引导修复已完成！\n\n⚠ " + NOTICE +
             "\n\n请重启系统以验证修复结果。\n如果仍无法启动，请检查BIOS设置中的启动顺序。"},
        {"repaired, unmount failed", {true, ""}, {false, "busy"},
         "<warning> 修复完成，但有警告 | GRUB 引导修复已完成，但部分分区卸载失败。\n\n⚠ " + NOTICE +
             "\n建议重启系统，这会自动清理挂载点。"},
        {"repair failed: the failure is what counts", {false, "x"}, {true, ""}, DIALOG_FAILED_SUMMARY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingReporter reporter;
        FakeBackend backend;
        backend.log = &reporter.events;
        backend.repair_result = c.repair;
        backend.unmount_result = c.unmount;
        backend.notices = {NOTICE};
        run_repair(bios_inputs(), reporter, backend.calls());
        // Guards the call to back() on the next line, which is undefined for an empty vector.
        ASSERT_FALSE(reporter.events.empty());
        EXPECT_EQ(reporter.events.back(), c.dialog);
        // Checked in all three cases, including the failed repair: there the closing dialog leaves
        // the notice out, so the log is where it can still be read.
        const Events warnings = reporter.at("warning");
        EXPECT_NE(std::find(warnings.begin(), warnings.end(), NOTICE), warnings.end()) << reporter.dump();
    }
}

TEST(RepairRun, FailedMountEndsWithOneLineOneDialogAndNoUnmount) {
    RecordingReporter reporter;
    FakeBackend backend;
    backend.log = &reporter.events;
    // Failure with an empty mount point and an error text. The text must appear unchanged in both
    // the log line and the dialog.
    backend.mount_result = {false, "", "无效的根分区路径: /dev/x;y"};
    EXPECT_EQ(run_repair(bios_inputs(), reporter, backend.calls()), RepairOutcome::MountFailed);
    const Events head = run_head();
    // The first eight events reach up to the mount call: six input lines, the mounting step and
    // the call. Since the whole list is compared, the test also proves that no detection, repair,
    // unmount or closing banner follows a failed mount.
    Events expected(head.begin(), head.begin() + 8);
    expected.push_back("[error] 挂载失败: 无效的根分区路径: /dev/x;y");
    expected.push_back("<error> 修复失败 | 无法挂载目标系统:\n无效的根分区路径: /dev/x;y");
    EXPECT_EQ(reporter.events, expected);
}

// ---- unexpected failures --------------------------------------------------

struct Boom {};  // not derived from std::exception

// One row for a backend call that throws instead of returning a failure. The description is the
// short text for the log line and the dialog; report_parts are looked for in the longer debug
// report.
struct UnexpectedCase {
    const char* name;
    const char* where;  // which backend call throws
    std::function<void()> thrower;
    std::string description;
    std::vector<std::string> report_parts;  // in this order
    // Whether the mount had returned before the exception. It decides if the report names a mount
    // point and if an unmount call is expected.
    bool was_mounted;
};

// throw_with_nested takes the exception being handled as the cause, so it has to be called inside
// the catch block. The user sees just the outer message; the debug report also names the inner
// invalid_argument as the cause.
void throw_nested() {
    try {
        throw std::invalid_argument("bad entry directory");
    } catch (...) {
        std::throw_with_nested(std::runtime_error("creating /boot/loader/entries failed"));
    }
}

TEST(RepairRun, UnexpectedFailureIsReportedAndTheTargetUnmountedAnyway) {
    const UnexpectedCase cases[] = {
        {"mount throws", "mount", [] { throw std::runtime_error("mkdir: read-only file system"); },
         "mkdir: read-only file system",
         {"调用链: run_repair -> mount_target_system", "std::runtime_error: mkdir: read-only file system"}, false},
        {"detection throws", "detect", [] { throw std::out_of_range("os-release"); }, "os-release",
         {"调用链: run_repair -> detect_distro_type", "std::out_of_range: os-release", "挂载点 (已卸载): /mnt_grub_repair_fake"},
         true},
        {"repair throws a nested failure", "repair", throw_nested, "creating /boot/loader/entries failed",
         {"调用链: run_repair -> chroot_and_repair_grub", "creating /boot/loader/entries failed",
          "由以下错误引起: std::invalid_argument: bad entry directory"},
         true},
        {"repair throws something that is no std::exception", "repair", [] { throw Boom{}; },
         "未知异常 (grub_repair::(anonymous namespace)::Boom)",
         {"调用链: run_repair -> chroot_and_repair_grub", "grub_repair::(anonymous namespace)::Boom"}, true},
        {"unmount throws", "unmount", [] { throw std::runtime_error("rmdir"); }, "rmdir",
         {"调用链: run_repair -> unmount_target_system", "std::runtime_error: rmdir",
          "挂载点 (仍挂载): /mnt_grub_repair_fake"},
         true},
    };
    for (const auto& c : cases) {
        RecordingReporter reporter;
        FakeBackend backend;
        backend.log = &reporter.events;
        // A copy of the fake calls in which one entry is then replaced. The others keep recording
        // as usual, so the list still shows how far the run came.
        RepairCalls calls = backend.calls();
        const std::string where = c.where;
        auto throw_it = c.thrower;
        // The failing call is recorded like the others, then throws.
        if (where == "mount") {
            // The init capture copies the old function before the assignment replaces it; calling
            // calls.mount from inside the new one would recurse without end. The return after
            // throw_it is not reached, but gives the lambda the return type the call needs.
            calls.mount = [orig = calls.mount, throw_it](const auto& r, const auto& b, const auto& e, const auto& s) {
                orig(r, b, e, s);
                throw_it();
                return MountResult{};
            };
        } else if (where == "detect") {
            calls.detect_distro = [orig = calls.detect_distro, throw_it](const Target& target) {
                orig(target);
                throw_it();
                return std::string();
            };
        } else if (where == "repair") {
            calls.repair = [orig = calls.repair, throw_it](Target& target, const RepairRequest& request,
                                                           const std::string& distro, const StopRequested& stop) {
                orig(target, request, distro, stop);
                throw_it();
                return OpResult{};
            };
        } else {
            calls.unmount = [orig = calls.unmount, throw_it](const std::string& mp) {
                orig(mp);
                throw_it();
                return OpResult{};
            };
        }
        EXPECT_EQ(run_repair(bios_inputs(), reporter, calls), RepairOutcome::Unexpected) << c.name;
        const Events& ev = reporter.events;
        ASSERT_GE(ev.size(), 3u) << c.name;
        auto error_line = std::find(ev.begin(), ev.end(), "[error] 发生未预期的错误: " + c.description);
        ASSERT_NE(error_line, ev.end()) << c.name << "\n" << reporter.dump();
        // The report is posted next to last, just before the dialog and thus after the cleanup.
        // That is how it can say whether the mount point is already unmounted or still mounted.
        const std::string& report = ev[ev.size() - 2];
        ASSERT_EQ(report.rfind("[debug] ", 0), 0u) << c.name << "\n" << reporter.dump();
        // The search for each part starts where the previous one ended, so the parts must appear
        // in the listed order and may not overlap. A part that is missing leaves the position
        // alone, and the later ones are still checked.
        size_t at = 0;
        for (const auto& part : c.report_parts) {
            size_t found = report.find(part, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": '" << part << "' in order in\n" << report;
            if (found != std::string::npos) at = found + part.size();
        }
        EXPECT_EQ(report.find("挂载点 (") != std::string::npos, c.was_mounted) << c.name;
        // A mounted target is unmounted once after the failure; an unmount
        // that failed itself is not tried again and the dialog says where
        // the target stays.
        const bool stays_mounted = where == "unmount";
        std::string dialog = "<error> 错误 | 修复过程中发生错误:\n" + c.description;
        if (stays_mounted) dialog += "\n目标系统仍挂载在 /mnt_grub_repair_fake，重启后会自动清除。";
        EXPECT_EQ(ev.back(), dialog) << c.name;
        // Exactly one unmount call after a successful mount, none before it. In the row where the
        // unmount itself throws, that one is the failed call, so a second attempt would make the
        // count 2.
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "call unmount /mnt_grub_repair_fake"), c.was_mounted ? 1 : 0)
            << c.name;
        // The row with the throwing unmount is left out because its only unmount call comes before
        // the error line.
        if (c.was_mounted && !stays_mounted) {
            auto unmount_call = std::find(ev.begin(), ev.end(), "call unmount /mnt_grub_repair_fake");
            EXPECT_LT(error_line, unmount_call) << c.name << ": the failure is reported before the unmount";
        }
        // The closing banner belongs to runs that reach their normal end; an unexpected failure
        // ends with its own dialog and without it.
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "[step] GRUB 修复过程结束"), 0) << c.name;
    }
}

// ---- stopping a run from another thread ---------------------------------

TEST(RepairRunInterrupt, BeforeTheMountNothingIsMounted) {
    RecordingReporter reporter;
    FakeBackend backend;
    backend.log = &reporter.events;
    RepairInterrupt interrupt;
    // The stop is asked for before the run starts, so the checkpoint is Idle and there is nothing
    // to signal yet. The request is remembered in the object, and the run finds it before its
    // first backend call.
    EXPECT_EQ(interrupt.request(SIGTERM), RepairInterrupt::Checkpoint::Idle);
    EXPECT_EQ(run_repair(bios_inputs(), reporter, backend.calls(), &interrupt), RepairOutcome::Interrupted);
    for (const auto& e : reporter.events) EXPECT_NE(e.rfind("call ", 0), 0u) << e;
    EXPECT_EQ(reporter.events.back(), "<error> 修复已中断 | 修复过程被中断，GRUB 修复未完成。");
}

TEST(RepairRunInterrupt, DuringTheMountTheRunSkipsToTheUnmount) {
    RecordingReporter reporter;
    FakeBackend backend;
    backend.log = &reporter.events;
    RepairInterrupt interrupt;
    // Starts as Done, a value the test does not expect, so the check below fails if the hook never
    // ran.
    RepairInterrupt::Checkpoint seen = RepairInterrupt::Checkpoint::Done;
    backend.during_mount = [&] { seen = interrupt.request(SIGTERM); };
    EXPECT_EQ(run_repair(bios_inputs(), reporter, backend.calls(), &interrupt), RepairOutcome::Interrupted);
    EXPECT_EQ(seen, RepairInterrupt::Checkpoint::Mounting);
    // Reduces each backend call to its name: the text from position 5 to the next space. "call
    // mount root=..." has that space at 10, which gives the 5 letters of "mount".
    Events calls;
    for (const auto& e : reporter.events)
        if (e.rfind("call ", 0) == 0) calls.push_back(e.substr(5, e.find(' ', 5) - 5));
    EXPECT_EQ(calls, (Events{"mount", "unmount"})) << reporter.dump();
    EXPECT_EQ(interrupt.checkpoint(), RepairInterrupt::Checkpoint::Done);
}

TEST(RepairRunInterrupt, DuringTheRepairStopsTheRunningCommandAndStillUnmounts) {
    RecordingReporter reporter;
    FakeBackend backend;
    backend.log = &reporter.events;
    RepairInterrupt interrupt;
    // Filled inside the hook and checked after the run, so it lives out here. The same holds for
    // the thread, which the hook starts and the test joins later.
    CommandResult slept;
    testing::LogCapture log;
    std::thread stopper;
    backend.during_repair = [&] {
        // The "signal thread": stops the run and repeats the stop for
        // commands started later, until the run leaves the target.
        stopper = std::thread([&] {
            // The request may arrive before the sleep command has started and so find nothing to
            // stop. The loop repeats the stop every 10 ms until repeat() answers false, which it
            // does once the run has left the target.
            interrupt.request(SIGTERM);
            while (interrupt.repeat(SIGTERM)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        // Runs in the thread of run_repair and would block for 60 seconds, so an early return with
        // a failure shows that the stop reached the command.
        slept = run_command({"sleep", "60"}, "等待");
    };
    // A stopped command makes the repair report a failure. The outcome must still be Interrupted
    // and not RepairFailed, because a stop was asked for.
    backend.repair_result = {false, "stopped"};
    EXPECT_EQ(run_repair(bios_inputs(), reporter, backend.calls(), &interrupt), RepairOutcome::Interrupted);
    // Needed before the test ends: destroying a std::thread that is still joinable terminates the
    // program. The wait is short, as the loop ends with the cleanup.
    stopper.join();
    EXPECT_FALSE(slept.success);
    // The logged return code is the negated signal number: SIGTERM is 15, hence -15.
    EXPECT_TRUE(log.contains("返回码: -15", LogLevel::ERROR)) << log.dump();
    const Events& ev = reporter.events;
    EXPECT_NE(std::find(ev.begin(), ev.end(), "call unmount /mnt_grub_repair_fake"), ev.end()) << reporter.dump();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "[success] 所有分区已成功卸载"), ev.end());
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "[step] GRUB 修复过程结束"), 0);
    EXPECT_FALSE(interrupt.repeat(SIGTERM));
}

// During cleanup a stop must not reach running commands, or it would cut off the unmount.
// request() still reports the checkpoint and remembers the stop, but repeat() refuses, and the
// next enter() answers false where the one before the request answered true.
TEST(RepairRunInterrupt, NoStopAfterTheRunLeftTheTarget) {
    RepairInterrupt interrupt;
    EXPECT_TRUE(interrupt.enter(RepairInterrupt::Checkpoint::CleaningUp));
    EXPECT_EQ(interrupt.request(SIGTERM), RepairInterrupt::Checkpoint::CleaningUp);
    EXPECT_FALSE(interrupt.repeat(SIGTERM));
    EXPECT_FALSE(interrupt.enter(RepairInterrupt::Checkpoint::Done));
}

// ---- the real backend with inputs that fail ----------------------------

TEST(RepairRunReal, UnusableRootEndsAsAFailedMountAndLeavesNoMountPoint) {
    // A well-formed path to a device that does not exist, a path with a shell character, and one
    // outside /dev. They are passed straight to run_repair without check_repair_inputs, so the
    // refusal has to come from the run itself.
    const char* roots[] = {"/dev/grub-repair-no-such-disk", "/dev/sda1;reboot", "relative/sda1"};
    for (const char* root : roots) {
        grub_repair::testing::LogCapture log;
        RecordingReporter reporter;
        RepairInputs in = bios_inputs();
        in.root = root;
        EXPECT_EQ(run_repair(in, reporter), RepairOutcome::MountFailed) << root << "\n" << reporter.dump();
        Events errors = reporter.at("error");
        ASSERT_EQ(errors.size(), 1u) << reporter.dump();
        EXPECT_EQ(errors[0].rfind("挂载失败: ", 0), 0u);
        EXPECT_GT(errors[0].size(), std::string("挂载失败: ").size()) << "the mount's error text is shown";
        // The last step posted is the mounting one, so the run went no further: no detection, no
        // chroot and no unmount.
        EXPECT_EQ(reporter.at("step").back(), "正在挂载目标系统分区...");
        // Only the root that passes the path check gets as far as a directory.
        const auto made = grub_repair::testing::announced_mount_points(join(log.messages(), "\n"));
        // The root is turned into a std::string so that the texts are compared and not the
        // pointers. Only the first path is expected to announce one directory; the two malformed
        // ones are refused earlier and announce none.
        EXPECT_EQ(made.size(), std::string(root) == roots[0] ? 1u : 0u) << log.dump();
        for (const auto& dir : made) EXPECT_FALSE(std::filesystem::exists(dir)) << dir << " was left in /";
    }
}


// ---- the real detection and repair on the chroot fixture --------------------

// grub-install for BIOS: answers --version, fails when /.fixture/bios-fails exists.
// A Debian-like target that the real repair can run through, "mounted" by
// the fake mount at the fixture's root; the machine's own files come from a
// small system root (no live environment, no EFI).
class FixtureRun {
public:
    // The order matters little to the fixture but all of it must be done before run(): the system
    // root is switched to the small tree, the target gets its files, and the fake mount is told to
    // return the fixture's root.
    FixtureRun() {
        machine.write("etc/resolv.conf", "nameserver 127.0.0.1\n");
        set_system_root(machine.path());
        target.set_os_release("ID=debian\n");
        target.lay_out_repairable_debian();
        backend.mount_result = {true, target.root(), ""};
        backend.log = &reporter.events;
    }
    // The system root is a setting of the whole process, so it is put back for the tests that run
    // afterwards.
    ~FixtureRun() { set_system_root("/"); }

    // Mixes both backends: detection and repair are the real ones, while mount and unmount stay
    // fake. Nothing is really mounted, so the fixture's files remain readable after the run, and
    // the fake unmount still records its call.
    RepairOutcome run() {
        RepairCalls calls = backend.calls();
        const RepairCalls real = RepairCalls::real();
        calls.detect_distro = real.detect_distro;
        calls.repair = real.repair;
        return run_repair(bios_inputs(), reporter, calls);
    }

    testing::TempDir machine{"machine"};
    testing::ChrootFixture target;
    RecordingReporter reporter;
    FakeBackend backend;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test body itself. It goes first in a test, before a FixtureRun is built.
#define SKIP_WITHOUT_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "chroot into the fixture needs root rights"

TEST(RepairRunOnFixture, RealRepairOutcomes) {
    SKIP_WITHOUT_ROOT();
    {
        FixtureRun t;
        EXPECT_EQ(t.run(), RepairOutcome::Repaired) << t.reporter.dump();
        const Events info = t.reporter.at("info");
        EXPECT_NE(std::find(info.begin(), info.end(), "检测到发行版: debian"), info.end());
        // Compares the last recorded grub-install call, so earlier calls of the program do not
        // disturb the check. The disk at the end is the one from bios_inputs.
        EXPECT_EQ(t.target.calls_of("grub-install").back().args,
                  (std::vector<std::string>{"--target=i386-pc", "--recheck", "--force", "/dev/sda"}));
        EXPECT_EQ(t.reporter.events.back(), DIALOG_SUCCESS);
    }
    {
        FixtureRun t;
        // An empty marker file inside the target; its presence makes the fixture's grub-install
        // fail for BIOS.
        t.target.write_file("/.fixture/bios-fails", "");
        EXPECT_EQ(t.run(), RepairOutcome::RepairFailed) << t.reporter.dump();
        const Events errors = t.reporter.at("error");
        // One error line although the run shows two error dialogs: at() returns log lines and
        // leaves dialogs out.
        ASSERT_EQ(errors.size(), 1u) << t.reporter.dump();
        ASSERT_EQ(errors[0].rfind("GRUB 修复失败: ", 0), 0u);
        // The text after the prefix comes from the real repair, so it is not fixed here. It is cut
        // out and must come back unchanged in the dialog that directly follows the log line.
        const std::string repair_err = errors[0].substr(std::string("GRUB 修复失败: ").size());
        EXPECT_FALSE(repair_err.empty());
        const Events& ev = t.reporter.events;
        auto line = std::find(ev.begin(), ev.end(), "[error] " + errors[0]);
        ASSERT_NE(line + 1, ev.end());
        EXPECT_EQ(*(line + 1), "<error> 修复失败 | GRUB 修复失败:\n" + repair_err);
        EXPECT_EQ(std::count(ev.begin(), ev.end(), "call unmount " + t.target.root()), 1);
        EXPECT_EQ(ev.back(), DIALOG_FAILED_SUMMARY);
    }
}

TEST(RepairRunOnFixture, BlsDirectoryThatCannotBeMadeIsAnUnexpectedFailure) {
    SKIP_WITHOUT_ROOT();
    FixtureRun t;
    t.target.write_file("/boot/grub2/grub.cfg", "insmod blscfg\nblscfg\n");
    // A plain file where a directory is needed, so creating the entries directory below it fails
    // even for root. Taking away write permission would not do, since root passes over it.
    t.target.write_file("/boot/loader", "a file where the entries directory must go");
    EXPECT_EQ(t.run(), RepairOutcome::Unexpected) << t.reporter.dump();
    const Events errors = t.reporter.at("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("发生未预期的错误: 无法创建目录 ", 0), 0u) << errors.back();
    const Events debug = t.reporter.at("debug");
    // One debug line, the report. It must name the repair in the call chain, the exception type,
    // and the fixture's root as already unmounted, which matches the single unmount call counted
    // below.
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_NE(debug[0].find("调用链: run_repair -> chroot_and_repair_grub"), std::string::npos) << debug[0];
    EXPECT_NE(debug[0].find("std::runtime_error: 无法创建目录 "), std::string::npos) << debug[0];
    EXPECT_NE(debug[0].find("挂载点 (已卸载): " + t.target.root()), std::string::npos) << debug[0];
    const Events& ev = t.reporter.events;
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "call unmount " + t.target.root()), 1);
    EXPECT_EQ(ev.back().rfind("<error> 错误 | 修复过程中发生错误:\n无法创建目录 ", 0), 0u) << ev.back();
}

}  // namespace
}  // namespace grub_repair
