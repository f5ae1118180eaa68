// An empty root list explained beside it, with the way out (unlock the
// container, activate the volume groups), and the start button disabled
// with the reason beside it.
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>

#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

std::string disk(const std::string& name, std::vector<std::string> parts) {
    return lsblk_device(name, "disk", "", "100G", "", std::move(parts));
}
// The small parts below have fixed device names: sda1, sda2, sda3 and sdb1. The expected sentences
// and button texts quote them, so a renamed device must be changed there too.
std::string esp() { return lsblk_device("sda1", "part", "vfat", "512M", R"("label": "EFI")"); }
std::string live_stick() {
    // The mount point is what sets this stick apart: its partition is reported as the live
    // system's own disk and skipped, not offered as a root.
    return disk("sdb", {lsblk_device("sdb1", "part", "iso9660", "4G", R"("mountpoint": "/cdrom")")});
}
// No child device below the container, which is how a locked one looks; an opened one would list
// its mapping as a child.
std::string locked() { return lsblk_device("sda2", "part", "crypto_LUKS", "60G"); }
// The same idea for LVM: a physical volume without logical volumes below it counts as not
// activated.
std::string pv() { return lsblk_device("sda3", "part", "LVM2_member", "30G"); }

}  // namespace

class RootListStateTest : public QObject {
    Q_OBJECT
private slots:
    void empty_list_says_why_data() {
        QTest::addColumn<QString>("lsblk");
        // One string for each line of the explanation. An empty list means the explanation must
        // not be shown at all.
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<bool>("unlock_shown");
        QTest::addColumn<bool>("activate_shown");
        QTest::newRow("a system: nothing to explain")
            << QString::fromStdString(lsblk_document({disk("sda", {esp(), lsblk_device("sda2", "part", "ext4", "60G")})}))
            << QStringList{} << false << false;
        // The NTFS partition gets no line of its own; only the skipped stick is named below the
        // headline. Neither button can help here, so both stay hidden.
        QTest::newRow("only the live stick and a Windows disk")
            << QString::fromStdString(lsblk_document(
                   {disk("sda", {esp(), lsblk_device("sda2", "part", "ntfs", "60G")}), live_stick()}))
            << QStringList{"没有找到可修复的 Linux 根分区。", "• Live 系统自己的磁盘已跳过（/dev/sdb1）。"} << false
            << false;
        QTest::newRow("a locked container")
            << QString::fromStdString(lsblk_document({disk("sda", {esp(), locked()})}))
            << QStringList{"没有找到可修复的 Linux 根分区。",
                           "• 加密的 LUKS 容器未解锁（/dev/sda2）：解锁后才能看到其中的系统。"}
            << true << false;
        QTest::newRow("an inactive volume group")
            << QString::fromStdString(lsblk_document({disk("sda", {esp(), pv()})}))
            << QStringList{"没有找到可修复的 Linux 根分区。",
                           "• LVM 卷组未激活（/dev/sda3）：激活后才能看到其中的逻辑卷。"}
            << false << true;
        // The counterpart of the row above: the same physical volume, now with a logical volume
        // below it. That volume can be chosen as root, so the hint and the button must both be
        // gone.
        QTest::newRow("an active volume group holding a root: nothing to explain")
            << QString::fromStdString(lsblk_document({disk(
                   "sda", {esp(), lsblk_device("sda3", "part", "LVM2_member", "30G", "",
                                               {lsblk_device("vg0-root", "lvm", "ext4", "20G")})})}))
            << QStringList{} << false << false;
        // An empty device list must be handled like any other scan result. With nothing to unlock,
        // activate or skip, the general line about missing Linux file systems is used.
        QTest::newRow("no disk at all")
            << QString::fromStdString(lsblk_document({}))
            << QStringList{"没有找到可修复的 Linux 根分区。",
                           "• 磁盘上没有 ext4、Btrfs、XFS 等 Linux 文件系统。请确认硬盘已连接，然后重新扫描。"}
            << false << false;
    }
    void empty_list_says_why() {
        QFETCH(QString, lsblk);
        QFETCH(QStringList, said);
        QFETCH(bool, unlock_shown);
        QFETCH(bool, activate_shown);
        WindowFixture fixture(lsblk.toStdString());
        GrubRepairApp& app = fixture.build();
        // isVisible() is false for every child of a window that is not shown, so without this the
        // rows that expect a button would fail.
        fixture.window().show();
        WindowFixture::drain_events();
        // Joining an empty list gives an empty string, so the rows without an explanation also
        // check that no text is left in the label.
        QCOMPARE(app.root_empty_label->text(), said.join('\n'));
        QCOMPARE(app.root_empty_frame->isVisible(), !said.isEmpty());
        QCOMPARE(app.unlock_hint_button->isVisible(), unlock_shown);
        QCOMPARE(app.activate_lvm_button->isVisible(), activate_shown);
        // Nothing chosen yet: the start button cannot start and says why.
        QVERIFY(!app.start_button->isEnabled());
        // Two different reasons: with roots on offer the user only has to choose one, while an
        // empty list points to the explanation above.
        QCOMPARE(app.start_reason_label->text(), said.isEmpty() ? QStringLiteral("无法开始：请先选择根分区")
                                                                : QStringLiteral("无法开始：没有可修复的系统（见上方说明）"));
        QVERIFY(app.start_reason_label->isVisible());
    }

