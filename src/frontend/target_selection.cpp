// Filling the selection lists from a scan, following the user's choices
// and reading them back as a run's inputs.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>

#include "dialogs.h"
#include "display_names.h"
#include "root_list_state.h"
#include "storage/disk_of.h"
#include "storage/filesystem_probes.h"
#include "disk_map.h"
#include "grub_repair_app.h"
#include "core/text_util.h"

namespace grub_repair {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Makes `names` the entries of `combo`, optionally after the empty entry.
void set_entries(QComboBox* combo, const QStringList& names, bool with_empty_entry) {
    combo->clear();
    if (with_empty_entry) combo->addItem(QString());
    combo->addItems(names);
    // Qt selects the first entry by itself when an empty list gets items; -1 leaves nothing
    // chosen, even in a list that starts with the empty entry.
    combo->setCurrentIndex(-1);
}

// Fills `map` with the records under their display names and returns the
// names in scan order; a later record with the same name wins the map.
template <typename Record>
std::optional<Record> look_up(const std::map<std::string, Record>& map, const QComboBox* combo) {
    // Finds the record by the shown text, so that text must be the key index_records filed it
    // under. The empty entry and index -1 both read as an empty text, which gives no value as long
    // as no record has an empty name.
    auto found = map.find(combo->currentText().toStdString());
    if (found == map.end()) return std::nullopt;
    return found->second;
}

template <typename Record>
std::optional<std::string> path_of(const std::optional<Record>& record) {
    if (!record) return std::nullopt;
    return record->name();
}

// Keys and entry texts come from the same name_of call, which is what lets look_up find a record
// again. Two records that share a name give two entries, and both lead to the second record.
template <typename Record, typename NameOf>
QStringList index_records(const std::vector<Record>& records, std::map<std::string, Record>& map, NameOf name_of) {
    QStringList names;
    for (const auto& record : records) {
        std::string name = name_of(record);
        map.insert_or_assign(name, record);
        names << q(name);
    }
    return names;
}

}  // namespace

void GrubRepairApp::scan_partitions_gui() {
    rescan_button->setEnabled(false);
    // Choices are cleared before the scan, so a failed one leaves the old entries in the lists
    // with none of them chosen.
    for (auto* combo : {root_partition_combo, boot_partition_combo, efi_partition_combo, target_disk_combo})
        combo->setCurrentIndex(-1);
    if (std::optional<ScanResult> result = scan_->scan()) fill_lists(*result);
    rescan_button->setEnabled(true);
}

void GrubRepairApp::fill_lists(const ScanResult& result) {
    // index_records only adds or overwrites, so without this the records of vanished devices would
    // stay in the maps.
    all_disks_data.clear();
    all_partitions_data.clear();
    all_efi_partitions_data.clear();
    QStringList disks = index_records(result.disks, all_disks_data, disk_display_name);
    QStringList partitions = index_records(result.partitions, all_partitions_data, partition_display_name);
    QStringList efi = index_records(result.efi_partitions, all_efi_partitions_data, efi_display_name);
    set_entries(target_disk_combo, disks, false);
    set_entries(root_partition_combo, partitions, false);
    set_entries(boot_partition_combo, partitions, true);
    set_entries(efi_partition_combo, efi, true);
    disk_map->set_scan(result);
    refresh_disk_map();
    std::vector<std::string> scanned;
    for (const DiskInfo& disk : result.disks) scanned.push_back(disk.name());
    scan_->look_for_other_systems(scanned);
    // Stored before show_root_state(), which reads it and goes on to update the start button.
    root_state = root_list_state(result);
    show_root_state();
}

void GrubRepairApp::show_root_state() {
    const std::string why = empty_root_list_text(root_state);
    root_empty_label->setText(q(why));
    // Only the first locked container is named; with none locked the old text stays, on a button
    // that is hidden below.
    if (!root_state.locked.empty())
        unlock_hint_button->setText(q("🔓 解锁 " + root_state.locked.front() + "…(&K)"));
    unlock_hint_button->setVisible(!root_state.locked.empty());
    activate_lvm_button->setVisible(!root_state.inactive_lvm.empty());
    root_empty_frame->setVisible(!why.empty());
    update_start_state();
}

