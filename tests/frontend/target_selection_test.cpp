// Filling the lists from a scan and following the user's choices: display
// names, duplicates, disk auto-selection, the Btrfs row, the UEFI check box
// and rescans.
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "display_names.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

const char* const EFI_TYPE_LOWER = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

// A machine with plain, Btrfs, LVM, LUKS and EFI partitions on SATA, NVMe
// and MMC disks; one logical volume is reached twice.
std::string machine_json() {
    // Two records with one name, told apart only by their uuid, so a test can see which of them
    // the window kept.
    std::string lv_first = lsblk_device("vg0-root", "lvm", "ext4", "30G", R"("uuid": "first")");
    std::string lv_second = lsblk_device("vg0-root", "lvm", "ext4", "30G", R"("uuid": "second")");
    std::string open_luks = lsblk_device("luks-1234", "crypt", "ext4", "5G");
    // A LUKS container that is itself a device-mapper device, with its opened mapping as a child.
    // It covers an entry with two flags and an entry that names the container it came from.
    std::string luks_dm = lsblk_device("dm-3", "dm", "crypto_LUKS", "5G", "", {open_luks});
    std::string sda = lsblk_device(
        "sda", "disk", "", "100G", "",
        {lsblk_device("sda1", "part", "ext4", "10G"), lsblk_device("sda2", "part", "btrfs", "20G"),
         lsblk_device("sda3", "part", "LVM2_member", "35G", "", {lv_first}),
         lsblk_device("sda4", "part", "LVM2_member", "35G", "", {lv_second, luks_dm})});
    std::string nvme = lsblk_device(
        "nvme0n1", "disk", "", "500G", "",
        {lsblk_device("nvme0n1p1", "part", "vfat", "512M", std::string(R"("parttype": ")") + EFI_TYPE_LOWER + "\""),
         lsblk_device("nvme0n1p2", "part", "ext4", "100G")});
    std::string mmc = lsblk_device("mmcblk0", "disk", "", "32G", "", {lsblk_device("mmcblk0p1", "part", "ext4", "32G")});
    return lsblk_document({sda, nvme, mmc});
}

// The order is that of the device tree: each partition, then what lies below it, then the next
// one. Positions 3 and 5 hold the same text because vg0-root is reached through both sda3 and
// sda4; tests that choose by position rely on this.
const QStringList ROOT_ENTRIES{
    "/dev/sda1 (ext4 - 10.0 GiB)",
    "/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]",
    "/dev/sda3 (LVM2_member - 35.0 GiB)",
    "/dev/mapper/vg0-root (ext4 - 30.0 GiB) [LVM]",
    "/dev/sda4 (LVM2_member - 35.0 GiB)",
    "/dev/mapper/vg0-root (ext4 - 30.0 GiB) [LVM]",
    "/dev/dm-3 (crypto_LUKS - 5.0 GiB) [LVM, LUKS]",
    "/dev/mapper/luks-1234 (ext4 - 5.0 GiB) ← /dev/dm-3",
    "/dev/nvme0n1p1 (vfat - 512.0 MiB)",
    "/dev/nvme0n1p2 (ext4 - 100.0 GiB)",
    "/dev/mmcblk0p1 (ext4 - 32.0 GiB)",
};

QStringList entries(const QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
    return texts;
}

// Chooses an entry the way the user does: the list's "activated" signal.
void choose_index(QComboBox* combo, int index) {
    // setCurrentIndex() alone does not emit "activated", so the window's handler would not run.
    // Going by position is needed for entries with equal text, where a search by text could not
    // reach the second one.
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// Builds a partition record without a scan. A field that is not listed is absent, which the
// display name rows compare with a flag set to false and with an empty file system value.
PartitionInfo record(std::initializer_list<std::pair<const char*, FieldValue>> fields) {
    PartitionInfo info;
    for (const auto& [key, value] : fields) info.set(key, value);
    return info;
}

// After the default entry these become positions 1 and 2 of the subvolume list.
const std::string TWO_SUBVOLUMES = "ID 256 gen 10 top level 5 path @\nID 257 gen 11 top level 5 path @home\n";

}  // namespace

// Needed for a PartitionInfo column in the test tables; the macro must be used outside every
// namespace.
Q_DECLARE_METATYPE(grub_repair::PartitionInfo)

