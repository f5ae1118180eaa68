// What the window adds around a run: the summary to confirm before anything
// is written, the progress bar and stage name following the run's stages,
// the kept log file with the view's lines, the closing dialog naming it,
// and the buttons that copy and save the log.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <fstream>

#include "log_view.h"
#include "progress_panel.h"
#include "run/repair_summary.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

// A backend that mounts nothing and enters the repair's inner stages as
// the real one does.
RepairCalls fake_calls(bool repair_ok = true) {
    // The fake enters only the three inner stages; the stages for mounting, detecting and
    // unmounting come from the run itself. Together they make the six that the progress test
    // counts.
    RepairCalls calls;
    // Reports success and a mount point without creating anything, so a run needs neither root
    // rights nor a real device.
    calls.mount = [](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                     const std::optional<std::string>&) { return MountResult{true, "/mnt_grub_repair_1", ""}; };
    calls.detect_distro = [](const Target&) { return std::string("debian"); };
    calls.repair = [repair_ok](Target& target, const RepairRequest&, const std::string&, const StopRequested&) {
        target.enter_stage(RepairStage::Prepare);
        target.enter_stage(RepairStage::InstallGrub);
        // Failing after InstallGrub but before GenerateConfig leaves one stage out, which is the
        // gap from 3 to 5 in the progress test.
        if (!repair_ok) return OpResult{false, "grub-install exploded"};
        target.enter_stage(RepairStage::GenerateConfig);
        return OpResult{true, ""};
    };
    calls.unmount = [](const std::string&) { return OpResult{true, ""}; };
    return calls;
}

QStringList files_in(const std::string& dir) {
    // A directory that does not exist gives an empty list, so "no log kept" holds whether or not
    // the log directory was ever created. Names come back sorted.
    return QDir(QString::fromStdString(dir)).entryList(QDir::Files, QDir::Name);
}

QStringList read_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    // Text ending in a line break splits into one piece too many: "a\nb\n" gives "a", "b" and "".
    // Only that last empty piece is dropped; empty lines inside the file stay and count.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// A BIOS run chosen: root /dev/sda2, disk /dev/sda.
GrubRepairApp& ready_window(WindowFixture& fixture, bool repair_ok = true) {
    // The fake calls go in before the window is built and before anything can start a run. The
    // events are drained at the end so that lines from startup and from choosing the root are
    // already in the view when a test takes its baseline.
    fixture.calls.repair = fake_calls(repair_ok);
    GrubRepairApp& app = fixture.build();
    app.uefi_check->setChecked(false);
    choose(app.root_partition_combo, "/dev/sda2 (ext4 - 60.0 GiB)");
    WindowFixture::drain_events();
    return app;
}

}  // namespace

// Each test builds its window through ready_window, so the window's own run code works against the
// fake backend, while the log files it writes are real ones inside the fixture's directory.
class RepairProgressTest : public QObject {
    Q_OBJECT
private slots:
    void summary_is_confirmed_before_anything_starts() {
        WindowFixture fixture(esp_and_root_machine_json());
        GrubRepairApp& app = ready_window(fixture);
        // Answers the confirmation with "no". It has to be set before the click, since the
        // question comes up while the click is being handled.
        fixture.dialogs.confirm_answer = false;
        const QStringList lines_before = fixture.log_lines();
        app.start_button->click();
        WindowFixture::drain_events();
        QCOMPARE(fixture.dialogs.confirmations.size(), size_t(1));
        QCOMPARE(fixture.dialogs.confirmations[0].title, std::string("确认修复"));
        // Comparing with the summary built from the current choices ties the dialog to what the
        // window would really run, without repeating the whole text here.
        QCOMPARE(fixture.dialogs.confirmations[0].text, repair_summary_text(app.collect_choices().inputs));
        QVERIFY(fixture.dialogs.confirmations[0].text.find("• BIOS 引导代码 → 磁盘 /dev/sda ") != std::string::npos);
        // Cancelled: nothing ran, nothing kept, the window as it was.
        QVERIFY(!app.repair_running());
        QCOMPARE(fixture.log_lines(), lines_before);
        QVERIFY(app.start_button->isEnabled());
        QVERIFY(!app.progress_panel->isVisible());
        QVERIFY(files_in(fixture.log_dir()).isEmpty());
    }

