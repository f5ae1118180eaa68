// The disk map in the window: its group above the selection lists, the
// choices it shows, and the choice a click on it makes.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QVBoxLayout>

#include "disk_map.h"
#include "core/text_util.h"
#include "grub_repair_app.h"

namespace grub_repair {

namespace {

// The entry of `combo` whose record (in `records`) is `device`, or -1.
template <typename Record>
int entry_of(const QComboBox* combo, const std::map<std::string, Record>& records, const std::string& device) {
    // The list's texts are the keys of `records`, so each entry is looked up by its text and only
    // then compared by device name. An entry without a record, such as a placeholder, is passed
    // over, and the index returned is still the list's own.
    for (int i = 0; i < combo->count(); ++i) {
        auto found = records.find(combo->itemText(i).toStdString());
        if (found != records.end() && found->second.name() == device) return i;
    }
    return -1;
}

}  // namespace

QGroupBox* GrubRepairApp::create_disk_map_group() {
    auto* group = new QGroupBox(QStringLiteral("磁盘概览（单击分区选为根分区，单击 ESP 选为 EFI 系统分区）"));
    group->setObjectName(QStringLiteral("disk_map_group"));
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(15, 10, 15, 10);
    // Made here and not in wire_disk_map(), which connects to it and so has to run after this. The
    // layout gives the widget to the group, which deletes it.
    disk_map = new DiskMap;
    layout->addWidget(disk_map);
    return group;
}

void GrubRepairApp::wire_disk_map() {
    connect(disk_map, &DiskMap::block_chosen, this, [this](const QString& device) { choose_from_map(device); });
    // A change made by code counts like one made by the user, so the map's outlines follow both.
    for (QComboBox* combo : {root_partition_combo, boot_partition_combo, efi_partition_combo, target_disk_combo}) {
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { refresh_disk_map(); });
    }
    connect(root_partition_combo, &QComboBox::currentIndexChanged, this, [this] { show_other_systems_choice(); });
    connect(scan_.get(), &ScanController::other_systems_looking, this, [this] { show_other_systems_choice(); });
    connect(scan_.get(), &ScanController::other_systems_found, this, [this](const OtherSystems& found) {
        // Stored before show_other_systems_choice() runs, since that reads the member and not the
        // signal's argument.
        other_systems = found;
        disk_map->set_other_systems(found);
        if (found.any()) log_message("发现其他系统: " + join(other_system_texts(found), "、"), "info");
        show_other_systems_choice();
    });
}

std::vector<OtherSystem> GrubRepairApp::other_systems_beside_root() const {
    auto root = all_partitions_data.find(root_partition_combo->currentText().toStdString());
    const std::string root_device = root == all_partitions_data.end() ? std::string() : root->second.name();
    std::vector<OtherSystem> beside;
    // With root on /dev/sda2, a Linux found there is dropped, one on /dev/sda3 stays, and Windows
    // stays wherever it is. Without a chosen root, `root_device` is empty and matches no real
    // device, so nothing found is dropped.
    for (const OtherSystem& system : other_systems.systems)
        if (system.kind == OtherSystem::Kind::Windows || system.device != root_device) beside.push_back(system);
    return beside;
}

void GrubRepairApp::show_other_systems_choice() {
    const QString base = QStringLiteral("在启动菜单中保留其他系统");
    if (scan_->looking_for_others()) {
        // The tick is left alone while the look runs. The disabled state matters beyond its
        // appearance: further down it tells a fresh find from a mere change of root.
        other_systems_check->setEnabled(false);
        other_systems_check->setText(base + QStringLiteral("（正在查找其他系统…）"));
        return;
    }
    OtherSystems beside;
    beside.systems = other_systems_beside_root();
    if (!beside.any()) {
        other_systems_check->setEnabled(false);
        other_systems_check->setChecked(false);
        other_systems_check->setText(base + QStringLiteral("（未发现其他系统）"));
        return;
    }
    // Found now: on, as a user beside Windows expects; a choice made while
    // they were found stays.
    if (!other_systems_check->isEnabled()) other_systems_check->setChecked(true);
    // Has to come after the isEnabled() test above, which would otherwise never see the box
    // disabled.
    other_systems_check->setEnabled(true);
    std::vector<std::string> names;
    for (const std::string& text : other_system_texts(beside)) {
        // Two cuts, first at the full-width bracket, then at " (": "Debian GNU/Linux 12
        // (bookworm)（…）" becomes "Debian GNU/Linux 12". Where a bracket is missing, find() gives
        // npos and substr() keeps the whole text.
        const std::string name = text.substr(0, text.find("（"));
        names.push_back(name.substr(0, name.find(" (")));
    }
    other_systems_check->setText(base + QStringLiteral("（") + QString::fromStdString(join(names, "、")) +
                                 QStringLiteral("）"));
}

void GrubRepairApp::choose_from_map(const QString& text) {
    const std::string device = text.toStdString();
    // The ESP list is asked first, so a device in both lists becomes the ESP and the root stays as
    // it was.
    const int esp = entry_of(efi_partition_combo, all_efi_partitions_data, device);
    if (esp >= 0) {
        efi_partition_combo->setCurrentIndex(esp);
        log_message("已选择 EFI 系统分区: " + device, "info");
        return;
    }
    const int root = entry_of(root_partition_combo, all_partitions_data, device);
    // A block in neither list changes nothing and logs nothing.
    if (root < 0) return;
    root_partition_combo->setCurrentIndex(root);
    // As if chosen in the list: the Btrfs row, the disk, the LVM warning.
    on_root_partition_selected();
}

void GrubRepairApp::refresh_disk_map() {
    // Generic because partitions and disks have different record types. A text without a record
    // gives an empty name.
    auto name_in = [](const auto& records, const QComboBox* combo) -> std::string {
        auto found = records.find(combo->currentText().toStdString());
        return found == records.end() ? std::string() : found->second.name();
    };
    MapChoices choices;
    choices.root = name_in(all_partitions_data, root_partition_combo);
    choices.boot = name_in(all_partitions_data, boot_partition_combo);
    choices.esp = name_in(all_efi_partitions_data, efi_partition_combo);
    choices.disk = name_in(all_disks_data, target_disk_combo);
    disk_map->set_choices(choices);
}

}  // namespace grub_repair
