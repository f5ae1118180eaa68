// The window without a mouse and on small or scaled screens: Tab visits
// every control from top to bottom, the buttons' mnemonics, Enter starts,
// Esc closes dialogs; at 1024×600 and at 125 %, 150 % and 200 % scale the
// window fits the screen and every control can be scrolled into sight.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QKeySequence>
#include <QMap>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "disk_map.h"
#include "log_view.h"
#include "report_dialog.h"
#include "screen_fit.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

void show_active(WindowFixture& fixture) {
    fixture.window().show();
    QApplication::setActiveWindow(&fixture.window());
    QVERIFY(QTest::qWaitForWindowActive(&fixture.window()));
    WindowFixture::drain_events();
}

// The controls in the order Tab should reach them (the hidden Btrfs row left out).
QList<QWidget*> expected_order(GrubRepairApp& app) {
    return {app.disk_map,          app.root_partition_combo, app.boot_partition_combo, app.efi_partition_combo,
            app.target_disk_combo, app.uefi_check,           app.hybrid_check,         app.fallback_check,
            app.bootloader_id_entry, app.force_install_check, app.firmware_entry_check, app.start_button,
            app.rescan_button,     app.report_button,        app.log_text,             app.copy_log_button,
            app.save_log_button};
}

// Whether `widget` can be brought fully into the canvas's view by scrolling
// (its top left corner to the view's, as far as the scroll bars go).
bool reachable(QScrollArea* canvas, QWidget* widget) {
    const QRect on_page(widget->mapTo(canvas->widget(), QPoint(0, 0)), widget->size());
    canvas->horizontalScrollBar()->setValue(on_page.left());
    canvas->verticalScrollBar()->setValue(on_page.top());
    QApplication::processEvents();
    const QRect in_viewport(widget->mapTo(canvas->viewport(), QPoint(0, 0)), widget->size());
    const QRect view = canvas->viewport()->rect();
    if (widget->width() <= view.width() && widget->height() <= view.height()) return view.contains(in_viewport);
    return view.contains(in_viewport.topLeft());  // larger than the view (the log): its start in sight
}

}  // namespace

