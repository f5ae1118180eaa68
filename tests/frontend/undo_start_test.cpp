// The undo button and the backup check box through the window, with the
// undo run replaced: the devices chosen in the window reach the run, its
// question is shown and answered on the GUI thread, the buttons stay off
// while it runs; without a root nothing starts.
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

// Puts the only ESP on a second disk, nvme0n1, away from the ext4 partitions on sda, so a run that
// took its disk from the ESP instead of the root would be noticed. The label is handed over as
// ready-made JSON.
std::string machine_json() {
    std::string sda = lsblk_device("sda", "disk", "", "100G", "",
                                   {lsblk_device("sda1", "part", "ext4", "10G"), lsblk_device("sda2", "part", "ext4", "1G")});
    std::string nvme = lsblk_device("nvme0n1", "disk", "", "500G", "",
                                    {lsblk_device("nvme0n1p1", "part", "vfat", "512M", R"("label": "EFI")")});
    return lsblk_document({sda, nvme});
}

// The undo run as the test says: records its inputs, asks its question and
// keeps the answer.
struct FakeUndo {
    // Guards inputs and answer, which the run writes and the test reads; calls is atomic so it can
    // be read without the lock.
    std::mutex mutex;
    std::optional<UndoInputs> inputs;
    std::optional<bool> answer;
    std::atomic<int> calls{0};

    std::function<UndoOutcome(const UndoInputs&, RepairReporter&)> call() {
        return [this](const UndoInputs& in, RepairReporter& reporter) {
            ++calls;
            reporter.post_line("撤销上次修复", LogLevel::STEP);
            bool yes = reporter.ask_yes_no("确认撤销", "将把目标系统恢复到修复之前的状态，共 1 项:\n  恢复 /boot/grub/grub.cfg\n是否继续？");
            // Taken only after the question is answered, so the lock is not held while the run
            // waits for the GUI thread.
            std::lock_guard lock(mutex);
            inputs = in;
            answer = yes;
            return yes ? UndoOutcome::Undone : UndoOutcome::Declined;
        };
    }
};

}  // namespace

class UndoStartTest : public QObject {
    Q_OBJECT
private slots:
    void undo_gets_the_chosen_devices_and_asks_first_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("answered yes") << true;
        QTest::newRow("answered no") << false;
    }
    void undo_gets_the_chosen_devices_and_asks_first() {
        QFETCH(bool, answer);
        WindowFixture fixture(machine_json());
        FakeUndo undo;
        fixture.calls.undo = undo.call();
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
        choose(app.efi_partition_combo, "/dev/nvme0n1p1 (vfat - 512.0 MiB)");
        app.uefi_check->setChecked(false);  // the ESP goes to the undo in either mode
        // An empty list would also mean no, so in the second row it is the count of questions
        // below that proves the question was asked.
        fixture.dialogs.answers = {answer};
        fixture.dialogs.observe = [&app](ShownDialog& d) {
            d.start_enabled = app.start_button->isEnabled();
            d.rescan_enabled = app.rescan_button->isEnabled();
        };
        WindowFixture::drain_events();

        app.undo_button->click();
        // No event has been processed since the click, so the buttons have to go off within the
        // click itself and not through queued work.
        QVERIFY(!app.undo_button->isEnabled());
        QVERIFY(!app.start_button->isEnabled());
        // The wait keeps the event loop turning, which the run needs to get its question answered
        // on this thread.
        QTRY_VERIFY_WITH_TIMEOUT(!app.repair_running(), 10'000);
        WindowFixture::drain_events();

        QCOMPARE(undo.calls.load(), 1);
        std::lock_guard lock(undo.mutex);
        QVERIFY(undo.inputs.has_value());
        QCOMPARE(undo.inputs->root.value_or(""), std::string("/dev/sda1"));
        QCOMPARE(undo.inputs->esp.value_or(""), std::string("/dev/nvme0n1p1"));
        // The test picks no disk: it follows from the root, /dev/sda1 giving /dev/sda, although
        // the ESP lies on nvme0n1.
        QCOMPARE(undo.inputs->disk.value_or(""), std::string("/dev/sda"));
        QVERIFY(!undo.inputs->boot.has_value());
        // An answer that was not stored is replaced by the opposite of the expected one, so it
        // fails in both rows: where false is expected, a missing answer compares as true.
        QCOMPARE(undo.answer.value_or(!answer), answer);
        QCOMPARE(fixture.dialogs.questions.size(), size_t(1));
        QCOMPARE(fixture.dialogs.questions[0].title, std::string("确认撤销"));
        QVERIFY(!fixture.dialogs.questions[0].start_enabled);
        const QStringList lines = fixture.log_lines();
        QVERIFY2(std::any_of(lines.begin(), lines.end(), [](const QString& l) { return l.endsWith("撤销上次修复"); }),
                 qPrintable(lines.join('\n')));
        QVERIFY(app.undo_button->isEnabled());
        QVERIFY(app.start_button->isEnabled());
        QVERIFY(app.rescan_button->isEnabled());
    }

    void no_root_no_undo() {
        WindowFixture fixture(machine_json());
        FakeUndo undo;
        fixture.calls.undo = undo.call();
        GrubRepairApp& app = fixture.build();
        // findText gives -1 if the list has no blank item, and index -1 clears the selection, so
        // either way no root is chosen.
        app.root_partition_combo->setCurrentIndex(app.root_partition_combo->findText(""));
        WindowFixture::drain_events();
        app.undo_button->click();
        WindowFixture::drain_events();
        QCOMPARE(undo.calls.load(), 0);
        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        QCOMPARE(fixture.dialogs.shown[0].text, std::string("请选择目标系统的根分区！"));
        QVERIFY(app.undo_button->isEnabled());
    }

    // Looks at the collected choices and starts no run; the box is on by default, and both of its
    // states have to come through.
    void backup_check_box_reaches_the_run() {
        WindowFixture fixture(machine_json());
        GrubRepairApp& app = fixture.build();
        QVERIFY(app.backup_check->isChecked());
        QVERIFY(app.collect_choices().inputs.backup);
        app.backup_check->setChecked(false);
        QVERIFY(!app.collect_choices().inputs.backup);
    }
};

QTEST_MAIN(UndoStartTest)
#include "undo_start_test.moc"