    // The bar counts the stages done; the label names the one running.
    void progress_follows_the_stages_data() {
        QTest::addColumn<bool>("repair_ok");
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<QString>("end_text");
        // Six stages give seven values: 0 when the first one starts, then one more for each stage
        // done.
        QTest::newRow("repaired") << true << QList<int>{0, 1, 2, 3, 4, 5, 6} << "已完成";
        // Installing is the fourth stage, so the bar stands at 3 when it fails. Generating the
        // configuration is skipped, and unmounting, the sixth stage, still runs with the bar at 5.
        // It never reaches 6, as the run did not complete.
        QTest::newRow("installation fails") << false << QList<int>{0, 1, 2, 3, 5} << "已结束（未完成）";
    }
    void progress_follows_the_stages() {
        QFETCH(bool, repair_ok);
        QFETCH(QList<int>, values);
        QFETCH(QString, end_text);
        WindowFixture fixture(esp_and_root_machine_json());
        GrubRepairApp& app = ready_window(fixture, repair_ok);
        // A child widget counts as visible only when its window is shown, so the isVisible() check
        // after the run needs this.
        fixture.window().show();
        QList<int> seen;
        QStringList labels;
        // The label is read at the moment the bar changes, so this also checks an order: the panel
        // must set the stage name before it moves the bar. Updating the bar first would record the
        // previous stage's name.
        connect(app.progress_panel->bar, &QProgressBar::valueChanged, [&](int value) {
            seen << value;
            labels << app.progress_panel->stage_label->text();
        });
        app.start_button->click();
        fixture.wait_for_run();
        QCOMPARE(seen, values);
        QVERIFY(app.progress_panel->isVisible());
        QCOMPARE(app.progress_panel->stage_label->text(), end_text);
        // Entry i was taken at value i, when stage i + 1 was running: entry 1 is "检测 (2/6)".
        // mid(1, 5) covers the values 1 to 5 and leaves out the first and the last.
        if (repair_ok) {
            // Each label as the bar moved on: the stage now running.
            QCOMPARE(labels.mid(1, 5), (QStringList{"阶段: 检测 (2/6)", "阶段: 准备 (3/6)", "阶段: 安装 GRUB (4/6)",
                                                    "阶段: 生成配置 (5/6)", "阶段: 卸载 (6/6)"}));
        }
    }

    // The kept log holds the view's lines, each with its level, from the
    // opening banner to the closing banner; the closing dialog names it.
    void kept_log_has_the_views_lines() {
        WindowFixture fixture(esp_and_root_machine_json());
        GrubRepairApp& app = ready_window(fixture);
        app.start_button->click();
        fixture.wait_for_run();
        const QStringList files = files_in(fixture.log_dir());
        QCOMPARE(files.size(), 1);
        QVERIFY(QRegularExpression("^\\d{8}T\\d{6}Z\\.log$").match(files[0]).hasMatch());
        const QString path = QString::fromStdString(fixture.log_dir()) + "/" + files[0];
        QCOMPARE(QString::fromStdString(app.repair().log_path()), path);

        static const QRegularExpression prefix("^\\[\\d\\d:\\d\\d:\\d\\d\\] \\[(DEBUG|INFO|WARN|ERROR|SUCCESS|STEP)\\] ");
        QStringList kept;
        QStringList levels;
        // Each line is taken by copy because remove() strips the prefix in place; the level is
        // captured before that.
        for (QString line : read_lines(path)) {
            auto match = prefix.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            levels << match.captured(1);
            kept << line.remove(prefix);
        }
        // The view's lines lose their stamp and the file's lose stamp and level, so what is
        // compared is the message text, in order and in number.
        QCOMPARE(kept, fixture.log_messages());
        QCOMPARE(levels.first(), QStringLiteral("STEP"));
        QVERIFY(levels.contains("SUCCESS"));
        // The opening banner is a separator, this title and another separator, which puts the
        // title at index 1.
        QCOMPARE(kept[1], QStringLiteral("GRUB 引导修复过程开始"));
        QCOMPARE(kept.last(), QString(60, '='));

        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        QCOMPARE(fixture.dialogs.shown[0].title, std::string("修复成功"));
        QCOMPARE(fixture.dialogs.shown[0].text,
                 "GRUB 引导修复已完成！\n\n请重启系统以验证修复结果。\n如果仍无法启动，请检查BIOS设置中的启动顺序。"
                 "\n\n完整日志已保存到:\n" + path.toStdString());

        // Lines after the run (a rescan) stay out of the run's file.
        const int kept_count = read_lines(path).size();
        // The rescan logs to the view as usual, so an unchanged line count shows that the file
        // stopped taking lines when the run ended.
        app.scan_partitions_gui();
        WindowFixture::drain_events();
        QCOMPARE(read_lines(path).size(), kept_count);

        // A second run keeps a second file.
        choose(app.root_partition_combo, "/dev/sda2 (ext4 - 60.0 GiB)");
        app.start_button->click();
        fixture.wait_for_run();
        // File names are only as fine as one second, and with the fake backend both runs may fall
        // into the same one. The second run must still get a file of its own.
        QCOMPARE(files_in(fixture.log_dir()).size(), 2);
    }

