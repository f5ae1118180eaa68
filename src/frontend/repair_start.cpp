// The start button: the run's inputs taken from the window, the checks, and
// one worker thread that runs the shared repair and reports through the
// GUI thread's event queue.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "log_view.h"
#include "progress_panel.h"
#include "run/repair_summary.h"
#include "window_reporter.h"

namespace grub_repair {

namespace {

template <typename Record>
std::optional<Record> look_up(const std::map<std::string, Record>& map, const QComboBox* combo) {
    auto found = map.find(combo->currentText().toStdString());
    if (found == map.end()) return std::nullopt;
    return found->second;
}

template <typename Record>
std::optional<std::string> path_of(const std::optional<Record>& record) {
    if (!record) return std::nullopt;
    return record->name();
}

}  // namespace

WindowChoices GrubRepairApp::collect_choices() const {
    WindowChoices choices;
    choices.root = look_up(all_partitions_data, root_partition_combo);
    choices.boot = look_up(all_partitions_data, boot_partition_combo);
    choices.efi = look_up(all_efi_partitions_data, efi_partition_combo);
    choices.disk = look_up(all_disks_data, target_disk_combo);
    RepairInputs& inputs = choices.inputs;
    inputs.root = path_of(choices.root);
    inputs.boot = path_of(choices.boot);
    inputs.esp = path_of(choices.efi);
    inputs.disk = path_of(choices.disk);
    inputs.uefi = uefi_check->isChecked();
    std::string subvolume = btrfs_subvolume_combo->currentText().toStdString();
    if (!subvolume.empty() && subvolume != DEFAULT_SUBVOLUME_ENTRY) inputs.subvolume = subvolume;
    inputs.hybrid = hybrid_check->isChecked();
    inputs.fallback = fallback_check->isChecked();
    inputs.firmware_entry = firmware_entry_check->isChecked();
    inputs.backup = backup_check->isChecked();
    std::string name = bootloader_id_entry->text().toStdString();
    inputs.bootloader_id = name.empty() ? "GRUB" : name;
    inputs.unlocked = unlocked;
    return choices;
}

void GrubRepairApp::start_repair_thread() {
    WindowChoices choices = collect_choices();
    selected_root_partition_info = choices.root;
    selected_boot_partition_info = choices.boot;
    selected_efi_partition_info = choices.efi;
    selected_target_disk_info = choices.disk;
    is_uefi_mode = choices.inputs.uefi;
    btrfs_subvolume = choices.inputs.subvolume;

    GuiThreadReporter checks(*this);
    if (!check_repair_inputs(choices.inputs, checks)) return;
    // What will be written where, before anything is.
    if (!dialogs.confirm(REPAIR_SUMMARY_TITLE, repair_summary_text(choices.inputs), "开始修复(&S)", "取消")) return;

    set_buttons_enabled(false);
    // The kept log starts with the cleared view: lines posted before the
    // start belong to neither.
    std::shared_ptr<RunLogFile> kept_log = RunLogFile::create(run_log_directory_path);
    run_log_path = kept_log->is_open() ? kept_log->path() : std::string();
    // Through the queue, so lines posted before the start cannot land after it.
    post_to_gui([this, kept_log] {
        log_text->clear_log();
        progress_panel->start();
        if (kept_log->is_open()) run_log_ = kept_log;
    });
    PostingReporter reporter(*this, run_log_path);
    post_opening_banner(reporter);
    // The log view begins with its banner; a log that cannot be kept is
    // said right below it.
    if (!kept_log->is_open()) log_message("无法保存日志文件: " + kept_log->error(), "warning");

    if (worker_.joinable()) worker_.join();  // the previous run has posted its end
    repair_running_ = true;
    worker_ = std::thread([this, inputs = choices.inputs, calls = repair_calls, log_path = run_log_path] {
        _run_repair_process(inputs, calls, log_path);
    });
}

void GrubRepairApp::_run_repair_process(RepairInputs inputs, RepairCalls calls, std::string log_path) {
    PostingReporter reporter(*this, log_path);
    if (auto disk = disk_to_verify(inputs)) {
        VerifyInputs verify;
        verify.disk = *disk;
        verify.uefi = inputs.uefi;
        reporter.offer_verify(verify);
    }
    const bool had_unlocked = inputs.unlocked && !inputs.unlocked->empty();
    const RepairOutcome outcome = run_repair(inputs, reporter, calls, nullptr);
    const bool done = outcome == RepairOutcome::Repaired || outcome == RepairOutcome::RepairedUnmountFailed;
    const bool closed = had_unlocked && inputs.unlocked->empty();
    post_to_gui([this, done, closed] {
        progress_panel->finish(done);
        close_run_log();
        // The volumes of closed containers are gone: the lists follow.
        if (closed) scan_partitions_gui();
    });
    post_to_gui([this] { start_button->setEnabled(true); });
    post_to_gui([this] { rescan_button->setEnabled(true); });
    post_to_gui([this] { undo_button->setEnabled(true); });
    repair_running_ = false;
}

}  // namespace grub_repair