// Works out the start button anew from the lists, check boxes and run flags, so it has to be
// called after a change to one of them.
void GrubRepairApp::update_start_state() {
    const WindowChoices choices = collect_choices();
    StartReadiness readiness;
    readiness.has_candidates = root_state.has_candidates;
    readiness.root_chosen = choices.inputs.root.has_value();
    readiness.uefi = choices.inputs.uefi;
    readiness.disk_chosen = choices.inputs.disk.has_value();
    const std::string reason = start_blocked_reason(readiness);
    const bool busy = !buttons_enabled_ || repair_running() || verify_->running();
    start_button->setEnabled(!busy && reason.empty());
    // While something runs the button says nothing more.
    start_reason_label->setText(q(reason));
    start_reason_label->setVisible(!busy && !reason.empty());
}

void GrubRepairApp::activate_volume_groups() {
    if (repair_running()) return;
    log_message("正在激活 LVM 卷组…", "info");
    // Runs on the calling thread. A failure leaves the lists as they are; success needs a new
    // scan, because the lists only show what fill_lists was given.
    const OpResult activated = activate_call_();
    if (!activated.ok) {
        log_message("激活 LVM 卷组失败: " + activated.error, "error");
        return;
    }
    log_message("已激活 LVM 卷组，重新扫描", "success");
    scan_partitions_gui();
}

// Follows a choice in the root list: a text without a record clears what depends on it, a locked
// container goes to unlocking, and an open partition is remembered and leads on to the Btrfs row
// and the target disk. fill_choices_from calls this too, right after setting the index, and
// afterwards puts its own disk in place.
void GrubRepairApp::on_root_partition_selected() {
    auto found = all_partitions_data.find(root_partition_combo->currentText().toStdString());
    if (found == all_partitions_data.end()) {
        selected_root_partition_info.reset();
        selected_target_disk_info.reset();
        target_disk_combo->setCurrentIndex(-1);
        btrfs_frame->hide();
        return;
    }
    if (found->second.flag("luks_locked")) {
        // A locked container holds no file system to mount: open it first.
        const PartitionInfo container = found->second;
        // container was copied first because found points into all_partitions_data, and fill_lists
        // clears that map on a rescan.
        root_partition_combo->setCurrentIndex(-1);
        selected_root_partition_info.reset();
        btrfs_frame->hide();
        unlock_container(container);
        return;
    }
    selected_root_partition_info = found->second;
    const PartitionInfo& root = found->second;
    log_message("已选择根分区: " + root.name(), "info");
    if (root.fstype() == "btrfs") {
        log_message("检测到 Btrfs 文件系统", "info");
        btrfs_frame->show();
        _refresh_btrfs_subvolumes();
    } else {
        btrfs_frame->hide();
        btrfs_subvolume.reset();
    }
    // A logical volume can lie on several disks, so none is picked for it.
    if (root.flag("is_lvm")) {
        target_disk_combo->setCurrentIndex(-1);
        selected_target_disk_info.reset();
        log_message("检测到 LVM 逻辑卷，请手动选择目标磁盘", "warning");
        return;
    }
    select_disk_for(root);
}

void GrubRepairApp::on_boot_partition_selected() {
    auto found = all_partitions_data.find(boot_partition_combo->currentText().toStdString());
    if (found == all_partitions_data.end() || !found->second.flag("luks_locked")) return;
    // As in the root list: a locked container holds no file system to mount.
    const PartitionInfo container = found->second;
    // Back to no choice, so that the locked container is not read as the /boot partition
    // meanwhile.
    boot_partition_combo->setCurrentIndex(-1);
    unlock_container(container, ChosenAs::Boot);
}

void GrubRepairApp::select_disk_for(const PartitionInfo& root) {
    // When disk_of gives no disk, the root's own name is compared, which fits a file system put
    // straight on a whole disk.
    const std::string disk_path = disk_of(root.name()).value_or(root.name());
    // The first entry, in list order, of the disk itself. Its name is
    // compared whole: "/dev/sda" is also part of "/dev/sdab (1G)", and GRUB
    // must not go to a neighbouring disk that happens to be listed first.
    for (int index = 0; index < target_disk_combo->count(); ++index) {
        auto record = all_disks_data.find(target_disk_combo->itemText(index).toStdString());
        if (record == all_disks_data.end() || record->second.name() != disk_path) continue;
        target_disk_combo->setCurrentIndex(index);
        selected_target_disk_info = record->second;
        log_message("自动选择目标磁盘: " + record->second.name(), "info");
        return;
    }
    // No listed disk matches, so the earlier choice is cleared instead of staying beside a root on
    // another disk.
    target_disk_combo->setCurrentIndex(-1);
    selected_target_disk_info.reset();
}

