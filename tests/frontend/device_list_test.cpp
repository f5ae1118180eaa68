// A device entry too long for its box keeps its start (the device) and its
// end (the container it came from); the whole entry is the tooltip.
#include <QApplication>
#include <QTest>

#include "device_list.h"

using namespace grub_repair;

// Qt Test calls long_entries_keep_both_ends once per row of its _data method, selecting the entry
// in a shown DeviceList of fixed width and checking its text and tooltip. An empty list is checked
// separately, without being shown.
class DeviceListTest : public QObject {
    Q_OBJECT
private slots:
    void long_entries_keep_both_ends_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("cut");
        const QString lvm = "/dev/mapper/vg0-root (ext4 - 40.0 GiB) [LVM] ← /dev/nvme0n1p3";
        QTest::newRow("a volume in a container, narrow box") << lvm << 260 << true;
        QTest::newRow("the same in a wide box") << lvm << 900 << false;
        QTest::newRow("a plain partition") << QString("/dev/sda2 (ext4 - 60.0 GiB)") << 260 << false;
    }
    void long_entries_keep_both_ends() {
        QFETCH(QString, entry);
        QFETCH(int, width);
        QFETCH(bool, cut);
        DeviceList list;
        // The entry sits at index 1, so the tooltip has to follow the selection made below.
        list.addItems({"/dev/sda1 (vfat - 512.0 MiB)", entry});
        list.setFixedWidth(width);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.setCurrentIndex(1);
        QCOMPARE(list.toolTip(), entry);
        const QString shown = list.shown_text();
        if (!cut) {
            QCOMPARE(shown, entry);
            return;
        }
        // U+2026 is the ellipsis; with the two checks below, it places the cut between
        // "/dev/mapper/vg0" and "/dev/nvme0n1p3".
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.startsWith("/dev/mapper/vg0"), qPrintable(shown));
        QVERIFY2(shown.endsWith("/dev/nvme0n1p3"), qPrintable(shown));
        QVERIFY(list.fontMetrics().horizontalAdvance(shown) <= width);
    }
    void empty_list_shows_nothing() {
        DeviceList list;
        list.setFixedWidth(200);
        // A null and an empty QString compare equal, so either passes.
        QCOMPARE(list.shown_text(), QString());
        QCOMPARE(list.toolTip(), QString());
    }
};

// Creates the QApplication that widgets need; the moc include follows because the Q_OBJECT class
// is defined in a .cpp.
QTEST_MAIN(DeviceListTest)
#include "device_list_test.moc"
