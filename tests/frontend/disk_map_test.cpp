// The disk map: its blocks, colours and marks for a table of scans (a GPT
// disk with ESP, root and home; LVM inside LUKS; NVMe; forty partitions),
// the choices it shows as the lists change, and choosing by click or key.
#include <QComboBox>
#include <QImage>
#include <QTest>

#include "disk_map.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

const std::string ESP_TYPE = R"("parttype": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b")";

std::string gpt_esp_root_home() {
    return lsblk_document({lsblk_device(
        "sda", "disk", "", "476.9G", R"("model": "Samsung SSD")",
        {lsblk_device("sda1", "part", "vfat", "512M", ESP_TYPE + R"(, "partlabel": "EFI System Partition")"),
         lsblk_device("sda2", "part", "ext4", "60G", R"("label": "root")"),
         lsblk_device("sda3", "part", "ext4", "416.4G", R"("label": "home")")})});
}

std::string lvm_in_luks() {
    std::string lvs = lsblk_device(
        "luks-5f2c", "crypt", "LVM2_member", "98.5G", "",
        {lsblk_device("vg0-root", "lvm", "ext4", "30G"), lsblk_device("vg0-swap", "lvm", "swap", "4G"),
         lsblk_device("vg0-home", "lvm", "xfs", "64.5G")});
    return lsblk_document({lsblk_device(
        "vda", "disk", "", "100G", "",
        {lsblk_device("vda1", "part", "vfat", "512M", ESP_TYPE), lsblk_device("vda2", "part", "ext4", "1G"),
         lsblk_device("vda3", "part", "crypto_LUKS", "98.5G", "", {lvs})})});
}

std::string nvme_and_sata() {
    return lsblk_document(
        {lsblk_device("nvme0n1", "disk", "", "931.5G", "",
                      {lsblk_device("nvme0n1p1", "part", "vfat", "100M", R"("label": "EFI")"),
                       lsblk_device("nvme0n1p2", "part", "btrfs", "931.4G")}),
         lsblk_device("sdb", "disk", "", "1.8T", "", {lsblk_device("sdb1", "part", "xfs", "1.8T")})});
}

std::string forty_partitions() {
    std::vector<std::string> parts;
    for (int i = 1; i <= 40; ++i) {
        const std::string size = i == 40 ? "1.5T" : std::to_string(i) + "G";
        parts.push_back(lsblk_device("sdc" + std::to_string(i), "part", i % 2 ? "ext4" : "swap", size));
    }
    return lsblk_document({lsblk_device("sdc", "disk", "", "2T", "", parts)});
}

// The drawn blocks as "name:kind" in order, mappings after a "|".
QStringList block_names(const DiskMap& map, int disk) {
    QStringList out;
    bool in_mappings = false;
    for (const auto& b : map.blocks()) {
        if (b.disk != disk) continue;
        if (b.mapping && !in_mappings) {
            out << "|";
            in_mappings = true;
        }
        out << QString::fromStdString(b.block.short_name) + ":" + block_kind_name(b.block.kind);
    }
    return out;
}

// Windows beside Debian, with Fedora on a second disk, as the look finds them.
std::string windows_debian_fedora() {
    return lsblk_document(
        {lsblk_device("sda", "disk", "", "476.9G", "",
                      {lsblk_device("sda1", "part", "vfat", "260M", ESP_TYPE),
                       lsblk_device("sda2", "part", "", "16M", R"("partlabel": "Microsoft reserved partition")"),
                       lsblk_device("sda3", "part", "ntfs", "200G", R"("label": "Windows")"),
                       lsblk_device("sda4", "part", "ext4", "276G")}),
         lsblk_device("sdb", "disk", "", "100G", "", {lsblk_device("sdb1", "part", "btrfs", "100G")})});
}

OtherSystems windows_debian_fedora_found() {
    OtherSystems found;
    found.systems = {{OtherSystem::Kind::Windows, "Windows", "ESP /dev/sda1 的 EFI/Microsoft", "/dev/sda1"},
                     {OtherSystem::Kind::Windows, "Windows", "NTFS 分区 /dev/sda3", "/dev/sda3"},
                     {OtherSystem::Kind::Linux, "Debian GNU/Linux 12 (bookworm)", "/dev/sda4", "/dev/sda4"},
                     {OtherSystem::Kind::Linux, "Fedora Linux 39 (Workstation Edition)", "/dev/sdb1 子卷 root", "/dev/sdb1"},
                     {OtherSystem::Kind::Linux, "fedora", "ESP /dev/sda1 的 EFI/fedora", "/dev/sda1"}};
    return found;
}