void GrubRepairApp::_refresh_btrfs_subvolumes() {
    if (!selected_root_partition_info) return;
    std::optional<std::string> mounted;
    // An empty mount point and the text "None" both count as not mounted.
    if (std::string at = selected_root_partition_info->text_or("mountpoint", ""); !at.empty() && at != "None")
        mounted = at;
    scan_->list_subvolumes(selected_root_partition_info->name(), mounted);
}

void GrubRepairApp::show_subvolumes(const std::string& device, const BtrfsRootLook& look) {
    // Without a listing the entries stay as they are, and wanted_subvolume_ is kept for a later
    // answer.
    if (!look.listed) return;
    // Remembered before clear(); used only when the new list has no subvolumes.
    QString shown = btrfs_subvolume_combo->currentText();
    btrfs_subvolume_combo->clear();
    btrfs_subvolume_combo->addItem(QString::fromUtf8(DEFAULT_SUBVOLUME_ENTRY));
    for (const auto& path : look.subvolumes) btrfs_subvolume_combo->addItem(q(path));
    // A subvolume the boot report's repair names wins over the pick.
    std::optional<std::string> wanted;
    if (wanted_subvolume_ && wanted_subvolume_->first == device) wanted = wanted_subvolume_->second;
    wanted_subvolume_.reset();
    // Entry 0 is the default entry and findText gives -1 for no match, so a result above 0 means a
    // listed subvolume. With "@" and "@home" listed, "@home" is found at 2 and "@old" gives -1.
    if (wanted && btrfs_subvolume_combo->findText(q(*wanted)) > 0) {
        btrfs_subvolume_combo->setCurrentIndex(btrfs_subvolume_combo->findText(q(*wanted)));
        log_message("已按诊断报告选择 Btrfs 子卷 " + *wanted + "（" + device + "）", "info");
    } else if (look.pick.name && btrfs_subvolume_combo->findText(q(*look.pick.name)) > 0) {
        if (wanted) log_message("Btrfs 子卷列表中没有诊断报告建议的 " + *wanted + "，请手动选择", "warning");
        btrfs_subvolume_combo->setCurrentIndex(btrfs_subvolume_combo->findText(q(*look.pick.name)));
        log_message("已自动选择 Btrfs 子卷 " + *look.pick.name + "（" + device + "：" + look.pick.reason + "）", "info");
    } else if (!look.subvolumes.empty()) {
        btrfs_subvolume_combo->setCurrentIndex(0);
    } else {
        // The list now holds the default entry alone, so this selects 0 if that was shown before
        // and -1 for another text.
        btrfs_subvolume_combo->setCurrentIndex(btrfs_subvolume_combo->findText(shown));
    }
}

// Takes a snapshot from the widgets, not from the selected_ members. Both the records and their
// paths are returned, and a list with no choice gives no value in either.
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
    // Neither an empty text nor the default entry is a subvolume name; both leave inputs.subvolume
    // as it was.
    if (!subvolume.empty() && subvolume != DEFAULT_SUBVOLUME_ENTRY) inputs.subvolume = subvolume;
    inputs.hybrid = hybrid_check->isChecked();
    inputs.fallback = fallback_check->isChecked();
    inputs.firmware_entry = firmware_entry_check->isChecked();
    inputs.backup = backup_check->isChecked();
    // A box that offers nothing (no other system found yet) leaves the
    // backend's default: what the run itself finds stays in the menu.
    inputs.keep_other_systems = !other_systems_check->isEnabled() || other_systems_check->isChecked();
    std::string name = bootloader_id_entry->text().toStdString();
    inputs.bootloader_id = name.empty() ? "GRUB" : name;
    inputs.unlocked = unlocked;
    return choices;
}

// is_uefi_mode is a copy of the box, renewed here. fill_choices_from calls this after setChecked,
// while collect_choices() reads the box itself.
void GrubRepairApp::on_uefi_mode_changed() {
    is_uefi_mode = uefi_check->isChecked();
    log_message(std::string("UEFI 模式: ") + (is_uefi_mode ? "启用" : "禁用"), "info");
    if (is_uefi_mode) log_message("提示: UEFI 模式建议指定 EFI 系统分区", "info");
}

}  // namespace grub_repair