    void log_that_cannot_be_kept_is_a_warning_only() {
        WindowFixture fixture(esp_and_root_machine_json());
        // A plain file where a parent directory is needed makes creating "logs" fail for every
        // user, root included, which a directory without write permission would not. The temporary
        // stream closes at the end of the statement, so the file is there before the run.
        std::ofstream(fixture.dir() + "/not-a-directory") << "x";
        fixture.calls.log_directory = fixture.dir() + "/not-a-directory/logs";
        GrubRepairApp& app = ready_window(fixture);
        app.start_button->click();
        fixture.wait_for_run();
        // The view begins with its banner; the warning comes right after it.
        const QStringList shown = fixture.log_messages();
        // Guards the access to shown[3] below.
        QVERIFY(shown.size() > 3);
        QCOMPARE(shown.mid(0, 3), (QStringList{QString(60, '='), QStringLiteral("GRUB 引导修复过程开始"), QString(60, '=')}));
        // Only the start is compared, because what follows the colon is the reason for the
        // failure, whose wording is not fixed here.
        QVERIFY2(shown[3].startsWith(
                     QString::fromStdString("无法保存日志文件: 无法创建日志目录 " + fixture.calls.log_directory + ": ")),
                 qPrintable(shown.join('\n')));
        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        QCOMPARE(fixture.dialogs.shown[0].title, std::string("修复成功"));
        // With no file kept, the closing dialog must not point to one, and log_path() stays empty;
        // the repair itself still counts as a success.
        QVERIFY(fixture.dialogs.shown[0].text.find("完整日志") == std::string::npos);
        QVERIFY(app.repair().log_path().empty());
    }

    void copy_and_save_the_log() {
        WindowFixture fixture(esp_and_root_machine_json());
        GrubRepairApp& app = ready_window(fixture);
        app.start_button->click();
        fixture.wait_for_run();
        QCOMPARE(app.copy_log_button->text(), QStringLiteral("复制日志(&C)"));
        QCOMPARE(app.save_log_button->text(), QStringLiteral("保存日志…(&L)"));
        app.copy_log_button->click();
        QCOMPARE(QApplication::clipboard()->text(), app.log_text->toPlainText());
        // Shows that the text just compared holds a finished run, since two empty texts would also
        // have been equal.
        QVERIFY(app.log_text->toPlainText().contains("GRUB 修复过程结束"));

        const QString path = QString::fromStdString(fixture.dir()) + "/saved.log";
        // Takes the path directly, so the test needs no file dialog.
        QVERIFY(app.save_log_to(path));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // The saved file has to match the view exactly, read as UTF-8, with stamps and line breaks
        // neither added nor lost.
        QCOMPARE(QString::fromUtf8(saved.readAll()), app.log_text->toPlainText());

        // The run has already shown its closing dialog, so the failure is checked as one more than
        // this count and read from the back of the list.
        const size_t dialogs_before = fixture.dialogs.shown.size();
        // Missing parent directories are not created: the call returns false and tells the user
        // why.
        QVERIFY(!app.save_log_to(QString::fromStdString(fixture.dir()) + "/no/such/dir/saved.log"));
        QCOMPARE(fixture.dialogs.shown.size(), dialogs_before + 1);
        QCOMPARE(fixture.dialogs.shown.back().title, std::string("保存失败"));
        QCOMPARE(fixture.dialogs.shown.back().text,
                 "无法保存日志到 " + fixture.dir() + "/no/such/dir/saved.log:\n目录不存在");
    }
};

QTEST_MAIN(RepairProgressTest)
#include "repair_progress_test.moc"