// Equal partitions, `count` of them, on one disk named `disk` with
// partitions named disk + separator + number.
std::string equal_partitions(const std::string& disk, const std::string& separator, int count) {
    std::vector<std::string> parts;
    for (int i = 1; i <= count; ++i)
        parts.push_back(lsblk_device(disk + separator + std::to_string(i), "part", "ext4", "10G"));
    return lsblk_document({lsblk_device(disk, "disk", "", std::to_string(10 * count) + "G", "", parts)});
}

const DiskMap::Block* block_named(const DiskMap& map, const std::string& device) {
    for (const auto& b : map.blocks())
        if (b.block.device == device) return &b;
    return nullptr;
}

void show(WindowFixture& fixture) {
    fixture.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&fixture.window()));
    WindowFixture::drain_events();
}

}  // namespace

class DiskMapTest : public QObject {
    Q_OBJECT
private slots:
    void blocks_for_each_scan_data() {
        QTest::addColumn<QString>("lsblk");
        QTest::addColumn<QStringList>("disks");
        QTest::addColumn<QStringList>("first_disk_blocks");
        QTest::newRow("GPT with ESP, root and home")
            << QString::fromStdString(gpt_esp_root_home()) << QStringList{"/dev/sda"}
            << QStringList{"sda1:FAT/ESP", "sda2:ext4", "sda3:ext4"};
        QTest::newRow("LVM in LUKS: the mapping and its volumes under the disk")
            << QString::fromStdString(lvm_in_luks()) << QStringList{"/dev/vda"}
            << QStringList{"vda1:FAT/ESP", "vda2:ext4", "vda3:LUKS", "|",       "luks-5f2c:LVM",
                           "vg0-root:ext4", "vg0-swap:swap", "vg0-home:XFS"};
        QTest::newRow("NVMe beside SATA") << QString::fromStdString(nvme_and_sata())
                                          << QStringList{"/dev/nvme0n1", "/dev/sdb"}
                                          << QStringList{"nvme0n1p1:FAT/ESP", "nvme0n1p2:Btrfs"};
    }
    // Blocks in scan order, each inside its bar, none overlapping the next,
    // the bigger partitions wider, the small ones still visible.
    void blocks_for_each_scan() {
        QFETCH(QString, lsblk);
        QFETCH(QStringList, disks);
        QFETCH(QStringList, first_disk_blocks);
        WindowFixture fixture(lsblk.toStdString());
        GrubRepairApp& app = fixture.build();
        show(fixture);
        const DiskMap& map = *app.disk_map;
        QStringList shown;
        for (const auto& d : map.disks()) shown << QString::fromStdString(d.device);
        QCOMPARE(shown, disks);
        QCOMPARE(block_names(map, 0), first_disk_blocks);
        for (size_t i = 0; i < map.blocks().size(); ++i) {
            const auto& b = map.blocks()[i];
            const auto& row = map.rows()[b.disk];
            const QRect bar = b.mapping ? row.mapping_bar : row.bar;
            QVERIFY2(bar.contains(b.rect), qPrintable(QString::fromStdString(b.block.device)));
            QVERIFY(b.rect.width() >= DiskMap::MIN_BLOCK_WIDTH);
            QCOMPARE(b.fill, DiskMap::colour_of(b.block.kind));
            if (i + 1 < map.blocks().size() && map.blocks()[i + 1].disk == b.disk &&
                map.blocks()[i + 1].mapping == b.mapping)
                QVERIFY(map.blocks()[i + 1].rect.left() > b.rect.right());
        }
        // Mapping bars sit below their disk's bar, indented.
        for (const auto& row : map.rows()) {
            if (row.mapping_bar.isEmpty()) continue;
            QVERIFY(row.mapping_bar.top() > row.bar.bottom());
            QVERIFY(row.mapping_bar.left() > row.bar.left());
        }
    }

