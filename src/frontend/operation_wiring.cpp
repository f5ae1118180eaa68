// The operations in the window: what each button hands its controller, and
// what the widgets do when a controller says a run started or ended.
//
// To add an operation: a controller of its own (a QObject taking the
// WindowLink and its backend calls, which it gets from WindowCalls), built
// in the window's constructor, its button's handler below and its signals
// wired in wire_operations().
#include <algorithm>

#include <QComboBox>
#include <QPointer>
#include <QPushButton>

#include "dialogs.h"
#include "grub_repair_app.h"
#include "log_view.h"
#include "progress_panel.h"
#include "window_reporter.h"

namespace grub_repair {

namespace {

// The entries of `combo` whose records came out of a container and hold a
// file system that can be mounted.
std::vector<int> mountable_new_entries(const QComboBox* combo, const std::map<std::string, PartitionInfo>& records,
                                       const std::vector<std::string>& new_devices) {
    std::vector<int> entries;
    for (int index = 0; index < combo->count(); ++index) {
        auto record = records.find(combo->itemText(index).toStdString());
        if (record == records.end()) continue;
        const PartitionInfo& r = record->second;
        if (std::find(new_devices.begin(), new_devices.end(), r.name()) == new_devices.end()) continue;
        const std::string fstype = r.fstype().value_or("");
        if (fstype.empty() || fstype == "swap" || fstype == "LVM2_member" || fstype == "crypto_LUKS") continue;
        entries.push_back(index);
    }
    return entries;
}

std::string name_at(const QComboBox* combo, const std::map<std::string, PartitionInfo>& records, int index) {
    return records.at(combo->itemText(index).toStdString()).name();
}

// The volume most likely to hold a system among those that came out of a
// container: a name ending in "root" first, then any file system that can
// be mounted as a root.
int system_volume_entry(const QComboBox* combo, const std::map<std::string, PartitionInfo>& records,
                        const std::vector<std::string>& new_devices) {
    const std::vector<int> entries = mountable_new_entries(combo, records, new_devices);
    for (int index : entries)
        if (name_at(combo, records, index).ends_with("root")) return index;
    return entries.empty() ? -1 : entries.front();
}

// The /boot volume among those that came out of a container: a name ending
// in "boot", else the only file system that came out unless it is named
// as a root. A container holding several is left for the user to choose in.
int boot_volume_entry(const QComboBox* combo, const std::map<std::string, PartitionInfo>& records,
                      const std::vector<std::string>& new_devices) {
    const std::vector<int> entries = mountable_new_entries(combo, records, new_devices);
    for (int index : entries)
        if (name_at(combo, records, index).ends_with("boot")) return index;
    if (entries.size() == 1 && !name_at(combo, records, entries.front()).ends_with("root")) return entries.front();
    return -1;
}

}  // namespace

void GrubRepairApp::wire_operations() {
    // The start button follows the choices it needs.
    for (QComboBox* combo : {root_partition_combo, target_disk_combo})
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { update_start_state(); });
    connect(scan_.get(), &ScanController::listing_changed, this,
            [this](bool running) { btrfs_refresh_button->setEnabled(!running); });
    connect(scan_.get(), &ScanController::subvolumes_listed, this,
            [this](const std::string& device, const BtrfsRootLook& look, bool asked_again) {
                auto chosen_btrfs = [this] {
                    return selected_root_partition_info && selected_root_partition_info->fstype() == "btrfs";
                };
                if (!asked_again && chosen_btrfs() && selected_root_partition_info->name() == device)
                    show_subvolumes(device, look);
                if (asked_again && chosen_btrfs()) _refresh_btrfs_subvolumes();
            });

    connect(unlock_.get(), &UnlockController::running_changed, this,
            [this](bool running) { set_buttons_enabled(!running); });
    connect(unlock_.get(), &UnlockController::unlocked, this,
            [this](const std::vector<std::string>& new_devices) { choose_unlocked_volume(new_devices); });

    connect(repair_.get(), &RepairController::started, this, [this](std::shared_ptr<RunLogFile> kept_log) {
        log_text->clear_log();
        stop_button->setText(QStringLiteral("⏹ 停止修复(&T)"));
        stop_button->setEnabled(true);
        stop_button->setVisible(true);
        progress_panel->start();
        run_log_ = std::move(kept_log);
    });
    connect(repair_.get(), &RepairController::stage_entered, this,
            [this](RepairStage stage) { progress_panel->enter(stage); });
    connect(repair_.get(), &RepairController::finished, this, [this](bool repaired, bool closed) {
        progress_panel->finish(repaired);
        run_log_.reset();
        // The volumes of closed containers are gone: the lists follow.
        if (closed) scan_partitions_gui();
    });
    connect(repair_.get(), &RepairController::ended, this, [this] {
        stop_button->setVisible(false);
        set_buttons_enabled(true);
        // Asked to close during the run: the target is unmounted now.
        if (close_after_run_ && !repair_running()) master->close();
    });
    connect(repair_.get(), &RepairController::verify_chosen, this,
            [this](const VerifyInputs& inputs) { start_verify(inputs); });