class TargetSelectionTest : public QObject {
    Q_OBJECT
private slots:
    void lists_after_scan() {
        WindowFixture fixture(machine_json());
        GrubRepairApp& app = fixture.build();
        // The outer parentheses keep the commas of the braced list from being read as separate
        // macro arguments.
        QCOMPARE(entries(app.target_disk_combo), (QStringList{"/dev/sda (100.0 GiB)", "/dev/nvme0n1 (500.0 GiB)", "/dev/mmcblk0 (32.0 GiB)"}));
        QCOMPARE(entries(app.root_partition_combo), ROOT_ENTRIES);
        // /boot and the ESP are optional, so their lists begin with a blank entry that means none.
        // The root and disk lists have no such entry.
        QCOMPARE(entries(app.boot_partition_combo), QStringList{""} + ROOT_ENTRIES);
        // Of the 11 partitions only the one with the EFI type is offered here, although the root
        // list shows it as well.
        QCOMPARE(entries(app.efi_partition_combo), (QStringList{"", "/dev/nvme0n1p1 (vfat - 512.0 MiB)"}));
        for (auto* combo : {app.root_partition_combo, app.boot_partition_combo, app.efi_partition_combo,
                            app.target_disk_combo}) {
            // A scan only fills the lists. Nothing may be chosen in advance, so that no repair can
            // start on a target the user did not pick.
            QCOMPARE(combo->currentText(), QString());
            QVERIFY(!combo->isEditable());
        }
        // The map is keyed by name, so 11 entries give 10 records.
        QCOMPARE(app.all_partitions_data.size(), size_t(ROOT_ENTRIES.size() - 1));  // one name twice
        QCOMPARE(app.all_efi_partitions_data.size(), size_t(1));
        // Log lines reach the view through the event queue, so the log is read only after the
        // queue has been emptied.
        WindowFixture::drain_events();
        // The count in the log is that of the list entries, duplicates included: 11, not the 10
        // records of the map.
        QCOMPARE(fixture.log_messages().last(), QStringLiteral("扫描完成: 发现 3 个磁盘, 11 个分区"));
    }

    // Both entries of a name that the scan gave twice select the later record.
    void duplicate_names_select_later_record() {
        WindowFixture fixture(machine_json());
        GrubRepairApp& app = fixture.build();
        // Both positions show the same name. The choice is looked up by name, and the record of
        // the second occurrence has replaced the first, so either one must give the uuid "second".
        for (int index : {3, 5}) {
            choose_index(app.root_partition_combo, index);
            QVERIFY(app.selected_root_partition_info.has_value());
            QCOMPARE(app.selected_root_partition_info->text("uuid"), std::optional<std::string>("second"));
        }
    }

    void display_names_data() {
        QTest::addColumn<PartitionInfo>("partition");
        QTest::addColumn<QString>("root_name");
        QTest::addColumn<QString>("efi_name");
        QTest::newRow("no flags") << record({{"name", "/dev/sda1"}, {"fstype", "ext4"}, {"size", "1G"}})
                                  << "/dev/sda1 (ext4 - 1.0 GiB)" << "/dev/sda1 (ext4 - 1.0 GiB)";
        // The flags are given as LUKS, Btrfs, LVM but shown as LVM, Btrfs, LUKS: the order is
        // fixed by the display code and not by the record. The ESP name leaves the flags out.
        QTest::newRow("all flags in order")
            << record({{"name", "/dev/dm-1"}, {"fstype", "btrfs"}, {"size", "2G"}, {"is_luks", true},
                       {"is_btrfs", true}, {"is_lvm", true}})
            << "/dev/dm-1 (btrfs - 2.0 GiB) [LVM, Btrfs, LUKS]" << "/dev/dm-1 (btrfs - 2.0 GiB)";
        // A flag that is present but false must look the same as one that is missing, with no
        // empty brackets behind the size.
        QTest::newRow("flags set false") << record({{"name", "/dev/sdb1"}, {"fstype", "xfs"}, {"size", "3G"},
                                                    {"is_lvm", false}, {"is_btrfs", false}})
                                         << "/dev/sdb1 (xfs - 3.0 GiB)" << "/dev/sdb1 (xfs - 3.0 GiB)";
        // A partition without a file system is still listed, with "unknown" in place of the type.
        QTest::newRow("no file system") << record({{"name", "/dev/sdc1"}, {"fstype", std::monostate{}}, {"size", "4G"}})
                                        << "/dev/sdc1 (unknown - 4.0 GiB)" << "/dev/sdc1 (unknown - 4.0 GiB)";
    }
    void display_names() {
        QFETCH(PartitionInfo, partition);
        QFETCH(QString, root_name);
        QFETCH(QString, efi_name);
        QCOMPARE(QString::fromStdString(partition_display_name(partition)), root_name);
        QCOMPARE(QString::fromStdString(efi_display_name(partition)), efi_name);
    }