    void shares_of_the_disk() {
        WindowFixture fixture(gpt_esp_root_home());
        GrubRepairApp& app = fixture.build();
        show(fixture);
        const DiskMap& map = *app.disk_map;
        const auto* esp = block_named(map, "/dev/sda1");
        const auto* root = block_named(map, "/dev/sda2");
        const auto* home = block_named(map, "/dev/sda3");
        QVERIFY(esp && root && home);
        QVERIFY(esp->block.is_esp);
        QCOMPARE(esp->rect.width(), DiskMap::MIN_BLOCK_WIDTH);  // 0.1 % of the disk, kept visible
        // Root and home share what the ESP's minimum leaves, in proportion.
        const double ratio = double(home->rect.width()) / root->rect.width();
        QVERIFY2(qAbs(ratio / (416.4 / 60.0) - 1) < 0.03, qPrintable(QString::number(ratio)));
        const QRect bar = map.rows()[0].bar;
        QVERIFY(home->rect.right() >= bar.right() - 6);  // the disk is full: no free space drawn
        // What is painted is what was laid out: the fill colour inside each block.
        const QImage image = app.disk_map->grab().toImage();
        for (const auto* b : {esp, root, home}) {
            const QPoint inside = b->rect.bottomRight() - QPoint(4, 4);
            QCOMPARE(image.pixelColor(inside), b->fill);
        }
        QVERIFY(app.disk_map->tooltip_of(1).startsWith("/dev/sda2\n文件系统: ext4\n大小: 60.0 GiB\n标签: root\n单击选为根分区"));
        QVERIFY(app.disk_map->tooltip_of(0).contains("EFI 系统分区，单击选为 ESP"));
    }

    void forty_partitions_all_visible_in_order() {
        WindowFixture fixture(forty_partitions());
        GrubRepairApp& app = fixture.build();
        show(fixture);
        const DiskMap& map = *app.disk_map;
        QCOMPARE(map.blocks().size(), size_t(40));
        const QRect bar = map.rows()[0].bar;
        int previous_right = bar.left();
        for (size_t i = 0; i < 40; ++i) {
            const auto& b = map.blocks()[i];
            QCOMPARE(b.block.short_name, "sdc" + std::to_string(i + 1));
            QVERIFY2(b.rect.width() >= 5, qPrintable(QString::number(b.rect.width())));
            QVERIFY(b.rect.left() > previous_right || i == 0);
            QVERIFY(bar.contains(b.rect));
            previous_right = b.rect.right();
        }
        // The 1.5 T partition takes most of the bar still.
        QVERIFY(map.blocks()[39].rect.width() > bar.width() / 3);
    }

    // Choosing in the lists outlines and tags the blocks; the disk that
    // gets GRUB is tagged in its header.
    void marks_follow_the_lists() {
        WindowFixture fixture(lvm_in_luks());
        GrubRepairApp& app = fixture.build();
        show(fixture);
        choose(app.root_partition_combo, "/dev/mapper/vg0-root (ext4 - 30.0 GiB) [LVM] ← /dev/vda3");
        choose(app.boot_partition_combo, "/dev/vda2 (ext4 - 1.0 GiB)");
        choose(app.efi_partition_combo, "/dev/vda1 (vfat - 512.0 MiB)");
        choose(app.target_disk_combo, "/dev/vda (100.0 GiB)");
        WindowFixture::drain_events();
        const DiskMap& map = *app.disk_map;
        QCOMPARE(block_named(map, "/dev/mapper/vg0-root")->tags, QStringList{"根"});
        QCOMPARE(block_named(map, "/dev/vda2")->tags, QStringList{"/boot"});
        QCOMPARE(block_named(map, "/dev/vda1")->tags, QStringList{"ESP"});
        QVERIFY(block_named(map, "/dev/vda3")->tags.isEmpty());
        QVERIFY(map.rows()[0].grub_target);
        // A rescan empties the lists' choices, and the marks go with them.
        app.scan_partitions_gui();
        WindowFixture::drain_events();
        for (const auto& b : app.disk_map->blocks()) QVERIFY(b.tags.isEmpty());
        QVERIFY(!app.disk_map->rows()[0].grub_target);
    }

