// Filling the selection lists from a scan and following the user's choices.
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QPushButton>
#include <QStringList>
#include <fmt/format.h>

#include "dialogs.h"
#include "display_names.h"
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
    combo->setCurrentIndex(-1);
}

// Fills `map` with the records under their display names and returns the
// names in scan order; a later record with the same name wins the map.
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
    log_message("正在扫描分区...", "info");
    rescan_button->setEnabled(false);
    for (auto* combo : {root_partition_combo, boot_partition_combo, efi_partition_combo, target_disk_combo})
        combo->setCurrentIndex(-1);
    ScanResult result = scan_partitions();
    if (!result.success) {
        log_message("分区扫描失败: " + result.error, "error");
        dialogs.show_message(DialogKind::Error, "错误",
                             "无法扫描分区: " + result.error + "\n请确保您有sudo权限并已安装lsblk。");
        rescan_button->setEnabled(true);
        return;
    }
    fill_lists(result);
    log_message(fmt::format("扫描完成: 发现 {} 个磁盘, {} 个分区", result.disks.size(), result.partitions.size()),
                "success");
    rescan_button->setEnabled(true);
}

void GrubRepairApp::fill_lists(const ScanResult& result) {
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
}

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
    if (root.flag("is_lvm")) {
        target_disk_combo->setCurrentIndex(-1);
        selected_target_disk_info.reset();
        log_message("检测到 LVM 逻辑卷，请手动选择目标磁盘", "warning");
        return;
    }
    select_disk_for(root);
}

void GrubRepairApp::select_disk_for(const PartitionInfo& root) {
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
    target_disk_combo->setCurrentIndex(-1);
    selected_target_disk_info.reset();
}

void GrubRepairApp::_refresh_btrfs_subvolumes() {
    if (!selected_root_partition_info) return;
    if (subvolume_listing_) {
        subvolume_again_ = true;
        return;
    }
    if (subvolume_worker_.joinable()) subvolume_worker_.join();  // it has posted its answer
    const std::string device = selected_root_partition_info->name();
    std::optional<std::string> mounted;
    if (std::string at = selected_root_partition_info->text_or("mountpoint", ""); !at.empty() && at != "None")
        mounted = at;
    subvolume_listing_ = true;
    btrfs_refresh_button->setEnabled(false);
    // The listing mounts the file system read-only: never on the GUI thread.
    subvolume_worker_ = std::thread([this, device, mounted, look = subvolume_look] {
        BtrfsRootLook result;
        try {
            result = look(device, mounted);
        } catch (const std::exception& e) {
            log_message(std::string("获取 btrfs 子卷失败: ") + e.what(), "warning");
        }
        post_to_gui([this, device, result] {
            subvolume_listing_ = false;
            btrfs_refresh_button->setEnabled(true);
            const bool still_chosen = selected_root_partition_info && selected_root_partition_info->name() == device &&
                                      selected_root_partition_info->fstype() == "btrfs";
            if (still_chosen && !subvolume_again_) show_subvolumes(device, result);
            if (std::exchange(subvolume_again_, false) && selected_root_partition_info &&
                selected_root_partition_info->fstype() == "btrfs")
                _refresh_btrfs_subvolumes();
        });
    });
}

void GrubRepairApp::show_subvolumes(const std::string& device, const BtrfsRootLook& look) {
    if (!look.listed) return;
    QString shown = btrfs_subvolume_combo->currentText();
    btrfs_subvolume_combo->clear();
    btrfs_subvolume_combo->addItem(QString::fromUtf8(DEFAULT_SUBVOLUME_ENTRY));
    for (const auto& path : look.subvolumes) btrfs_subvolume_combo->addItem(q(path));
    if (look.pick.name && btrfs_subvolume_combo->findText(q(*look.pick.name)) > 0) {
        btrfs_subvolume_combo->setCurrentIndex(btrfs_subvolume_combo->findText(q(*look.pick.name)));
        log_message("已自动选择 Btrfs 子卷 " + *look.pick.name + "（" + device + "：" + look.pick.reason + "）", "info");
    } else if (!look.subvolumes.empty()) {
        btrfs_subvolume_combo->setCurrentIndex(0);
    } else {
        btrfs_subvolume_combo->setCurrentIndex(btrfs_subvolume_combo->findText(shown));
    }
}

void GrubRepairApp::on_uefi_mode_changed() {
    is_uefi_mode = uefi_check->isChecked();
    log_message(std::string("UEFI 模式: ") + (is_uefi_mode ? "启用" : "禁用"), "info");
    if (is_uefi_mode) log_message("提示: UEFI 模式建议指定 EFI 系统分区", "info");
}

}  // namespace grub_repair