    void disk_auto_selection_data() {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("disk_shown");
        QTest::addColumn<QString>("line");
        // The partition suffix depends on the kind of disk: /dev/nvme0n1p2 must lose "p2" and
        // /dev/mmcblk0p1 must lose "p1", while /dev/sda1 loses only the digit. Cutting just the
        // digits would give /dev/nvme0n1p, which is no disk.
        QTest::newRow("nvme") << "/dev/nvme0n1p2 (ext4 - 100.0 GiB)" << "/dev/nvme0n1 (500.0 GiB)" << "自动选择目标磁盘: /dev/nvme0n1";
        QTest::newRow("mmc") << "/dev/mmcblk0p1 (ext4 - 32.0 GiB)" << "/dev/mmcblk0 (32.0 GiB)" << "自动选择目标磁盘: /dev/mmcblk0";
        QTest::newRow("sd") << "/dev/sda1 (ext4 - 10.0 GiB)" << "/dev/sda (100.0 GiB)" << "自动选择目标磁盘: /dev/sda";
        // A logical volume can lie on several disks, so none is chosen and the log asks the user
        // to do it.
        QTest::newRow("mapper: LVM warning") << "/dev/mapper/vg0-root (ext4 - 30.0 GiB) [LVM]" << ""
                                             << "检测到 LVM 逻辑卷，请手动选择目标磁盘";
        QTest::newRow("dm with LUKS: LVM warning") << "/dev/dm-3 (crypto_LUKS - 5.0 GiB) [LVM, LUKS]" << ""
                                                   << "检测到 LVM 逻辑卷，请手动选择目标磁盘";
        // An opened mapping also gets no disk, but no line about it either, so the expected text
        // is empty.
        QTest::newRow("opened mapping: silent") << "/dev/mapper/luks-1234 (ext4 - 5.0 GiB) ← /dev/dm-3" << "" << "";
    }
    void disk_auto_selection() {
        QFETCH(QString, root);
        QFETCH(QString, disk_shown);
        QFETCH(QString, line);
        WindowFixture fixture(machine_json());
        GrubRepairApp& app = fixture.build();
        // A disk chosen before must give way.
        app.target_disk_combo->setCurrentIndex(2);
        // Set together with the list's index, because setting the index runs no handler. The shown
        // text and the stored record are then both filled beforehand, and both must be replaced or
        // cleared.
        app.selected_target_disk_info = app.all_disks_data.begin()->second;
        WindowFixture::drain_events();
        // The queue is emptied before counting, so lines from start-up do not slip in among the
        // new ones. The same pattern is used in the other log checks below.
        int before = static_cast<int>(fixture.log_lines().size());
        choose(app.root_partition_combo, root);
        WindowFixture::drain_events();
        QCOMPARE(app.target_disk_combo->currentText(), disk_shown);
        // The stored record and the shown text must agree: no disk shown means no record kept,
        // otherwise a repair could use a disk the user cannot see.
        QCOMPARE(app.selected_target_disk_info.has_value(), !disk_shown.isEmpty());
        if (!disk_shown.isEmpty())
            QCOMPARE(QString::fromStdString(app.selected_target_disk_info->name()), disk_shown.section(' ', 0, 0));
        QStringList added = fixture.log_messages().mid(before);
        // The text before the first blank: "/dev/sda1 (ext4 - 10.0 GiB)" gives "/dev/sda1".
        QString root_name = root.section(' ', 0, 0);
        QStringList expected{"已选择根分区: " + root_name};
        if (!line.isEmpty()) expected << line;
        // Compared as a whole list, so a missing, extra or swapped line fails; the root's line
        // comes before the disk's.
        QCOMPARE(added, expected);
    }

