/*
 * Undoes a repair, or lists the backup sets, on a target that stays mounted just for the length of
 * the call. Both entry points check the input first and then hold a MountedTarget, whose
 * destructor unmounts on each way out. run_undo hands the mounted target to undo_on, which picks a
 * set, logs what it restores, runs the checks, asks the user and only then calls apply_undo. Each
 * early stop is reported through the reporter and returned as its own outcome.
 */
#include "run/undo_run.h"

#include <fmt/format.h>

#include "bootloader/backup_compare.h"
#include "bootloader/undo_restore.h"
#include "core/device_path.h"
#include "installed_system/resolv_conf.h"
#include "storage/filesystem_probes.h"
#include "storage/target_mount.h"

namespace grub_repair {
namespace {

// Keeps the question short enough for a dialog; undo_on logs the full list beforehand.
constexpr size_t MAX_LISTED_IN_QUESTION = 25;

// No value means the input is accepted. The root has to be checked here because MountedTarget
// dereferences it without asking.
std::optional<std::string> refused_input(const UndoInputs& in) {
    if (!in.root) return std::string("请选择目标系统的根分区！");
    return refused_devices(in);
}

// The target mounted for the undo; unmounted when it goes away.
class MountedTarget {
public:
    // On a failed mount both mount_point_ and target_ stay empty, so ok() is false and the
    // destructor has nothing to unmount. Without with_esp the ESP is left out even when one was
    // chosen.
    MountedTarget(const UndoInputs& in, RepairReporter& reporter, bool with_esp) : reporter_(reporter) {
        reporter.post_line("正在挂载目标系统分区...", LogLevel::STEP);
        MountResult mounted = mount_target_system(*in.root, in.boot, with_esp ? in.esp : std::nullopt, in.subvolume);
        if (!mounted.ok) {
            error_ = mounted.error;
            return;
        }
        mount_point_ = mounted.mount_point;
        target_.emplace(mounted.mount_point, mounted.layout);
        // A killed repair's swap is put back first: it is no change to undo.
        recover_left_resolv_conf(*target_);
    }
    ~MountedTarget() {
        if (mount_point_.empty()) return;
        // The Target goes first, so that it no longer exists when its mount point is taken away. A
        // failed unmount is only logged, since the outcome is already decided by then.
        target_.reset();
        reporter_.post_line("正在卸载目标系统分区...", LogLevel::STEP);
        OpResult unmounted = unmount_target_system(mount_point_);
        if (unmounted.ok)
            reporter_.post_line("所有分区已成功卸载", LogLevel::SUCCESS);
        else
            reporter_.post_line("卸载分区失败: " + unmounted.error, LogLevel::WARNING);
    }
    // A copy would unmount the same mount point a second time.
    MountedTarget(const MountedTarget&) = delete;
    MountedTarget& operator=(const MountedTarget&) = delete;

