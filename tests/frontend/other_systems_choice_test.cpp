// The box "在启动菜单中保留其他系统": it follows the look for other systems
// after a scan and the chosen root (the root's own system is none of them),
// turning it off is the command line's --no-other-systems, and the summary
// before writing says what the box says.
#include <QCheckBox>
#include <QComboBox>
#include <QTest>
#include <QThread>
#include <atomic>

#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

// A disk whose partitions match the devices named by the three systems below. The tests choose
// sda4 by its combo text, "/dev/sda4 (ext4 - 276.0 GiB)", so changing its size or file system here
// means changing those strings too.
std::string windows_beside_debian() {
    return lsblk_document({lsblk_device(
        "sda", "disk", "", "476.9G", "",
        {lsblk_device("sda1", "part", "vfat", "260M", R"("parttype": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b")"),
         lsblk_device("sda3", "part", "ntfs", "200G", R"("label": "Windows")"),
         lsblk_device("sda4", "part", "ext4", "276G")})});
}

// This entry and the next share a name but differ in place and device: the box has to merge them
// into one "Windows", while the summary has to list both places.
const OtherSystem WINDOWS_ESP{OtherSystem::Kind::Windows, "Windows", "ESP /dev/sda1 的 EFI/Microsoft", "/dev/sda1"};
const OtherSystem WINDOWS_NTFS{OtherSystem::Kind::Windows, "Windows", "NTFS 分区 /dev/sda3", "/dev/sda3"};
// The name ends in "(bookworm)", which the box's label is expected to drop. The device is the
// partition the tests choose as the root, which is what takes this entry out of the offer.
const OtherSystem DEBIAN{OtherSystem::Kind::Linux, "Debian GNU/Linux 12 (bookworm)", "/dev/sda4", "/dev/sda4"};

OtherSystems found(std::vector<OtherSystem> systems) {
    OtherSystems o;
    o.systems = std::move(systems);
    return o;
}

// The part of the label that stays the same. The expected texts add a suffix in full-width
// parentheses: the names found, the reason for being off, or the note that the look is still
// running.
const QString BASE = QStringLiteral("在启动菜单中保留其他系统");

}  // namespace

// Lets addColumn and QFETCH carry the vector in a QVariant. The macro has to stand at global scope
// and before the first use of the type in a test table.
Q_DECLARE_METATYPE(std::vector<OtherSystem>)

class OtherSystemsChoiceTest : public QObject {
    Q_OBJECT
private slots:
    void follows_the_look_and_the_root_data() {
        QTest::addColumn<std::vector<OtherSystem>>("look");
        QTest::addColumn<QString>("root");  // "" for none chosen
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing found: off, with the reason")
            << std::vector<OtherSystem>{} << "" << false << BASE + "（未发现其他系统）";
        // Three finds become two names: the second "Windows" is a duplicate, and Debian appears in
        // its short form.
        QTest::newRow("Windows twice and Debian: on, each named once, the short name")
            << std::vector<OtherSystem>{WINDOWS_ESP, WINDOWS_NTFS, DEBIAN} << "" << true
            << BASE + "（Windows、Debian GNU/Linux 12）";
        QTest::newRow("Debian chosen as the root: Windows alone beside it")
            << std::vector<OtherSystem>{WINDOWS_ESP, WINDOWS_NTFS, DEBIAN} << "/dev/sda4 (ext4 - 276.0 GiB)" << true
            << BASE + "（Windows）";
        // Once the root's own system is taken out nothing is left, so the label and state are the
        // same as when the look found nothing.
        QTest::newRow("only the root's own system: nothing to keep")
            << std::vector<OtherSystem>{DEBIAN} << "/dev/sda4 (ext4 - 276.0 GiB)" << false << BASE + "（未发现其他系统）";
    }
    void follows_the_look_and_the_root() {
        QFETCH(std::vector<OtherSystem>, look);
        QFETCH(QString, root);
        QFETCH(bool, enabled);
        QFETCH(QString, text);
        WindowFixture fixture(windows_beside_debian());
        // The lambda holds its own copy of the row's systems, so its answer does not depend on
        // this function's locals.
        fixture.calls.other_systems = [look](const std::vector<std::string>&) { return found(look); };
        GrubRepairApp& app = fixture.build();
        // The look has to be answered before a root is chosen, so the label checked below comes
        // from both the finds and the root.
        fixture.wait_for_other_systems();
        if (!root.isEmpty()) choose(app.root_partition_combo, root);
        WindowFixture::drain_events();
        QCheckBox* box = app.other_systems_check;
        QCOMPARE(box->text(), text);
        QCOMPARE(box->isEnabled(), enabled);
        QCOMPARE(box->isChecked(), enabled);  // found: on, as a user beside Windows expects
        // A box that offers nothing leaves what the run finds in the menu.
        QVERIFY(app.collect_choices().inputs.keep_other_systems);
        // click() does nothing on a disabled box, so only the rows with something to keep can test
        // turning it off.
        if (enabled) {
            box->click();
            QVERIFY(!app.collect_choices().inputs.keep_other_systems);
        }
    }

