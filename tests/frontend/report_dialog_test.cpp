// The window's report button: the dialog opens at once with a waiting
// line, the text arrives from the worker, "复制" puts it on the clipboard,
// saving writes it to a file; the button stays disabled while the report is
// being collected; no report while a repair runs. The findings stand at the
// top, problems first, and "按此修复" fills the window's choices from a
// finding's repair without starting anything.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <thread>

#include "temp_dir.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

// The first test spells this same literal again where it compares the view, the clipboard and the
// saved file, so a change here has to be made there as well.
const char* const TEXT = "GRUB 引导诊断报告\n== 发现的问题 ==\n  未发现问题。\n";

// Two disks: sda with ext4, Btrfs and a separate /boot; nvme0n1 with an
// ESP and ext4.
std::string machine_json() {
    // A raw JSON member that goes into the device description of nvme0n1p1 alone. The tests below
    // find that partition in the ESP list under its vfat name.
    const std::string esp_type = R"("parttype": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b")";
    // Names, file systems and sizes come back as list entries that the rows below spell out in
    // full: "10G" on sda1 is shown as "/dev/sda1 (ext4 - 10.0 GiB)". Changing a value here breaks
    // the rows that look it up by text.
    std::string sda = lsblk_device("sda", "disk", "", "100G", "",
                                   {lsblk_device("sda1", "part", "ext4", "10G"), lsblk_device("sda2", "part", "btrfs", "20G"),
                                    lsblk_device("sda3", "part", "ext4", "1G")});
    std::string nvme = lsblk_device("nvme0n1", "disk", "", "500G", "",
                                    {lsblk_device("nvme0n1p1", "part", "vfat", "512M", esp_type),
                                     lsblk_device("nvme0n1p2", "part", "ext4", "100G")});
    return lsblk_document({sda, nvme});
}

// Builds one finding for the fake report. The action text is the same for all of them, since no
// test compares it; id, severity and problem text tell them apart.
Finding finding(const std::string& id, Severity severity, const std::string& problem,
                std::optional<RepairSuggestion> repair = std::nullopt) {
    Finding f;
    f.id = id;
    f.severity = severity;
    f.problem = problem;
    f.action = "这样做：";
    // The command is derived from the repair, so the two cannot disagree. A finding without a
    // repair keeps the default command, and the dialog gives it no button.
    if (repair) f.command = repair_command_line(*repair);
    f.repair = repair;
    return f;
}

// Seven positional values: two flags, then five strings in the order root, subvolume, /boot, ESP,
// disk. Swapping two strings still compiles. An empty string means the repair names nothing for
// that place, and the window must then show nothing chosen there.
RepairSuggestion suggestion(bool uefi, bool hybrid, const std::string& root, const std::string& subvolume,
                            const std::string& boot, const std::string& esp, const std::string& disk) {
    return RepairSuggestion{uefi, hybrid, root, subvolume, boot, esp, disk};
}

// The rows of the findings list, top to bottom: their first label's text.
QStringList finding_rows(ReportDialog* dialog) {
    // findChildren() follows the object tree, not the screen, so the frames are sorted by their y
    // position to get the order a user sees. That works only once the layout has placed them;
    // before that the positions do not tell the rows apart.
    QList<QFrame*> frames = dialog->findings_area->widget()->findChildren<QFrame*>("report_finding");
    std::sort(frames.begin(), frames.end(), [](QFrame* a, QFrame* b) { return a->y() < b->y(); });
    QStringList rows;
    // Each frame must hold at least one label, because front() may not be called on an empty list.
    for (QFrame* frame : frames) rows << frame->findChildren<QLabel*>().front()->text();
    return rows;
}