    bool ok() const { return target_.has_value(); }
    const std::string& error() const { return error_; }
    // Valid only after ok() returned true.
    Target& target() { return *target_; }

private:
    RepairReporter& reporter_;
    std::string mount_point_;
    std::string error_;
    std::optional<Target> target_;
};

}  // namespace

// With 30 lines the text shows 25 and then says that 5 more are in the log. The total in the
// heading is listing.items, counted apart from the lines. An unfinished repair gets an extra
// sentence, which differs when no change was found.
std::string undo_question_text(const BackupManifest& m, const std::optional<std::string>& disk) {
    const UndoListing listing = undo_listing(m, disk);
    const std::vector<std::string>& lines = listing.lines;
    std::string text = fmt::format("将把目标系统恢复到 {} 那次修复之前的状态（备份 {}），共 {} 项:\n", m.created,
                                   m.stamp, listing.items);
    if (!repair_finished(m))
        text += lines.empty() ? "那次修复未正常结束，没有改动任何内容；撤销只把它标记为已撤销。\n"
                              : "那次修复未正常结束，以下是比较备份与现在的状态得出的改动:\n";
    for (size_t i = 0; i < lines.size() && i < MAX_LISTED_IN_QUESTION; ++i) text += "  " + lines[i] + "\n";
    if (lines.size() > MAX_LISTED_IN_QUESTION)
        text += fmt::format("  ……另有 {} 条（完整列表见日志）\n", lines.size() - MAX_LISTED_IN_QUESTION);
    return text + "是否继续？";
}

namespace {

UndoOutcome refuse(RepairReporter& reporter, const std::string& why) {
    reporter.post_line("无法撤销: " + why, LogLevel::ERROR);
    reporter.show_dialog(DialogKind::Error, "无法撤销", why);
    return UndoOutcome::Refused;
}

UndoOutcome undo_on(Target& target, const UndoInputs& in, RepairReporter& reporter) {
    const UndoDevices devices{in.disk, in.esp};
    std::vector<BackupSetInfo> sets = list_backup_sets(target.root());
    // Settling comes before the choice, so that choose_backup_set judges the sets with unfinished
    // repairs already dealt with.
    settle_unfinished_sets(target, sets, devices);
    UndoChoice choice = choose_backup_set(sets, in.stamp);
    // Having nothing to undo is a normal result with an information dialog, so it is told apart
    // from a refusal before the missing set is looked at.
    if (choice.nothing_left) {
        reporter.post_line("没有可撤销的修复", LogLevel::INFO);
        reporter.show_dialog(DialogKind::Information, "无需撤销", "目标系统上没有可撤销的修复。");
        return UndoOutcome::NothingLeft;
    }
    if (!choice.set) return refuse(reporter, choice.refusal);
    // A reference reached through choice: sets and choice must stay alive and unchanged while m is
    // used.
    const BackupManifest& m = *choice.set->manifest;
    reporter.post_line(fmt::format("备份 {}: {}", m.stamp, backup_set_line(*choice.set)), LogLevel::INFO);
    const UndoListing listing = undo_listing(m, in.disk);
    for (const auto& line : listing.lines) reporter.post_line("  " + line, LogLevel::INFO);
    // Runs before the list_only return, so a plain listing is also refused when the set could not
    // be undone. The lines logged above remain visible in that case.
    if (auto why = undo_refusal(target, m, devices)) return refuse(reporter, *why);
    if (in.list_only) {
        reporter.post_line(fmt::format("以上 {} 项会被恢复（--list: 未做任何改动）", listing.items), LogLevel::INFO);
        return UndoOutcome::Listed;
    }
    if (!reporter.ask_yes_no("确认撤销", undo_question_text(m, in.disk))) {
        reporter.post_line("已取消撤销，未做任何改动", LogLevel::INFO);
        return UndoOutcome::Declined;
    }
    // A successful undo can still leave lines here; they are appended to the success dialog so the
    // user sees them.
    std::vector<std::string> skipped;
    OpResult undone = apply_undo(target, m, devices, &skipped);
    if (!undone.ok) {
        reporter.post_line("撤销未完成: " + undone.error, LogLevel::ERROR);
        reporter.show_dialog(DialogKind::Error, "撤销失败", "撤销未能完成:\n" + undone.error);
        return UndoOutcome::Failed;
    }
    std::string kept_as_is;
    for (const auto& line : skipped) kept_as_is += "\n" + line;
    reporter.show_dialog(DialogKind::Information, "撤销成功",
                         "已恢复到 " + m.created + " 那次修复之前的状态。\n备份保留在 " + std::string(BACKUP_BASE) +
                             "/" + m.stamp + "。" + kept_as_is);
    return UndoOutcome::Undone;
}

}  // namespace

UndoOutcome run_undo(const UndoInputs& in, RepairReporter& reporter) {
    if (auto why = refused_input(in)) return refuse(reporter, *why);
    reporter.post_line(in.list_only ? "列出可撤销的修复" : "撤销上次修复", LogLevel::STEP);
    MountedTarget mounted(in, reporter, in.esp.has_value());
    if (!mounted.ok()) {
        reporter.post_line("挂载失败: " + mounted.error(), LogLevel::ERROR);
        reporter.show_dialog(DialogKind::Error, "撤销失败", "无法挂载目标系统:\n" + mounted.error());
        return UndoOutcome::MountFailed;
    }
    // undo_on finishes, dialogs included, before mounted goes out of scope and unmounts the
    // target.
    return undo_on(mounted.target(), in, reporter);
}

// Reads the sets without mounting the ESP or settling unfinished ones. A mount failure is only
// logged here, without the dialog run_undo shows.
UndoOutcome list_backup_sets_run(const UndoInputs& in, RepairReporter& reporter) {
    if (auto why = refused_input(in)) return refuse(reporter, *why);
    MountedTarget mounted(in, reporter, false);
    if (!mounted.ok()) {
        reporter.post_line("挂载失败: " + mounted.error(), LogLevel::ERROR);
        return UndoOutcome::MountFailed;
    }
    const auto sets = list_backup_sets(mounted.target().root());
    if (sets.empty()) reporter.post_line("目标系统上没有备份", LogLevel::INFO);
    // A set without a manifest is still listed, as a warning; a target with no sets also ends as
    // Listed.
    for (const auto& set : sets) reporter.post_line(backup_set_line(set), set.manifest ? LogLevel::INFO : LogLevel::WARNING);
    return UndoOutcome::Listed;
}

}  // namespace grub_repair