    // A click on a partition chooses it as root (the disk follows, as when
    // chosen in the list); a click on an ESP chooses the ESP.
    void click_chooses() {
        WindowFixture fixture(nvme_and_sata());
        GrubRepairApp& app = fixture.build();
        show(fixture);
        const auto* root = block_named(*app.disk_map, "/dev/nvme0n1p2");
        QVERIFY(root);
        QTest::mouseClick(app.disk_map, Qt::LeftButton, {}, root->rect.center());
        WindowFixture::drain_events();
        QCOMPARE(app.root_partition_combo->currentText(), QStringLiteral("/dev/nvme0n1p2 (btrfs - 931.4 GiB) [Btrfs]"));
        QCOMPARE(app.target_disk_combo->currentText(), QStringLiteral("/dev/nvme0n1 (931.5 GiB)"));
        QVERIFY(fixture.log_messages().contains("已选择根分区: /dev/nvme0n1p2"));
        QVERIFY(fixture.log_messages().contains("自动选择目标磁盘: /dev/nvme0n1"));
        QCOMPARE(block_named(*app.disk_map, "/dev/nvme0n1p2")->tags, QStringList{"根"});
        QVERIFY(app.disk_map->rows()[0].grub_target);
        QVERIFY(!app.disk_map->rows()[1].grub_target);

        const auto* esp = block_named(*app.disk_map, "/dev/nvme0n1p1");
        QTest::mouseClick(app.disk_map, Qt::LeftButton, {}, esp->rect.center());
        WindowFixture::drain_events();
        QCOMPARE(app.efi_partition_combo->currentText(), QStringLiteral("/dev/nvme0n1p1 (vfat - 100.0 MiB)"));
        QCOMPARE(app.root_partition_combo->currentText(), QStringLiteral("/dev/nvme0n1p2 (btrfs - 931.4 GiB) [Btrfs]"));
        QCOMPARE(block_named(*app.disk_map, "/dev/nvme0n1p1")->tags, QStringList{"ESP"});

        // Between blocks (the disk's header) nothing is chosen.
        QTest::mouseClick(app.disk_map, Qt::LeftButton, {}, app.disk_map->rows()[1].header.center());
        WindowFixture::drain_events();
        QCOMPARE(app.root_partition_combo->currentText(), QStringLiteral("/dev/nvme0n1p2 (btrfs - 931.4 GiB) [Btrfs]"));
    }

    void keys_choose_too() {
        WindowFixture fixture(nvme_and_sata());
        GrubRepairApp& app = fixture.build();
        show(fixture);
        app.disk_map->setFocus();
        QTest::keyClick(app.disk_map, Qt::Key_Right);  // nvme0n1p1
        QTest::keyClick(app.disk_map, Qt::Key_Right);  // nvme0n1p2
        QTest::keyClick(app.disk_map, Qt::Key_Right);  // sdb1
        QCOMPARE(app.disk_map->current_block(), 2);
        QTest::keyClick(app.disk_map, Qt::Key_Return);
        WindowFixture::drain_events();
        QCOMPARE(app.root_partition_combo->currentText(), QStringLiteral("/dev/sdb1 (xfs - 1.8 TiB)"));
        QCOMPARE(app.target_disk_combo->currentText(), QStringLiteral("/dev/sdb (1.8 TiB)"));
    }

    // The partitions holding another system carry its name, from what the
    // look for other systems found: Windows on the ESP and its NTFS
    // partition, the Linux systems by their short names; the chosen root's
    // own system is not "another". The tooltip says where each was found.
    void other_systems_tagged() {
        WindowFixture fixture(windows_debian_fedora());
        std::vector<std::vector<std::string>> asked;
        fixture.calls.other_systems = [&asked](const std::vector<std::string>& disks) {
            asked.push_back(disks);
            return windows_debian_fedora_found();
        };
        GrubRepairApp& app = fixture.build();
        show(fixture);
        fixture.wait_for_other_systems();
        QCOMPARE(asked, (std::vector<std::vector<std::string>>{{"/dev/sda", "/dev/sdb"}}));
        const DiskMap& map = *app.disk_map;
        const struct {
            const char* device;
            const char* tag;
        } expected[] = {{"/dev/sda1", "Windows、fedora"}, {"/dev/sda2", ""}, {"/dev/sda3", "Windows"},
                        {"/dev/sda4", "Debian GNU/Linux 12"}, {"/dev/sdb1", "Fedora Linux 39"}};
        for (const auto& e : expected) {
            const auto* block = block_named(map, e.device);
            QVERIFY2(block, e.device);
            QCOMPARE(block->system_tag, QString::fromUtf8(e.tag));
            QVERIFY2(block->tags.isEmpty(), e.device);  // no outline: nothing is chosen
        }
        const int ntfs = int(block_named(map, "/dev/sda3") - map.blocks().data());
        QVERIFY(map.tooltip_of(ntfs).endsWith("\n其他系统: Windows（NTFS 分区 /dev/sda3）"));
        // Painted: the tag's colour stands in the NTFS block's top left corner.
        const QImage image = app.disk_map->grab().toImage();
        const QRect ntfs_rect = block_named(map, "/dev/sda3")->rect;
        QCOMPARE(image.pixelColor(ntfs_rect.topLeft() + QPoint(5, 10)), QColor(0x5e, 0x35, 0xb1));

        // Debian chosen as the root: it is the system repaired, no longer tagged.
        choose(app.root_partition_combo, "/dev/sda4 (ext4 - 276.0 GiB)");
        WindowFixture::drain_events();
        QVERIFY(block_named(*app.disk_map, "/dev/sda4")->system_tag.isEmpty());
        QCOMPARE(block_named(*app.disk_map, "/dev/sda4")->tags, QStringList{"根"});
        QCOMPARE(block_named(*app.disk_map, "/dev/sda3")->system_tag, QStringLiteral("Windows"));

        // A rescan looks again.
        app.scan_partitions_gui();
        fixture.wait_for_other_systems();
        QCOMPARE(asked.size(), size_t(2));
        QCOMPARE(block_named(*app.disk_map, "/dev/sda3")->system_tag, QStringLiteral("Windows"));
    }