    // While the look runs, the box waits and says so; its answer turns it on.
    void waits_for_the_look() {
        WindowFixture fixture(windows_beside_debian());
        // The flag is shared with the thread the look runs on. The lambda keeps its own reference,
        // so the flag stays valid for a look still running when a failed check leaves this
        // function early.
        auto release = std::make_shared<std::atomic<bool>>(false);
        fixture.calls.other_systems = [release](const std::vector<std::string>&) {
            // Waits at most 200 × 50 ms = 10 s, so a test that fails before setting the flag does
            // not hang.
            for (int i = 0; i < 200 && !*release; ++i) QThread::msleep(50);
            return found({WINDOWS_NTFS});
        };
        GrubRepairApp& app = fixture.build();
        WindowFixture::drain_events();
        // Reliable without timing luck, because the look cannot answer before the flag is set
        // below or its 10 s run out.
        QVERIFY(app.scan().looking_for_others());
        QCOMPARE(app.other_systems_check->text(), BASE + "（正在查找其他系统…）");
        QVERIFY(!app.other_systems_check->isEnabled());
        *release = true;
        fixture.wait_for_other_systems();
        QCOMPARE(app.other_systems_check->text(), BASE + "（Windows）");
        QVERIFY(app.other_systems_check->isEnabled() && app.other_systems_check->isChecked());
        // The user's "off" stays while the root changes.
        app.other_systems_check->click();
        // The find is on sda3, so choosing sda4 still leaves Windows to keep. The box staying
        // unchecked therefore comes from the click and not from an empty offer.
        choose(app.root_partition_combo, "/dev/sda4 (ext4 - 276.0 GiB)");
        WindowFixture::drain_events();
        QVERIFY(!app.other_systems_check->isChecked());
    }

    // The summary before writing says what the box says.
    void summary_follows_the_box_data() {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QString>("line");
        // Text from the other row's case: its presence would mean that the summary speaks for both
        // settings at once.
        QTest::addColumn<QString>("absent");
        QTest::newRow("on: kept in the menu") << true << "• /etc/default/grub → 设置 GRUB_DISABLE_OS_PROBER=false"
                                              << "已选择不保留其他系统";
        QTest::newRow("off: as --no-other-systems") << false << "• 已选择不保留其他系统：修复后的 GRUB 菜单中没有它们"
                                                    << "GRUB_DISABLE_OS_PROBER";
    }
    void summary_follows_the_box() {
        QFETCH(bool, keep);
        QFETCH(QString, line);
        QFETCH(QString, absent);
        WindowFixture fixture(windows_beside_debian());
        fixture.calls.other_systems = [](const std::vector<std::string>&) {
            return found({WINDOWS_ESP, WINDOWS_NTFS, DEBIAN});
        };
        std::vector<bool> asked_keep;
        RepairCalls repair;
        // This is the look made for the summary, separate from the window's look above. It
        // receives the run's inputs, and recording their flag shows that the box's state reached
        // it.
        repair.other_systems = [&asked_keep](const RepairInputs& inputs) {
            asked_keep.push_back(inputs.keep_other_systems);
            // Debian is left out of this answer, though the window's look reports it, since sda4
            // is the chosen root here.
            return found({WINDOWS_ESP, WINDOWS_NTFS});
        };
        fixture.calls.repair = repair;
        fixture.dialogs.confirm_answer = false;  // nothing runs
        GrubRepairApp& app = fixture.build();
        fixture.wait_for_other_systems();
        choose(app.root_partition_combo, "/dev/sda4 (ext4 - 276.0 GiB)");
        choose(app.target_disk_combo, "/dev/sda (476.9 GiB)");
        app.uefi_check->setChecked(false);
        if (!keep) app.other_systems_check->click();
        app.start_repair_thread();
        WindowFixture::drain_events();
        // Exactly one question is expected, and having it also makes the access to
        // confirmations[0] below valid.
        QCOMPARE(fixture.dialogs.confirmations.size(), size_t(1));
        const QString summary = QString::fromStdString(fixture.dialogs.confirmations[0].text);
        // Both finds named "Windows" share one bullet, with their places joined inside the
        // parentheses.
        QVERIFY2(summary.contains("发现其他系统：\n  • Windows（ESP /dev/sda1 的 EFI/Microsoft、NTFS 分区 /dev/sda3）\n"),
                 qPrintable(summary));
        QVERIFY2(summary.contains(line), qPrintable(summary));
        QVERIFY2(!summary.contains(absent), qPrintable(summary));
        // A vector of one element: the summary looked once, with the same setting as the box.
        QCOMPARE(asked_keep, std::vector<bool>{keep});
    }
};

QTEST_MAIN(OtherSystemsChoiceTest)
#include "other_systems_choice_test.moc"