class WindowKeyboardTest : public QObject {
    Q_OBJECT
private slots:
    void tab_visits_every_control_in_order() {
        WindowFixture fixture(esp_and_root_machine_json());
        GrubRepairApp& app = fixture.build();
        show_active(fixture);
        // A root chosen (its disk follows): the start button can be reached.
        const int root = app.root_partition_combo->findText("/dev/sda2 (ext4 - 60.0 GiB)");
        app.root_partition_combo->setCurrentIndex(root);
        emit app.root_partition_combo->activated(root);
        WindowFixture::drain_events();
        app.disk_map->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), app.disk_map);
        QList<QWidget*> visited{QApplication::focusWidget()};
        const QList<QWidget*> expected = expected_order(app);
        for (int i = 1; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget();
        }
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(visited[i] == expected[i], qPrintable(QString("step %1: %2 instead of %3")
                                                               .arg(i)
                                                               .arg(visited[i] ? visited[i]->objectName() : "none")
                                                               .arg(expected[i]->objectName())));
    }

    void mnemonics_and_the_default_button() {
        WindowFixture fixture(esp_and_root_machine_json());
        GrubRepairApp& app = fixture.build();
        show_active(fixture);
        QVERIFY(app.start_button->isDefault());
        QCOMPARE(app.start_button->text().remove('&'), QStringLiteral("🔧 开始修复 GRUB"));

        // Nothing chosen: the start button is disabled and Alt+G does nothing.
        QVERIFY(!app.start_button->isEnabled());
        QTest::keyClick(&fixture.window(), Qt::Key_G, Qt::AltModifier);
        QTest::qWait(300);
        QVERIFY(fixture.dialogs.confirmations.empty() && fixture.dialogs.shown.empty());

        // A root chosen (its disk follows): Alt+G is the start button, which
        // asks first (answered no here). A mnemonic clicks after the button
        // has shown itself pressed.
        fixture.dialogs.confirm_answer = false;
        const int root = app.root_partition_combo->findText("/dev/sda2 (ext4 - 60.0 GiB)");
        app.root_partition_combo->setCurrentIndex(root);
        emit app.root_partition_combo->activated(root);
        WindowFixture::drain_events();
        QVERIFY(app.start_button->isEnabled());
        QTest::keyClick(&fixture.window(), Qt::Key_G, Qt::AltModifier);
        QTRY_COMPARE(fixture.dialogs.confirmations.size(), size_t(1));

        // Enter in a list or the name entry starts too.
        app.bootloader_id_entry->setFocus();
        QTest::keyClick(app.bootloader_id_entry, Qt::Key_Return);
        WindowFixture::drain_events();
        QCOMPARE(fixture.dialogs.confirmations.size(), size_t(2));

        // Alt+R rescans; Enter on a focused button presses that button.
        const int scans_before = fixture.log_messages().count("正在扫描分区...");
        QTest::keyClick(&fixture.window(), Qt::Key_R, Qt::AltModifier);
        QTRY_COMPARE(fixture.log_messages().count("正在扫描分区..."), scans_before + 1);
        app.rescan_button->setFocus();
        QTest::keyClick(app.rescan_button, Qt::Key_Return);
        WindowFixture::drain_events();
        QCOMPARE(fixture.log_messages().count("正在扫描分区..."), scans_before + 2);
        QCOMPARE(fixture.dialogs.confirmations.size(), size_t(2));  // Enter on the rescan button does not start

        // Alt+C copies the log.
        QApplication::clipboard()->clear();
        QTest::keyClick(&fixture.window(), Qt::Key_C, Qt::AltModifier);
        QTRY_COMPARE(QApplication::clipboard()->text(), app.log_text->toPlainText());
    }

    // Every push button of the window shows its letter ("重新扫描分区(&R)"),
    // hidden ones (the stop button, the empty root list's buttons)
    // included, and no two buttons share one: a shared letter would only
    // move the focus between them instead of pressing either.
    void mnemonics_shown_and_unique() {
        std::string locked = lsblk_device("sdb", "disk", "", "50G", "",
                                          {lsblk_device("sdb1", "part", "crypto_LUKS", "50G")});
        std::string document = esp_and_root_machine_json();
        document.insert(document.rfind("]}"), ", " + locked);
        WindowFixture fixture(document);
        fixture.calls.report = [] { return WindowReport{"报告", {}}; };
        GrubRepairApp& app = fixture.build();
        show_active(fixture);
        QCOMPARE(app.unlock_hint_button->text(), QStringLiteral("🔓 解锁 /dev/sdb1…(&K)"));

        QMap<QString, QString> owner;  // letter -> the button's text
        for (QAbstractButton* button : fixture.window().findChildren<QAbstractButton*>()) {
            const QString text = button->text();
            const QString letter = QKeySequence::mnemonic(text).toString();
            if (qobject_cast<QPushButton*>(button) && !text.isEmpty())
                QVERIFY2(!letter.isEmpty(), qPrintable(QStringLiteral("no mnemonic: ") + text));
            if (letter.isEmpty()) continue;
            QVERIFY2(!owner.contains(letter), qPrintable(letter + ": " + owner.value(letter) + " / " + text));
            owner.insert(letter, text);
        }
        for (QPushButton* button : {app.rescan_button, app.report_button, app.undo_button, app.stop_button,
                                    app.verify_cancel_button, app.btrfs_refresh_button, app.activate_lvm_button})
            QVERIFY2(owner.values().contains(button->text()), qPrintable(button->text()));

        // The letter works: Alt+D opens the report.
        QTest::keyClick(&fixture.window(), Qt::Key_D, Qt::AltModifier);
        QTRY_VERIFY(app.report_dialog && app.report_dialog->isVisible());
    }

    void escape_closes_dialogs() {
        WindowFixture fixture(esp_and_root_machine_json());
        fixture.calls.report = [] { return WindowReport{"报告", {}}; };
        GrubRepairApp& app = fixture.build();
        show_active(fixture);
        app.show_report_dialog();
        QTRY_VERIFY(app.report_dialog && app.report_dialog->isVisible());
        QTest::keyClick(app.report_dialog, Qt::Key_Escape);
        QTRY_VERIFY(!app.report_dialog || !app.report_dialog->isVisible());

        // The summary's own dialog: Esc and Enter are "取消" (two presses
        // of Enter never write boot code); only Alt+S or a click starts.
        MessageBoxDialogs boxes(&fixture.window());
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            bool expected;
        } presses[] = {{Qt::Key_Escape, Qt::NoModifier, false},
                       {Qt::Key_Return, Qt::NoModifier, false},
                       {Qt::Key_Enter, Qt::NoModifier, false},
                       {Qt::Key_S, Qt::AltModifier, true}};
        for (const auto& press : presses) {
            QTimer::singleShot(200, [press] {
                QWidget* box = QApplication::activeModalWidget();
                QVERIFY(box);
                QTest::keyClick(box, press.key, press.modifiers);
            });
            QCOMPARE(boxes.confirm("确认修复", "摘要", "开始修复(&S)", "取消"), press.expected);
        }
    }

    // Screens as the window meets them: the free area in logical pixels at
    // each scale factor (a physical 1024×800 screen at 125/150/200 %, and
    // a netbook's 1024×600 less a 32-pixel panel).
    void fits_small_and_scaled_screens_data() {
        QTest::addColumn<QRect>("available");
        QTest::newRow("1024x600 netbook") << QRect(0, 32, 1024, 568);
        QTest::newRow("125 %") << QRect(0, 0, 819, 640);
        QTest::newRow("150 %") << QRect(0, 0, 682, 533);
        QTest::newRow("200 %") << QRect(0, 0, 512, 400);
        QTest::newRow("this screen") << QRect();
    }
    void fits_small_and_scaled_screens() {
        QFETCH(QRect, available);
        if (available.isEmpty()) available = QGuiApplication::primaryScreen()->availableGeometry();
        WindowFixture fixture(esp_and_root_machine_json());
        GrubRepairApp& app = fixture.build();
        fit_window_to_screen(&fixture.window(), available);
        show_active(fixture);
        QVERIFY(fixture.window().width() <= available.width());
        QVERIFY(fixture.window().height() <= available.height());
        QVERIFY(fixture.window().minimumWidth() <= available.width());
        QVERIFY(fixture.window().minimumHeight() <= available.height());
        // Never larger than the window's own size where the screen has room.
        QVERIFY(fixture.window().width() <= WINDOW_WIDTH && fixture.window().height() <= WINDOW_HEIGHT);
        for (QWidget* w : expected_order(app))
            QVERIFY2(reachable(app.canvas, w), qPrintable(w->objectName()));
        // Nothing of the page lies beyond what the scroll bars reach.
        const QSize page = app.main_frame->size();
        const QSize view = app.canvas->viewport()->size();
        QVERIFY(app.canvas->horizontalScrollBar()->maximum() + view.width() >= page.width());
        QVERIFY(app.canvas->verticalScrollBar()->maximum() + view.height() >= page.height());
    }
};

QTEST_MAIN(WindowKeyboardTest)
#include "window_keyboard_test.moc"
