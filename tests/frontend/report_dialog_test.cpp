// The window's report button: the dialog opens at once with a waiting
// line, the text arrives from the worker, "复制" puts it on the clipboard,
// saving writes it to a file; the button stays disabled while the report is
// being collected; no report while a repair runs.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <thread>

#include "temp_dir.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

class ReportDialogTest : public QObject {
    Q_OBJECT
private slots:
    void report_arrives_and_can_be_copied_and_saved() {
        WindowFixture fixture;
        GrubRepairApp& app = fixture.build();
        QCOMPARE(app.report_button->text(), QString::fromUtf8("📋 生成诊断报告"));
        std::atomic<bool> release{false};
        app.report_source = [&release] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return std::string("GRUB 引导诊断报告\n== 发现的问题 ==\n  未发现问题。\n");
        };
        app.report_button->click();
        QVERIFY(app.report_dialog != nullptr);
        ReportDialog* dialog = app.report_dialog;
        QVERIFY(dialog->isVisible());
        QVERIFY(dialog->text_view->toPlainText().startsWith(QString::fromUtf8("正在生成诊断报告")));
        QVERIFY(!dialog->copy_button->isEnabled());
        QVERIFY(!dialog->save_button->isEnabled());
        QVERIFY(!app.report_button->isEnabled());
        QCOMPARE(dialog->copy_button->text(), QString::fromUtf8("复制"));
        QCOMPARE(dialog->save_button->text(), QString::fromUtf8("保存…"));

        release = true;
        QTRY_VERIFY_WITH_TIMEOUT(dialog->copy_button->isEnabled(), 10'000);
        const QString text = QString::fromUtf8("GRUB 引导诊断报告\n== 发现的问题 ==\n  未发现问题。\n");
        QCOMPARE(dialog->text_view->toPlainText(), text);
        QVERIFY(app.report_button->isEnabled());

        dialog->copy_button->click();
        QCOMPARE(QApplication::clipboard()->text(), text);
        QCOMPARE(dialog->status_label->text(), QString::fromUtf8("已复制到剪贴板"));

        TempDir dir("report-save");
        const QString path = QString::fromStdString(dir.path() + "/r.txt");
        QVERIFY(dialog->save_to(path));
        QCOMPARE(QString::fromStdString(read_file(path.toStdString())), text);
        QCOMPARE(dialog->status_label->text(), QString::fromUtf8("已保存到 ") + path);
        QVERIFY(!dialog->save_to(QString::fromStdString(dir.path() + "/no/such/dir/r.txt")));
        QVERIFY(dialog->status_label->text().startsWith(QString::fromUtf8("保存失败: ")));

        dialog->close_button->click();
        QTRY_VERIFY(app.report_dialog == nullptr);
    }

    // A dialog closed before its report arrived: the text is dropped, the
    // button comes back.
    void dialog_closed_before_the_text() {
        WindowFixture fixture;
        GrubRepairApp& app = fixture.build();
        std::atomic<bool> release{false};
        app.report_source = [&release] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return std::string("late");
        };
        app.report_button->click();
        app.report_dialog->close();
        QTRY_VERIFY(app.report_dialog == nullptr);
        release = true;
        QTRY_VERIFY_WITH_TIMEOUT(app.report_button->isEnabled(), 10'000);
    }
};

QTEST_MAIN(ReportDialogTest)
#include "report_dialog_test.moc"