    connect(undo_.get(), &UndoController::started, this, [this] { log_text->clear_log(); });
    connect(undo_.get(), &UndoController::finished, this, [this] { set_buttons_enabled(true); });

    connect(verify_.get(), &VerifyController::started, this, [this] {
        start_button->setEnabled(false);
        verify_cancel_button->setVisible(true);
    });
    connect(verify_.get(), &VerifyController::finished, this, [this] {
        verify_cancel_button->setVisible(false);
        update_start_state();
    });
    connect(verify_cancel_button, &QPushButton::clicked, verify_.get(), [this] { verify_->cancel(); });
}

void GrubRepairApp::start_repair_thread() {
    // The look for other systems after a scan flags partitions read-only
    // while it has them mounted: the repair's mounts wait for it.
    scan_->end_looking();
    WindowChoices choices = collect_choices();
    selected_root_partition_info = choices.root;
    selected_boot_partition_info = choices.boot;
    selected_efi_partition_info = choices.efi;
    selected_target_disk_info = choices.disk;
    is_uefi_mode = choices.inputs.uefi;
    btrfs_subvolume = choices.inputs.subvolume;
    if (repair_->start(choices.inputs)) set_buttons_enabled(false);
}

void GrubRepairApp::stop_repair() {
    if (!repair_->stop()) return;
    stop_button->setText(QStringLiteral("正在停止…"));
    stop_button->setEnabled(false);
}

bool GrubRepairApp::may_close() {
    if (undo_->running()) {
        dialogs.show_message(DialogKind::Warning, "正在撤销", "撤销正在进行，请在它结束后再关闭窗口。");
        return false;
    }
    if (!repair_->running()) return true;
    if (close_after_run_) return false;  // already stopping; closes by itself
    if (!dialogs.ask_yes_no("修复正在进行",
                            "停止修复并关闭窗口？\n正在运行的命令会先完成，然后修复停止、卸载目标系统，窗口随后关闭。"))
        return false;
    close_after_run_ = true;
    stop_repair();
    // The run may have ended while the question was open.
    return !repair_->running();
}

void GrubRepairApp::start_undo_thread() {
    WindowChoices choices = collect_choices();
    if (!choices.inputs.root) {
        dialogs.show_message(DialogKind::Error, "错误", "请选择目标系统的根分区！");
        return;
    }
    UndoInputs inputs;
    static_cast<DeviceChoices&>(inputs) = choices.inputs;
    set_buttons_enabled(false);
    undo_->start(inputs);
}

void GrubRepairApp::start_verify(const VerifyInputs& inputs) {
    if (verify_->running() || repair_running()) return;
    verify_->start(inputs);
}

void GrubRepairApp::show_report_dialog() {
    if (repair_running()) {
        dialogs.show_message(DialogKind::Warning, "诊断报告", "修复正在进行，请在修复结束后再生成报告。");
        return;
    }
    auto* dialog = new ReportDialog(master);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    report_dialog = dialog;
    connect(dialog, &QObject::destroyed, this, [this, dialog] {
        if (report_dialog == dialog) report_dialog = nullptr;
    });
    dialog->show();
    report_button->setEnabled(false);
    // A dialog closed before the text arrives is gone and the text is
    // dropped; the button comes back when the report is done.
    dialog->on_repair_chosen = [this](const RepairSuggestion& repair) { return fill_choices_from(repair); };
    report_->start([this, target = QPointer<ReportDialog>(dialog)](const WindowReport& report) {
        if (target) target->set_report(report);
        report_button->setEnabled(true);
    });
}

void GrubRepairApp::unlock_container(const PartitionInfo& container, ChosenAs list) {
    if (unlock_->running()) return;
    if (repair_running()) {
        // The run closes what was unlocked at its end: a container opened
        // meanwhile would be closed under the user's feet.
        log_message("修复进行中，结束后再解锁 " + container.name(), "warning");
        return;
    }
    unlock_for_ = list;
    unlock_->unlock(container);
}

void GrubRepairApp::choose_unlocked_volume(const std::vector<std::string>& new_devices) {
    if (unlock_for_ == ChosenAs::Boot) {
        // The rescan clears the lists; the root and ESP chosen before stay chosen.
        const WindowChoices before = collect_choices();
        scan_partitions_gui();
        auto choose_again = [](QComboBox* combo, const auto& records, const std::optional<std::string>& device) {
            for (int index = 0; device && index < combo->count(); ++index) {
                auto record = records.find(combo->itemText(index).toStdString());
                if (record == records.end() || record->second.name() != *device) continue;
                combo->setCurrentIndex(index);
                return true;
            }
            return false;
        };
        if (choose_again(root_partition_combo, all_partitions_data, before.inputs.root)) on_root_partition_selected();
        choose_again(efi_partition_combo, all_efi_partitions_data, before.inputs.esp);
        const int entry = boot_volume_entry(boot_partition_combo, all_partitions_data, new_devices);
        if (entry >= 0) boot_partition_combo->setCurrentIndex(entry);
        return;
    }
    scan_partitions_gui();
    const int entry = system_volume_entry(root_partition_combo, all_partitions_data, new_devices);
    if (entry < 0) return;
    root_partition_combo->setCurrentIndex(entry);
    on_root_partition_selected();
}

}  // namespace grub_repair