    // A disk whose name merely begins with the root's disk path is not it.
    void disk_selection_skips_longer_names() {
        // sdab is listed first and its path begins with "/dev/sda", so a search that only compares
        // the beginning would stop at the wrong disk.
        std::string json = lsblk_document(
            {lsblk_device("sdab", "disk", "", "1G"),
             lsblk_device("sda", "disk", "", "9G", "", {lsblk_device("sda1", "part", "ext4", "9G")})});
        WindowFixture fixture(json);
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 9.0 GiB)");
        QCOMPARE(app.target_disk_combo->currentText(), QStringLiteral("/dev/sda (9.0 GiB)"));
        QCOMPARE(app.selected_target_disk_info->name(), std::string("/dev/sda"));
    }

    void btrfs_root_lists_subvolumes() {
        WindowFixture fixture(machine_json());
        fixture.set_btrfs_listing(TWO_SUBVOLUMES);
        GrubRepairApp& app = fixture.build();
        WindowFixture::drain_events();
        int before = static_cast<int>(fixture.log_lines().size());
        choose(app.root_partition_combo, "/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]");
        // The listing runs off the GUI thread. Reading the subvolume list before it has ended
        // would show the old entries.
        fixture.wait_for_subvolumes();
        // isHidden() and not isVisible(): this test never shows the window, so isVisible() would
        // be false in either case.
        QVERIFY(!app.btrfs_frame->isHidden());
        QCOMPARE(entries(app.btrfs_subvolume_combo), (QStringList{"(默认 - 不指定)", "@", "@home"}));
        // No pick was set in the fixture, so the default entry is shown, even though "@" is on
        // offer.
        QCOMPARE(app.btrfs_subvolume_combo->currentText(), QStringLiteral("(默认 - 不指定)"));
        // The newline closes the search text, so a longer device name that begins with /dev/sda2
        // would not match.
        QVERIFY2(fixture.btrfs_calls().find("subvolume list /dev/sda2\n") != std::string::npos,
                 fixture.btrfs_calls().c_str());
        WindowFixture::drain_events();
        // The stand-in look logs nothing of its own.
        QCOMPARE(fixture.log_messages().mid(before),
                 (QStringList{"已选择根分区: /dev/sda2", "检测到 Btrfs 文件系统", "自动选择目标磁盘: /dev/sda"}));

        // A root that is not Btrfs hides the row; the list keeps its entries.
        app.btrfs_subvolume = std::string("@");
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
        QVERIFY(app.btrfs_frame->isHidden());
        // The subvolume was set by hand just above. It belongs to the earlier root and must not be
        // carried over to an ext4 one.
        QVERIFY(!app.btrfs_subvolume.has_value());
        QCOMPARE(entries(app.btrfs_subvolume_combo), (QStringList{"(默认 - 不指定)", "@", "@home"}));
    }

    // The "刷新" button after a first good listing, with the listing now
    // answering differently. The listing runs off the GUI thread; its own
    // failures are the backend's lines, not the window's.
    void subvolume_refresh_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("pick");
        QTest::addColumn<QStringList>("expected_entries");
        QTest::addColumn<QString>("expected_shown");
        QTest::addColumn<QStringList>("expected_lines");
        const QStringList first{"(默认 - 不指定)", "@", "@home"};
        // "@home" was chosen but is missing from the new listing, so the choice falls back to the
        // default entry.
        QTest::newRow("new listing") << "ID 300 gen 1 top level 5 path @snap\n" << 0 << ""
                                     << QStringList{"(默认 - 不指定)", "@snap"} << "(默认 - 不指定)" << QStringList{};
        // The list shrinks to the default entry, yet that entry is not selected and the shown text
        // is empty.
        QTest::newRow("no subvolume left: choice stays")
            << "" << 0 << "" << QStringList{"(默认 - 不指定)"} << "" << QStringList{};
        // The status is 1, so the output must be ignored although it holds a readable path. The
        // entries and the chosen "@home" stay as they were.
        QTest::newRow("failed listing: nothing changes") << "path @other\n" << 1 << "" << first << "@home"
                                                         << QStringList{};
        // The pick replaces the "@home" chosen before the refresh. Since the window changes the
        // choice by itself here, it has to say so in the log.
        QTest::newRow("the subvolume holding the system is chosen and said")
            << QString::fromStdString(TWO_SUBVOLUMES) << 0 << "@" << first << "@"
            << QStringList{"已自动选择 Btrfs 子卷 @（/dev/sda2：只有它含有系统）"};
    }
    void subvolume_refresh() {
        QFETCH(QString, output);
        QFETCH(int, status);
        QFETCH(QString, pick);
        QFETCH(QStringList, expected_entries);
        QFETCH(QString, expected_shown);
        QFETCH(QStringList, expected_lines);
        WindowFixture fixture(machine_json());
        fixture.set_btrfs_listing(TWO_SUBVOLUMES);
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]");
        fixture.wait_for_subvolumes();
        // A choice other than the default, so that a choice kept, reset or replaced by the refresh
        // can be told apart.
        app.btrfs_subvolume_combo->setCurrentIndex(2);  // "@home"
        WindowFixture::drain_events();
        int before = static_cast<int>(fixture.log_lines().size());
        // The first listing has already been taken in by now, so only the refresh sees this
        // answer.
        fixture.set_btrfs_listing(output.toStdString(), status);
        if (!pick.isEmpty()) fixture.set_subvolume_pick(pick.toStdString());
        app.btrfs_refresh_button->click();
        fixture.wait_for_subvolumes();
        QCOMPARE(entries(app.btrfs_subvolume_combo), expected_entries);
        QCOMPARE(app.btrfs_subvolume_combo->currentText(), expected_shown);
        QCOMPARE(fixture.log_messages().mid(before), expected_lines);
    }

    // A slow listing (a temporary mount of a big file system) leaves the
    // window answering; a root chosen meanwhile gets its own listing, and
    // the answer for the earlier one is dropped.
    void slow_listing_keeps_the_window_answering() {
        WindowFixture fixture(machine_json());
        // The last argument delays the answer long enough for the checks below to run while the
        // listing is still open.
        fixture.set_btrfs_listing(TWO_SUBVOLUMES, 0, 2);
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]");
        QVERIFY(app.subvolumes_listing());
        // The refresh button is off during a listing, so the user cannot start a second one for
        // the same root.
        QVERIFY(!app.btrfs_refresh_button->isEnabled());
        bool timer_fired = false;
        QTimer::singleShot(100, [&] { timer_fired = true; });
        QTRY_VERIFY_WITH_TIMEOUT(timer_fired, 1000);  // the GUI thread's queue keeps running
        // Still listing after the timer has fired: events were handled during the listing and not
        // just after it.
        QVERIFY(app.subvolumes_listing());
        // The root changes while the answer for sda2 is on its way. From here on that answer
        // belongs to no chosen root.
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
        fixture.wait_for_subvolumes();
        QVERIFY(app.btrfs_frame->isHidden());
        // Completely empty, without even the default entry, because the only listing that ran was
        // the one dropped.
        QCOMPARE(entries(app.btrfs_subvolume_combo), QStringList());  // the late answer dropped
        QVERIFY(app.btrfs_refresh_button->isEnabled());
        // The whole record is compared: the ext4 root must not start a listing of its own.
        QCOMPARE(QString::fromStdString(fixture.btrfs_calls()), QStringLiteral("subvolume list /dev/sda2\n"));
    }

    void first_listing_without_subvolumes_keeps_empty_choice() {
        WindowFixture fixture(machine_json());
        // No listing was set, so the fixture's own answer is used, and it holds no subvolumes.
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]");
        fixture.wait_for_subvolumes();
        QCOMPARE(entries(app.btrfs_subvolume_combo), QStringList{"(默认 - 不指定)"});
        // The default entry is in the list but not selected, as after a refresh that finds
        // nothing.
        QCOMPARE(app.btrfs_subvolume_combo->currentText(), QString());
    }

    void uefi_check_box_lines_data() {
        QTest::addColumn<int>("clicks");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("mode");
        QTest::newRow("on") << 1 << QStringList{"UEFI 模式: 启用", "提示: UEFI 模式建议指定 EFI 系统分区"} << true;
        // The hint about the ESP belongs to switching on; switching off adds one line and no hint.
        QTest::newRow("on, off") << 2
                                 << QStringList{"UEFI 模式: 启用", "提示: UEFI 模式建议指定 EFI 系统分区", "UEFI 模式: 禁用"}
                                 << false;
    }
    void uefi_check_box_lines() {
        QFETCH(int, clicks);
        QFETCH(QStringList, lines);
        QFETCH(bool, mode);
        WindowFixture fixture(machine_json());
        GrubRepairApp& app = fixture.build();
        WindowFixture::drain_events();
        int before = static_cast<int>(fixture.log_lines().size());
        // click() toggles the box and emits its signals like a user's click, so each turn runs the
        // handler.
        for (int i = 0; i < clicks; ++i) app.uefi_check->click();
        WindowFixture::drain_events();
        QCOMPARE(fixture.log_messages().mid(before), lines);
        // The window keeps the mode in a field of its own, which has to follow the box in both
        // directions.
        QCOMPARE(app.is_uefi_mode, mode);
    }

    // A rescan empties the four lists' choices and leaves the Btrfs row
    // alone; a failed one keeps the old entries and maps.
    void rescan_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("good rescan") << false;
        QTest::newRow("failed rescan") << true;
    }
    void rescan() {
        QFETCH(bool, fails);
        WindowFixture fixture(machine_json());
        fixture.set_btrfs_listing(TWO_SUBVOLUMES);
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]");
        fixture.wait_for_subvolumes();
        // Position 1 is the first entry after the blank one in both lists, so there is a choice
        // for the rescan to clear.
        app.boot_partition_combo->setCurrentIndex(1);
        app.efi_partition_combo->setCurrentIndex(1);
        // A copy, so the comparison after the rescan is not made against the map itself.
        auto maps_before = app.all_partitions_data;
        // Set only after the window was built, so the first scan is good and the rescan alone
        // fails. The error text given here comes back in the dialog and in the log.
        if (fails) fixture.set_lsblk("", 2, "lsblk: gone");
        WindowFixture::drain_events();
        int before = static_cast<int>(fixture.log_lines().size());
        app.rescan_button->click();
        WindowFixture::drain_events();
        // The choices are cleared in both cases. After a failed scan nothing shows that the chosen
        // devices still exist, so the user has to choose again.
        for (auto* combo : {app.root_partition_combo, app.boot_partition_combo, app.efi_partition_combo,
                            app.target_disk_combo})
            QCOMPARE(combo->currentText(), QString());
        // Holds for both rows: a good scan of the same machine fills the list anew without
        // doubling the entries, and a failed one leaves it as it was.
        QCOMPARE(entries(app.root_partition_combo), ROOT_ENTRIES);
        QVERIFY(app.all_partitions_data == maps_before);
        QVERIFY(!app.btrfs_frame->isHidden());
        // The subvolume row is left as it was although the root has been cleared.
        QCOMPARE(app.btrfs_subvolume_combo->currentText(), QStringLiteral("(默认 - 不指定)"));
        QVERIFY(app.rescan_button->isEnabled());
        QStringList added = fixture.log_messages().mid(before);
        // The first line comes before the scan's result is known, so it is the same in both cases.
        QCOMPARE(added.first(), QStringLiteral("正在扫描分区..."));
        if (!fails) {
            QVERIFY(fixture.dialogs.shown.empty());
            QCOMPARE(added.last(), QStringLiteral("扫描完成: 发现 3 个磁盘, 11 个分区"));
            // The backend's scan lines reach the view after start-up.
            QVERIFY(added.contains("扫描系统分区"));
            return;
        }
        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        // The record keeps the state of the window's buttons from the moment the dialog was shown,
        // which could not be read after it has closed.
        const ShownDialog& dialog = fixture.dialogs.shown[0];
        QCOMPARE(dialog.text, std::string("无法扫描分区: lsblk: gone\n请确保您有sudo权限并已安装lsblk。"));
        QVERIFY(!dialog.rescan_enabled);  // enabled again only once the dialog is closed
        QVERIFY(!dialog.start_enabled);   // the scan cleared the root: nothing to start
        QCOMPARE(added.last(), QStringLiteral("分区扫描失败: lsblk: gone"));
    }
};

// Runs each slot with the rows of its matching _data function. The .moc include after it is needed
// because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TargetSelectionTest)
#include "target_selection_test.moc"