    // The unlock button opens the container as choosing it in the list does.
    void unlock_button_asks_for_the_passphrase() {
        WindowFixture fixture(lsblk_document({disk("sda", {esp(), locked()})}));
        GrubRepairApp& app = fixture.build();
        fixture.window().show();
        // The button names the container it will open, so the text depends on the scan result and
        // is not fixed.
        QCOMPARE(app.unlock_hint_button->text(), QStringLiteral("🔓 解锁 /dev/sda2…(&K)"));
        app.unlock_hint_button->click();
        // Exactly one question: a click must not ask twice.
        QTRY_COMPARE(fixture.dialogs.passphrase_questions.size(), size_t(1));
    }

    // The activate button runs the activation and rescans: the volume that
    // appears is offered and the explanation goes.
    void activate_button_activates_and_rescans() {
        WindowFixture fixture(lsblk_document({disk("sda", {esp(), pv()})}));
        std::atomic<int> activations{0};
        // The first activation fails and the second succeeds. The callback reads this through a
        // reference, so the test can switch it between the two clicks.
        bool fails = true;
        WindowFixture* f = &fixture;
        fixture.calls.activate_volume_groups = [&activations, &fails, f] {
            ++activations;
            if (fails) return OpResult{false, "Volume group \"vg0\" not found"};
            // The new device tree has to be in place before success is returned, because the
            // rescan that follows reads it. With the old tree the list would stay empty and the
            // explanation would remain.
            f->set_lsblk(lsblk_document({disk(
                "sda", {esp(), lsblk_device("sda3", "part", "LVM2_member", "30G", "",
                                            {lsblk_device("vg0-root", "lvm", "ext4", "20G")})})}));
            return OpResult{true, ""};
        };
        GrubRepairApp& app = fixture.build();
        fixture.window().show();
        app.activate_lvm_button->click();
        WindowFixture::drain_events();
        // Counted so that a click that runs the activation twice, or not at all, is noticed.
        QCOMPARE(activations.load(), 1);
        // A failure must reach the log with the command's own message, and the explanation stays
        // so the user can try again.
        QVERIFY(fixture.log_messages().contains("激活 LVM 卷组失败: Volume group \"vg0\" not found"));
        QVERIFY(app.root_empty_frame->isVisible());

        fails = false;
        app.activate_lvm_button->click();
        WindowFixture::drain_events();
        QCOMPARE(activations.load(), 2);
        // Only the start is matched, since type, size and flags follow the path in the entry.
        QVERIFY(app.root_partition_combo->findText("/dev/mapper/vg0-root", Qt::MatchStartsWith) >= 0);
        QVERIFY(!app.root_empty_frame->isVisible());
        // The volume is offered but not chosen for the user, so the start button's reason changes
        // from "no system" to "choose a root".
        QCOMPARE(app.start_reason_label->text(), QStringLiteral("无法开始：请先选择根分区"));
    }
};

// The widgets need the QApplication this creates; the .moc include below it supplies the
// meta-object code for the class above.
QTEST_MAIN(RootListStateTest)
#include "root_list_state_test.moc"
