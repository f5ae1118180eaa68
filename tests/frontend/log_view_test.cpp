// The log view: line form, styles, scrolling, and the order of lines posted
// from several threads through the GUI thread's queue.
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <thread>

#include "core/log.h"
#include "log_view.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

// Character format of the first character of line `index`.
QTextCharFormat format_of_line(const LogView& view, int index) {
    // Both format helpers read charFormat(), which reports the character just before the cursor.
    // Here the cursor starts at the block's beginning and steps over one character. Use it on a
    // line that has text, because on an empty block the step would cross into the next one.
    QTextBlock block = view.document()->findBlockByNumber(index);
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::NextCharacter);
    return cursor.charFormat();
}

// At the end of the block the character before the cursor is the line's last one, so this reads
// the tail of the message where format_of_line reads the stamp.
QTextCharFormat format_at_end_of_line(const LogView& view, int index) {
    QTextBlock block = view.document()->findBlockByNumber(index);
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::EndOfBlock);
    return cursor.charFormat();
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. All tests but the last work on a bare LogView; the last one goes through
// a whole window to check the queue between threads.
class LogViewTest : public QObject {
    Q_OBJECT
private slots:
    void styles_by_level_data() {
        QTest::addColumn<QString>("level");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<bool>("bold");
        QTest::newRow("debug") << "debug" << QColor("gray") << false;
        QTest::newRow("info") << "info" << QColor("black") << false;
        QTest::newRow("warning") << "warning" << QColor("orange") << false;
        QTest::newRow("error") << "error" << QColor("red") << false;
        QTest::newRow("success") << "success" << QColor("green") << false;
        QTest::newRow("step") << "step" << QColor("blue") << true;
    }
    void styles_by_level() {
        QFETCH(QString, level);
        QFETCH(QColor, colour);
        QFETCH(bool, bold);
        LogView view;
        // Gives the styled line a predecessor in another style and moves it to block 1, so a
        // format carried over from the line before would show up as a wrong colour.
        view.append_line("first line", "info");
        view.append_line("styled line", level.toStdString());
        // Stamp and message carry the style alike.
        for (const auto& format : {format_of_line(view, 1), format_at_end_of_line(view, 1)}) {
            QCOMPARE(format.foreground().color(), colour);
            QCOMPARE(format.font().bold(), bold);
            QCOMPARE(format.font().family(), QStringLiteral("Consolas"));
            QCOMPARE(format.font().pointSize(), 10);
        }
        QVERIFY(view.isReadOnly());
    }

    void unknown_level_is_plain() {
        LogView view;
        view.append_line("odd", "nonsense");
        QTextCharFormat format = format_of_line(view, 0);
        QVERIFY(!format.font().bold());
        // The brush style is checked because an unset foreground also reports black as its colour,
        // so comparing colours could not tell an unknown level from "info".
        QVERIFY(format.foreground().style() == Qt::NoBrush);
    }