    // A name too long for its block is cut in the middle: its end, the
    // partition number, stays readable, so neighbouring blocks differ.
    void long_names_keep_their_number_data() {
        QTest::addColumn<QString>("lsblk");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("end");
        QTest::newRow("NVMe, twelve partitions") << QString::fromStdString(equal_partitions("nvme0n1", "p", 12))
                                                 << "/dev/nvme0n1p12" << "12";
        QTest::newRow("SD card, ten partitions") << QString::fromStdString(equal_partitions("mmcblk0", "p", 10))
                                                 << "/dev/mmcblk0p9" << "9";
    }
    void long_names_keep_their_number() {
        QFETCH(QString, lsblk);
        QFETCH(QString, device);
        QFETCH(QString, end);
        WindowFixture fixture(lsblk.toStdString());
        GrubRepairApp& app = fixture.build();
        show(fixture);
        const DiskMap& map = *app.disk_map;
        const auto* block = block_named(map, device.toStdString());
        QVERIFY(block);
        const int index = int(block - map.blocks().data());
        const QString shown = map.name_text_of(index);
        const QString full = QString::fromStdString(block->block.short_name);
        QVERIFY2(!shown.isEmpty(), qPrintable(QString::number(block->rect.width())));
        QVERIFY2(shown != full, qPrintable(shown + " in " + QString::number(block->rect.width()) + " px"));
        QVERIFY2(shown.endsWith(end) && shown.contains(QChar(0x2026)), qPrintable(shown));
        // A block with room shows its whole name.
        const auto widest = std::max_element(map.blocks().begin(), map.blocks().end(),
                                             [](const auto& a, const auto& b) { return a.rect.width() < b.rect.width(); });
        if (widest->rect.width() > 200)
            QCOMPARE(map.name_text_of(int(widest - map.blocks().begin())),
                     QString::fromStdString(widest->block.short_name));
    }

    void widths_never_exceed_the_bar_data() {
        QTest::addColumn<QList<double>>("sizes");
        QTest::addColumn<double>("disk");
        QTest::addColumn<int>("bar");
        QTest::newRow("all tiny") << QList<double>{1, 1, 1} << 1000.0 << 300;
        QTest::newRow("one huge, many tiny") << QList<double>{990, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1} << 1000.0 << 300;
        QTest::newRow("more blocks than minimum widths fit") << QList<double>(60, 1.0) << 100.0 << 300;
        QTest::newRow("sizes unknown") << QList<double>{0, 0} << 0.0 << 300;
        QTest::newRow("volumes larger than their disk") << QList<double>{80, 80} << 100.0 << 300;
    }
    void widths_never_exceed_the_bar() {
        QFETCH(QList<double>, sizes);
        QFETCH(double, disk);
        QFETCH(int, bar);
        std::vector<double> bytes(sizes.begin(), sizes.end());
        const int gap = 2;
        std::vector<int> widths = block_widths(bytes, disk, bar, 28, gap);
        QCOMPARE(widths.size(), bytes.size());
        int total = gap * static_cast<int>(widths.size() - 1);
        for (int w : widths) {
            total += w;
            QVERIFY(w >= 1);
        }
        QVERIFY2(total <= bar, qPrintable(QString::number(total)));
        // None narrower than the minimum, or than half an equal share where
        // the minimum widths would fill more than half the bar.
        const int usable = bar - gap * static_cast<int>(widths.size() - 1);
        QVERIFY(*std::min_element(widths.begin(), widths.end()) >=
                std::max(1, std::min(28, usable / (2 * static_cast<int>(widths.size())))));
    }
};

QTEST_MAIN(DiskMapTest)
#include "disk_map_test.moc"
