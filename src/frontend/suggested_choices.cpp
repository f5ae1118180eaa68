// A repair the boot report suggests, put into the window's lists and check
// boxes as if the user had chosen it. Nothing starts: the user looks at the
// choices and presses the start button.
#include <QCheckBox>
#include <QComboBox>
#include <QScrollArea>
#include <filesystem>
#include <system_error>

#include "dialogs.h"
#include "grub_repair_app.h"

namespace grub_repair {

namespace {

// The same device under two names (/dev/mapper/vg-root and /dev/dm-0, or
// /dev/vg/root): both resolve to one node.
bool same_device(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code error;
    const auto resolved_a = std::filesystem::canonical(a, error);
    if (error) return false;
    const auto resolved_b = std::filesystem::canonical(b, error);
    return !error && resolved_a == resolved_b;
}

// The entry of `combo` whose record (in `records`) is `device`, or -1.
template <typename Record>
int entry_for(const QComboBox* combo, const std::map<std::string, Record>& records, const std::string& device) {
    for (int i = 0; i < combo->count(); ++i) {
        auto found = records.find(combo->itemText(i).toStdString());
        if (found != records.end() && same_device(found->second.name(), device)) return i;
    }
    return -1;
}

// Chooses `device` in a list whose first entry is the empty one ("" for
// that entry); false when the list does not hold the device.
template <typename Record>
bool choose_or_clear(QComboBox* combo, const std::map<std::string, Record>& records, const std::string& device) {
    if (device.empty()) {
        combo->setCurrentIndex(0);
        return true;
    }
    const int index = entry_for(combo, records, device);
    combo->setCurrentIndex(index < 0 ? 0 : index);
    return index >= 0;
}

}  // namespace

bool GrubRepairApp::fill_choices_from(const RepairSuggestion& repair) {
    if (repair_running() || !buttons_enabled_) {
        dialogs.show_message(DialogKind::Warning, "按此修复", "修复正在进行，结束后再按诊断报告选择。");
        return false;
    }
    const int root = entry_for(root_partition_combo, all_partitions_data, repair.root);
    if (root < 0) {
        dialogs.show_message(DialogKind::Warning, "按此修复",
                             "根分区列表中没有 " + repair.root +
                                 "。请点击“重新扫描分区”；加密卷需先解锁，逻辑卷需先激活。");
        return false;
    }
    root_partition_combo->setCurrentIndex(root);
    // As if chosen in the list: the Btrfs row and its listing, the disk.
    on_root_partition_selected();
    // The listing answers later; its answer takes the report's subvolume.
    wanted_subvolume_.reset();
    if (!repair.subvolume.empty() && selected_root_partition_info)
        wanted_subvolume_ = std::make_pair(selected_root_partition_info->name(), repair.subvolume);

    std::vector<std::string> missing;
    if (!choose_or_clear(boot_partition_combo, all_partitions_data, repair.boot)) missing.push_back("/boot " + repair.boot);
    if (!choose_or_clear(efi_partition_combo, all_efi_partitions_data, repair.uefi ? repair.esp : ""))
        missing.push_back("EFI 系统分区 " + repair.esp);
    if (repair.disk.empty()) {
        target_disk_combo->setCurrentIndex(-1);
        selected_target_disk_info.reset();
    } else if (const int disk = entry_for(target_disk_combo, all_disks_data, repair.disk); disk >= 0) {
        target_disk_combo->setCurrentIndex(disk);
        selected_target_disk_info = all_disks_data.at(target_disk_combo->itemText(disk).toStdString());
    } else {
        target_disk_combo->setCurrentIndex(-1);
        selected_target_disk_info.reset();
        missing.push_back("目标磁盘 " + repair.disk);
    }
    if (uefi_check->isChecked() != repair.uefi) {
        uefi_check->setChecked(repair.uefi);
        on_uefi_mode_changed();
    }
    hybrid_check->setChecked(repair.hybrid);
    refresh_disk_map();
    update_start_state();
    canvas->ensureWidgetVisible(root_partition_combo);

    std::string mode = repair.uefi ? (repair.hybrid ? "UEFI + BIOS（混合）" : "UEFI") : "BIOS";
    log_message("已按诊断报告填好修复选择：根分区 " + repair.root +
                    (repair.subvolume.empty() ? "" : " 子卷 " + repair.subvolume) + "，" + mode +
                    "。尚未开始，请核对后点击“开始修复”。",
                "success");
    if (!missing.empty()) {
        std::string list;
        for (const std::string& m : missing) list += (list.empty() ? "" : "、") + m;
        log_message("列表中没有诊断报告建议的 " + list + "，请手动选择", "warning");
    }
    return true;
}

}  // namespace grub_repair