    void line_form_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("expected_lines");
        QTest::newRow("plain") << "挂载失败: x" << QStringList{"挂载失败: x"};
        // An empty message still yields a line: the 11 characters of the stamp, after which
        // mid(11) gives the expected "".
        QTest::newRow("empty") << "" << QStringList{""};
        QTest::newRow("three lines under one stamp")
            << "one\ntwo\nthree" << QStringList{"one", "two", "three"};
    }
    void line_form() {
        QFETCH(QString, message);
        QFETCH(QStringList, expected_lines);
        LogView view;
        view.append_line(message.toStdString(), "error");
        QStringList lines = view.toPlainText().split('\n');
        // The break after the message makes split() return one extra, empty piece:
        // "one\ntwo\nthree" gives four pieces for three expected lines.
        QCOMPARE(lines.size(), expected_lines.size() + 1);
        QCOMPARE(lines.last(), QString());  // the line break after the message
        QRegularExpression stamp("^\\[(\\d\\d):(\\d\\d):(\\d\\d)\\] $");
        // The stamp takes 11 characters: two brackets, eight for the time and one space. The
        // pattern is anchored at both ends, so a wider or narrower stamp fails here.
        auto match = stamp.match(lines[0].left(11));
        QVERIFY2(match.hasMatch(), qPrintable(lines[0]));
        QVERIFY(match.captured(1).toInt() < 24 && match.captured(2).toInt() < 60);
        QCOMPARE(lines[0].mid(11), expected_lines[0]);
        // Lines after the first are compared whole, without cutting off 11 characters, so a
        // repeated stamp would fail. They must still carry the red of the "error" level.
        for (int i = 1; i < expected_lines.size(); ++i) {
            QCOMPARE(lines[i], expected_lines[i]);
            QCOMPARE(format_of_line(view, i).foreground().color(), QColor("red"));
        }
    }

    void append_scrolls_to_end_after_user_scrolled_up() {
        LogView view;
        // A fixed, small height makes the 100 lines below overflow the view.
        view.resize(400, 200);
        view.show();
        for (int i = 0; i < 100; ++i) view.append_line("line " + std::to_string(i), "info");
        QScrollBar* bar = view.verticalScrollBar();
        // Without a scroll range the final check would compare 0 with 0 and pass whatever
        // append_line does.
        QVERIFY(bar->maximum() > 0);
        bar->setValue(0);
        view.append_line("newest", "info");
        QCOMPARE(bar->value(), bar->maximum());
    }

    void clear_leaves_empty_read_only_view() {
        LogView view;
        view.append_line("a", "info");
        view.clear_log();
        QCOMPARE(view.toPlainText(), QString());
        QVERIFY(view.isReadOnly());
    }

    void fifteen_lines_high() {
        LogView view;
        QFontMetrics metrics(view.font());
        // The height must hold 15 lines but stay below 16 lines plus 30 pixels for the frame and
        // margins. With a line spacing of 16 that means from 240 up to, but not including, 286.
        QVERIFY(view.sizeHint().height() >= 15 * metrics.lineSpacing());
        QVERIFY(view.sizeHint().height() < 16 * metrics.lineSpacing() + 30);
        QCOMPARE(view.lineWrapMode(), QTextEdit::WidgetWidth);
        QCOMPARE(view.wordWrapMode(), QTextOption::WordWrap);
    }

    // Lines from the GUI thread, from a worker and from the backend's
    // callback land in the order they were produced.
    void posting_order_across_threads() {
        WindowFixture fixture;
        GrubRepairApp& app = fixture.build();
        // Lines queued while the window was built must reach the view before it is cleared;
        // otherwise they would turn up among the expected ones.
        WindowFixture::drain_events();
        app.log_text->clear_log();
        app.log_message("gui 1");
        std::thread worker([&app] {
            for (int i = 0; i < 50; ++i) {
                app.log_message("worker " + std::to_string(i), "debug");
                log_info("backend " + std::to_string(i));
            }
        });
        // Joining here blocks the GUI thread, so the worker has to finish all its posts without
        // that thread serving events; a log call that waited for it would hang the test. It also
        // fixes the order, since "gui 2" is posted after the worker's last line.
        worker.join();
        app.log_message("gui 2", "step");
        // Nothing is appended until the GUI thread serves its queue.
        QCOMPARE(app.log_text->toPlainText(), QString());
        WindowFixture::drain_events();
        QStringList expected{"gui 1"};
        // Each round of the worker logs by two routes, the window's and the backend's, so the
        // pairs must alternate strictly: 1 + 2 × 50 + 1 = 102 lines.
        for (int i = 0; i < 50; ++i) expected << QString("worker %1").arg(i) << QString("backend %1").arg(i);
        expected << "gui 2";
        QCOMPARE(fixture.log_messages(), expected);
        // The backend's level picks the style: "info" is black.
        QCOMPARE(format_of_line(*app.log_text, 2).foreground().color(), QColor("black"));
        QCOMPARE(format_of_line(*app.log_text, 1).foreground().color(), QColor("gray"));
    }
};

QTEST_MAIN(LogViewTest)
#include "log_view_test.moc"