// Opens the report dialog and waits for `report`.
ReportDialog* open_report(GrubRepairApp& app) {
    app.report_button->click();
    ReportDialog* dialog = app.report_dialog;
    // Null when the click opened no dialog; callers check this before they touch the result.
    if (!dialog) return nullptr;
    // The copy button turns on when the report has arrived, so it serves as the signal. Events are
    // processed in the loop because the worker's answer is delivered to the GUI thread; a plain
    // sleep would never see it. The wait ends after 10 seconds at the latest.
    QElapsedTimer waited;
    waited.start();
    while (!dialog->copy_button->isEnabled() && waited.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Also returned when the wait ran out. The caller's own comparisons then fail, since the
    // waiting line is still in the view.
    return dialog;
}

}  // namespace

// Lets QFETCH and addColumn carry the type in a QVariant. The macro has to stand outside every
// namespace, hence the qualified name.
Q_DECLARE_METATYPE(grub_repair::RepairSuggestion)

class ReportDialogTest : public QObject {
    Q_OBJECT
private slots:
    void report_arrives_and_can_be_copied_and_saved() {
        WindowFixture fixture;
        // Written by the test on the GUI thread and read by the worker, so it has to be atomic.
        std::atomic<bool> release{false};
        // The worker is held here until the test lets it go. Without this gate the report could
        // arrive before the waiting line and the disabled buttons had been checked.
        fixture.calls.report = [&release] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // No findings: the title then says so and the dialog has no repair buttons.
            return WindowReport{TEXT, {}};
        };
        GrubRepairApp& app = fixture.build();
        QCOMPARE(app.report_button->text(), QString::fromUtf8("📋 生成诊断报告(&D)"));
        app.report_button->click();
        // No event loop runs between the click and this check, so the dialog must be created
        // inside the click itself and not when the worker answers.
        QVERIFY(app.report_dialog != nullptr);
        ReportDialog* dialog = app.report_dialog;
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->text_view->toPlainText().startsWith(QString::fromUtf8("正在生成诊断报告")));
        // While the worker is busy there is nothing to copy or save, and the disabled report
        // button keeps a second report from being started.
        QVERIFY(!dialog->copy_button->isEnabled());
        QVERIFY(!dialog->save_button->isEnabled());
        QVERIFY(!app.report_button->isEnabled());
        QCOMPARE(dialog->copy_button->text(), QString::fromUtf8("复制"));
        QCOMPARE(dialog->save_button->text(), QString::fromUtf8("保存…"));

        release = true;
        // The retrying check runs the event loop, which the worker's answer needs to reach the
        // dialog. The checks after it can be plain ones, because text, title and buttons have been
        // updated by then.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->copy_button->isEnabled(), 10'000);
        const QString text = QString::fromUtf8("GRUB 引导诊断报告\n== 发现的问题 ==\n  未发现问题。\n");
        QCOMPARE(dialog->text_view->toPlainText(), text);
        QVERIFY(app.report_button->isEnabled());
        QCOMPARE(dialog->findings_title->text(), QString::fromUtf8("未发现问题。"));
        QVERIFY(dialog->repair_buttons.empty());

        dialog->copy_button->click();
        QCOMPARE(QApplication::clipboard()->text(), text);
        QCOMPARE(dialog->status_label->text(), QString::fromUtf8("已复制到剪贴板"));

        TempDir dir("report-save");
        const QString path = QString::fromStdString(dir.path() + "/r.txt");
        // Called with a path directly, so no file chooser opens during the test. The save button
        // itself is checked only for its text and its state.
        QVERIFY(dialog->save_to(path));
        // The file is read back as UTF-8 and must match to the last character, the final newline
        // included.
        QCOMPARE(QString::fromStdString(read_file(path.toStdString())), text);
        QCOMPARE(dialog->status_label->text(), QString::fromUtf8("已保存到 ") + path);
        // The parent directory is missing and is not created: save_to() returns false, and the
        // status line gives the reason in place of the earlier success.
        QVERIFY(!dialog->save_to(QString::fromStdString(dir.path() + "/no/such/dir/r.txt")));
        QCOMPARE(dialog->status_label->text(), QString::fromUtf8("保存失败: 目录不存在"));

        dialog->close_button->click();
        // Closing also clears the window's pointer. The check retries because that may need a turn
        // of the event loop.
        QTRY_VERIFY(app.report_dialog == nullptr);
    }

    // A dialog closed before its report arrived: the text is dropped, the
    // button comes back.
    void dialog_closed_before_the_text() {
        WindowFixture fixture;
        std::atomic<bool> release{false};
        fixture.calls.report = [&release] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The late answer carries a finding as well as text, so both the view and the findings
            // list would be touched if it were not dropped.
            return WindowReport{"late", {finding("no_kernel", Severity::Problem, "没有内核。")}};
        };
        GrubRepairApp& app = fixture.build();
        app.report_button->click();
        app.report_dialog->close();
        // The order matters: the dialog must be gone before the worker is released, otherwise the
        // answer could still find it open.
        QTRY_VERIFY(app.report_dialog == nullptr);
        release = true;
        // The button comes back only after the answer has been taken in, so this also shows that
        // an answer without a dialog does no harm to the window.
        QTRY_VERIFY_WITH_TIMEOUT(app.report_button->isEnabled(), 10'000);
    }

    // Blocking and doubtful findings before problems, problems before
    // notices, the report's order within each; a button for each finding
    // that has a repair, none for one the tool cannot repair.
    void findings_problems_first() {
        WindowFixture fixture(machine_json());
        const RepairSuggestion bios = suggestion(false, false, "/dev/sda1", "", "", "", "/dev/sda");
        fixture.calls.report = [bios] {
            // The severities are mixed on purpose. Counting from 0 in this list, the rows must
            // come out as 3, 5, 1, 4, 0, 2: blocking, to confirm, the two problems, the two
            // notices. Problems 1 and 4 and notices 0 and 2 keep their order although others stand
            // between them.
            return WindowReport{"全文",
                                {finding("no_fallback_loader", Severity::Notice, "提示一", bios),
                                 finding("fstab_device_missing", Severity::Problem, "问题一"),
                                 finding("locked_container", Severity::Notice, "提示二"),
                                 finding("esp_full", Severity::Blocking, "阻止一"),
                                 finding("no_grub_cfg", Severity::Problem, "问题二", bios),
                                 finding("mbr_gap_too_small", Severity::Ask, "确认一")}};
        };
        GrubRepairApp& app = fixture.build();
        fixture.window().show();
        ReportDialog* dialog = open_report(app);
        QVERIFY(dialog);
        QCOMPARE(dialog->text_view->toPlainText(), QString::fromUtf8("全文"));
        // The blocking finding and the one to confirm count as problems: 1 + 1 + 2 = 4, beside 2
        // notices.
        QCOMPARE(dialog->findings_title->text(), QString::fromUtf8("发现 4 个问题、2 条提示（问题在前）："));
        QTRY_COMPARE(finding_rows(dialog).size(), 6);
        const QStringList rows = finding_rows(dialog);
        // Only the end of each label is compared. The text is rich text, and the markup before the
        // severity tag is left out of the comparison.
        const char* expected[] = {"[阻止修复]</b> 阻止一", "[需确认]</b> 确认一", "[问题]</b> 问题一",
                                  "[问题]</b> 问题二",     "[提示]</b> 提示一",   "[提示]</b> 提示二"};
        for (int i = 0; i < 6; ++i) QVERIFY2(rows[i].endsWith(QString::fromUtf8(expected[i])), qPrintable(rows[i]));
        // Each row's left edge is drawn in its colour: red for what keeps
        // the system from booting, orange to confirm, blue for a notice.
        QList<QFrame*> frames = dialog->findings_area->widget()->findChildren<QFrame*>("report_finding");
        std::sort(frames.begin(), frames.end(), [](QFrame* a, QFrame* b) { return a->y() < b->y(); });
        // One colour for each row in the sorted order. Blocking findings and plain problems share
        // the red.
        const char* colours[] = {"#c62828", "#b35900", "#c62828", "#c62828", "#1565c0", "#1565c0"};
        for (int i = 0; i < 6; ++i) {
            // The frame is painted into an image and one pixel is read at half its height. Column
            // 5 must lie inside the coloured edge, so a narrower edge or an outer margin fails
            // here.
            const QImage row = frames[i]->grab().toImage();
            QCOMPARE(row.pixelColor(5, row.height() / 2).name(), QString::fromLatin1(colours[i]));
        }
        // Only the first notice and the second problem were given a repair.
        QCOMPARE(dialog->repair_buttons.size(), size_t{2});
        for (QPushButton* button : dialog->repair_buttons) QCOMPARE(button->text(), QString::fromUtf8("按此修复"));
    }

    // "按此修复": the lists, the mode and hybrid follow the finding's repair,
    // whatever was chosen before; the dialog closes so the window is in
    // view; nothing asks and nothing starts. A root the lists do not hold
    // is said and the dialog stays.
    void repair_fills_the_choices_data() {
        QTest::addColumn<RepairSuggestion>("repair");
        QTest::addColumn<bool>("filled");
        QTest::addColumn<QStringList>("expected");  // root, subvolume, /boot, ESP, disk
        QTest::addColumn<bool>("uefi");
        QTest::addColumn<bool>("hybrid");
        // Stands for a list with nothing chosen. A null QString compares equal to the empty text
        // of such a list.
        const QString none;
        QTest::newRow("UEFI and BIOS (hybrid) onto the ESP's disk")
            << suggestion(true, true, "/dev/nvme0n1p2", "", "", "/dev/nvme0n1p1", "/dev/nvme0n1") << true
            << QStringList{"/dev/nvme0n1p2 (ext4 - 100.0 GiB)", none, none, "/dev/nvme0n1p1 (vfat - 512.0 MiB)", "/dev/nvme0n1 (500.0 GiB)"}
            << true << true;
        // Choosing nvme0n1p2 as root selects /dev/nvme0n1 by itself, so an empty disk in the
        // repair has to clear that selection again.
        QTest::newRow("UEFI alone: no disk, the one the root's disk would give is not taken")
            << suggestion(true, false, "/dev/nvme0n1p2", "", "", "/dev/nvme0n1p1", "") << true
            << QStringList{"/dev/nvme0n1p2 (ext4 - 100.0 GiB)", none, none, "/dev/nvme0n1p1 (vfat - 512.0 MiB)", none} << true
            << false;
        QTest::newRow("BIOS with a separate /boot: the ESP chosen before is cleared")
            << suggestion(false, false, "/dev/sda1", "", "/dev/sda3", "", "/dev/sda") << true
            << QStringList{"/dev/sda1 (ext4 - 10.0 GiB)", none, "/dev/sda3 (ext4 - 1.0 GiB)", none, "/dev/sda (100.0 GiB)"} << false
            << false;
        QTest::newRow("the report's subvolume wins over the one the listing picks")
            << suggestion(false, false, "/dev/sda2", "@home", "", "", "/dev/sda") << true
            << QStringList{"/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]", "@home", none, none, "/dev/sda (100.0 GiB)"} << false << false;
        // The expected values are those the test chooses beforehand, not blanks: a repair that
        // cannot be applied must not be applied in part.
        QTest::newRow("a root the lists do not hold: nothing changes")
            << suggestion(false, false, "/dev/sdz9", "", "", "", "/dev/sdz") << false
            << QStringList{"/dev/nvme0n1p2 (ext4 - 100.0 GiB)", none, none, "/dev/nvme0n1p1 (vfat - 512.0 MiB)", "/dev/nvme0n1 (500.0 GiB)"}
            << true << false;
    }
    void repair_fills_the_choices() {
        QFETCH(RepairSuggestion, repair);
        QFETCH(bool, filled);
        QFETCH(QStringList, expected);
        QFETCH(bool, uefi);
        QFETCH(bool, hybrid);
        WindowFixture fixture(machine_json());
        fixture.set_btrfs_listing("ID 256 gen 1 top level 5 path @\nID 257 gen 1 top level 5 path @home\n");
        fixture.set_subvolume_pick("@");
        fixture.calls.report = [repair] {
            return WindowReport{"全文", {finding("no_efi_loader", Severity::Problem, "没有引导文件。", repair)}};
        };
        GrubRepairApp& app = fixture.build();
        fixture.window().show();
        // Chosen before: another root, its ESP, its disk, UEFI.
        app.root_partition_combo->setCurrentIndex(app.root_partition_combo->findText("/dev/nvme0n1p2 (ext4 - 100.0 GiB)"));
        // setCurrentIndex() does not emit the "activated" signal, so the handler is called by
        // hand. It is what selects the disk that belongs to the root.
        app.on_root_partition_selected();
        app.efi_partition_combo->setCurrentIndex(app.efi_partition_combo->findText("/dev/nvme0n1p1 (vfat - 512.0 MiB)"));
        app.uefi_check->setChecked(true);
        // The starting point for all rows: a disk is already chosen, so a row that expects another
        // disk or none really tests a change.
        QCOMPARE(app.target_disk_combo->currentText(), QString::fromUtf8("/dev/nvme0n1 (500.0 GiB)"));

        ReportDialog* dialog = open_report(app);
        QVERIFY(dialog);
        QCOMPARE(dialog->repair_buttons.size(), size_t{1});
        dialog->repair_buttons.front()->click();
        // A Btrfs root starts a listing off the GUI thread. Comparing before it ends would miss a
        // late answer that replaces the repair's subvolume.
        fixture.wait_for_subvolumes();
        WindowFixture::drain_events();

        QCOMPARE(app.root_partition_combo->currentText(), expected[0]);
        // Skipped for the rows without a subvolume; for them the collected choices below are what
        // counts.
        if (!expected[1].isEmpty()) QCOMPARE(app.btrfs_subvolume_combo->currentText(), expected[1]);
        QCOMPARE(app.boot_partition_combo->currentText(), expected[2]);
        QCOMPARE(app.efi_partition_combo->currentText(), expected[3]);
        QCOMPARE(app.target_disk_combo->currentText(), expected[4]);
        QCOMPARE(app.uefi_check->isChecked(), uefi);
        QCOMPARE(app.hybrid_check->isChecked(), hybrid);
        const WindowChoices choices = app.collect_choices();
        // The value a repair would really use, not just the text shown. No subvolume and an empty
        // one count as the same here.
        QCOMPARE(choices.inputs.subvolume.value_or(""), filled ? repair.subvolume : std::string());
        // Nothing started, nothing asked.
        QVERIFY(!app.repair_running());
        QVERIFY(fixture.dialogs.confirmations.empty());
        QVERIFY(fixture.dialogs.questions.empty());
        if (filled) {
            QTRY_VERIFY(app.report_dialog == nullptr);
            QVERIFY(fixture.dialogs.shown.empty());
            const QString said = QString::fromUtf8("已按诊断报告填好修复选择：根分区 ") + QString::fromStdString(repair.root);
            // Filling the choices logs other lines too, so any line may match, and only its
            // beginning is compared because more can follow the root's name.
            const QStringList lines = fixture.log_messages();
            QVERIFY2(std::any_of(lines.begin(), lines.end(), [&said](const QString& l) { return l.startsWith(said); }),
                     qPrintable(lines.join('\n')));
        } else {
            // The dialog stays open and exactly one message names the missing partition, so the
            // user can still read the report.
            QVERIFY(app.report_dialog != nullptr && app.report_dialog->isVisible());
            QCOMPARE(fixture.dialogs.shown.size(), size_t{1});
            QCOMPARE(fixture.dialogs.shown[0].text,
                     std::string("根分区列表中没有 /dev/sdz9。请点击“重新扫描分区”；加密卷需先解锁，逻辑卷需先激活。"));
        }
    }
};

// Creates the QApplication that the widgets need and runs the slots. The .moc include after it is
// required because the Q_OBJECT class is defined in this source file and no header.
QTEST_MAIN(ReportDialogTest)
#include "report_dialog_test.moc"
