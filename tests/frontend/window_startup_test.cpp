// Start-up of the window: what is probed and shown, the order in which the
// log callback is installed, the fonts, the layout and the wheel rule.
#include <sys/utsname.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "console_capture.h"
#include "core/log.h"
#include "log_view.h"
#include "safe_fonts.h"
#include "wheel_scroll.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

// QFETCH and addColumn carry a MachineSetup inside a QVariant, which needs the type known to Qt's
// meta-type system. The macro specialises a Qt template, so it stands at global scope, outside the
// unnamed namespace, with the full name.
Q_DECLARE_METATYPE(grub_repair::testing::MachineSetup)

namespace {

// The partition is nested as a child of the disk, and neither is an ESP. This is where the counts
// 1, 1 and 0 expected in startup_order come from.
std::string one_disk_one_partition() {
    return lsblk_document({lsblk_device("sda", "disk", "", "20G", "", {lsblk_device("sda1", "part", "ext4", "20G")})});
}

// Asks the running kernel, so the architecture expected in system_information matches whatever
// machine runs the test.
QString machine_name() {
    struct utsname names {};
    uname(&names);
    return QString::fromUtf8(names.machine);
}

// Imitates a wheel turn at the middle of the target. The pixel delta stays empty, so only the
// angle delta counts: 120 is one notch up, -240 two notches down. sendEvent returns after the
// event was handled, so a caller may read the scroll bars at once.
void send_wheel(QWidget* target, int delta) {
    QPointF centre = QPointF(target->rect().center());
    QWheelEvent event(centre, target->mapToGlobal(centre), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

}  // namespace

// Qt Test calls a slot ending in _data first, then runs the slot of the same name once for each
// row. The window tests each make their own WindowFixture, and the lsblk answer and the machine
// must be set before build(), because the first scan already runs there. Log lines reach the view
// through the event queue, so tests drain events before they read it. The font tests need no
// window and change the application's fonts directly.
class WindowStartupTest : public QObject {
    Q_OBJECT
private slots:
    // The probes' and the first scan's backend lines go to standard output
    // only; the view starts with exactly the window's two scan lines.
    void startup_order() {
        WindowFixture fixture(one_disk_one_partition());
        // Capturing starts before build() and ends right after it, so the text holds what was
        // printed while the window was constructed.
        ConsoleCapture console;
        GrubRepairApp& app = fixture.build();
        std::string console_text = console.finish();
        QVERIFY2(console_text.find("[STEP] 扫描系统分区") != std::string::npos, console_text.c_str());
        QVERIFY2(console_text.find("mokutil --sb-state") != std::string::npos, console_text.c_str());
        QVERIFY(console_text.find("[INFO] 扫描完成: 发现 1 个磁盘, 1 个分区, 0 个EFI分区") != std::string::npos);
        // Posted during construction, appended once the GUI thread serves its queue.
        QCOMPARE(app.log_text->toPlainText(), QString());
        WindowFixture::drain_events();
        // Comparing the whole list also proves that nothing else got in. The backend's own
        // summary, seen on the console above, counts EFI partitions as well; the window's line
        // does not, so the two cannot be confused.
        QCOMPARE(fixture.log_messages(), (QStringList{"正在扫描分区...", "扫描完成: 发现 1 个磁盘, 1 个分区"}));
        QVERIFY(fixture.dialogs.shown.empty());
        // From now on the backend's lines reach the view.
        log_warning("after start-up");
        WindowFixture::drain_events();
        QCOMPARE(fixture.log_messages().last(), QStringLiteral("after start-up"));
    }

    void failed_first_scan_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("reason");
        // The command itself fails: exit status 3, no output, and the reason is its error text.
        QTest::newRow("lsblk fails") << 3 << "" << "lsblk: kaputt";
        // The command succeeds but its output cannot be parsed. The expected reason stops after
        // the colon because the parser's detail follows, which is why the test compares with
        // startsWith.
        QTest::newRow("not JSON") << 0 << "{not json" << "解析lsblk输出失败: ";
    }
    void failed_first_scan() {
        QFETCH(int, status);
        QFETCH(QString, json);
        QFETCH(QString, reason);
        WindowFixture fixture;
        // Must come before build(), which runs the scan. Error text is supplied only for a
        // non-zero status.
        fixture.set_lsblk(json.toStdString(), status, status ? "lsblk: kaputt" : "");
        GrubRepairApp& app = fixture.build();
        // QCOMPARE leaves the test when it fails, so shown[0] below is read only if there is
        // exactly one dialog.
        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        const ShownDialog& dialog = fixture.dialogs.shown[0];
        QCOMPARE(dialog.kind, DialogKind::Error);
        QCOMPARE(dialog.title, std::string("错误"));
        QString text = QString::fromStdString(dialog.text);
        QVERIFY2(text.startsWith("无法扫描分区: " + reason), qPrintable(text));
        QVERIFY(text.endsWith("\n请确保您有sudo权限并已安装lsblk。"));
        WindowFixture::drain_events();
        QStringList lines = fixture.log_messages();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("正在扫描分区..."));
        QVERIFY2(lines[1].startsWith("分区扫描失败: " + reason), qPrintable(lines[1]));
        // After a failed scan the start button is enabled although the root list is empty. This
        // differs from a good scan with no root chosen, where window_geometry_and_defaults expects
        // it disabled.
        QVERIFY(app.start_button->isEnabled());
        QVERIFY(app.rescan_button->isEnabled());
        QCOMPARE(app.root_partition_combo->count(), 0);
    }

    void system_information_data() {
        QTest::addColumn<MachineSetup>("machine");
        QTest::addColumn<QString>("bits_line");
        QTest::addColumn<QString>("live_line");
        QTest::addColumn<QString>("secure_boot_line");
        QTest::addColumn<bool>("uefi");
        // On a BIOS boot mokutil has no variables to read.
        QTest::newRow("BIOS live system")
            << MachineSetup{false, "64", false, true} << "EFI位数: 64位 | " << "Live环境: 是 | "
            << "Secure Boot: 不适用（BIOS 启动）" << false;
        QTest::newRow("32-bit UEFI, Secure Boot on")
            << MachineSetup{true, "32", true, false} << "EFI位数: 32位 | " << "Live环境: 否 | "
            << "Secure Boot: 已启用" << true;
        QTest::newRow("UEFI, Secure Boot unreadable")
            << MachineSetup{true, "64", false, true} << "EFI位数: 64位 | " << "Live环境: 否 | "
            << "Secure Boot: 未知" << true;
    }
    void system_information() {
        QFETCH(MachineSetup, machine);
        QFETCH(QString, bits_line);
        QFETCH(QString, live_line);
        QFETCH(QString, secure_boot_line);
        QFETCH(bool, uefi);
        WindowFixture fixture(one_disk_one_partition(), machine);
        GrubRepairApp& app = fixture.build();
        // The label is one text with line feeds. The first three lines keep their trailing " | "
        // separator, the last has none, so the expected strings must include it.
        QStringList lines = app.system_info_label->text().split('\n');
        QCOMPARE(lines, (QStringList{"架构: " + machine_name() + " | ", bits_line, live_line, secure_boot_line}));
        QCOMPARE(app.uefi_check->text(), QString("使用 UEFI 模式 (Live环境检测为%1)").arg(uefi ? "UEFI" : "BIOS"));
        QCOMPARE(app.uefi_check->isChecked(), uefi);
        QCOMPARE(app.is_uefi_mode, uefi);
        // The hint label exists only on a UEFI boot and the pointer is null otherwise, so the
        // checks below stand behind the same condition.
        QCOMPARE(app.live_uefi_hint != nullptr, uefi);
        if (uefi) {
            auto* grid = qobject_cast<QGridLayout*>(app.uefi_check->parentWidget()->layout());
            // getItemPosition writes nothing for an index that is not in the layout. The start
            // values then remain and the comparisons fail, instead of passing by chance.
            int row = -1, column = -1, rows = 0, columns = 0;
            grid->getItemPosition(grid->indexOf(app.live_uefi_hint), &row, &column, &rows, &columns);
            QCOMPARE(row, 2);
            QCOMPARE(columns, 2);
            QCOMPARE(app.live_uefi_hint->text(), QStringLiteral("⚠️ Live 环境以 UEFI 模式启动，建议保持 UEFI 模式选中"));
            // The window is not shown in this test, and a colour from a style sheet enters the
            // palette only when the widget is polished, so polishing is forced before the colour
            // is read.
            app.live_uefi_hint->ensurePolished();
            QCOMPARE(app.live_uefi_hint->palette().color(QPalette::WindowText), QColor("orange"));
        }
    }

    void window_geometry_and_defaults() {
        WindowFixture fixture(one_disk_one_partition());
        GrubRepairApp& app = fixture.build();
        fixture.window().show();
        // Widths and positions are settled only once the window is on screen, and the size checks
        // below depend on them.
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window()));
        QCOMPARE(fixture.window().windowTitle(), QStringLiteral("Linux GRUB 引导修复工具 v2.0"));
        QCOMPARE(fixture.window().size(), QSize(643, 750));
        QCOMPARE(fixture.window().minimumSize(), QSize(643, 600));
        // Nothing is cut off on the right: the page fits beside the scrollbar.
        QVERIFY2(app.main_frame->width() <= app.canvas->viewport()->width(),
                 qPrintable(QString("%1 > %2").arg(app.main_frame->width()).arg(app.canvas->viewport()->width())));
        // The comparison is sensitive to order: findChildren follows the order of the child
        // widgets, so moving a group or creating it earlier changes this list.
        QStringList titles;
        for (auto* group : app.main_frame->findChildren<QGroupBox*>()) titles << group->title();
        QCOMPARE(titles, (QStringList{"系统信息", "磁盘概览（单击分区选为根分区，单击 ESP 选为 EFI 系统分区）",
                                      "1. 选择目标系统分区", "2. 选择GRUB安装目标", "3. 高级选项", "修复日志"}));
        QVERIFY(!app.hybrid_check->isChecked());
        QVERIFY(app.fallback_check->isChecked());
        QVERIFY(app.firmware_entry_check->isChecked());
        QVERIFY(app.force_install_check->isChecked());
        QCOMPARE(app.bootloader_id_entry->text(), QStringLiteral("GRUB"));
        // The button's own text, its G the mnemonic (Alt+G).
        QCOMPARE(app.start_button->text(), QStringLiteral("🔧 开始修复 &GRUB"));
        QCOMPARE(app.rescan_button->text(), QStringLiteral("🔄 重新扫描分区(&R)"));
        // Nothing chosen yet: the start button waits for a root and says so.
        QVERIFY(!app.start_button->isEnabled() && app.rescan_button->isEnabled());
        QCOMPARE(app.start_reason_label->text(), QStringLiteral("无法开始：请先选择根分区"));
        // isHidden() tells that the frame itself was hidden; isVisible() would also be false
        // because of a hidden parent.
        QVERIFY(app.btrfs_frame->isHidden());
        // The hidden Btrfs row keeps its place between the root and /boot rows.
        auto* grid = qobject_cast<QGridLayout*>(app.root_partition_combo->parentWidget()->layout());
        int row = -1, column = -1, rows = 0, columns = 0;
        grid->getItemPosition(grid->indexOf(app.btrfs_frame), &row, &column, &rows, &columns);
        QCOMPARE(row, 1);
        QCOMPARE(columns, 2);
        app.btrfs_frame->show();
        // Showing the frame only requests a new layout. The events must run before y() gives the
        // new positions.
        QApplication::processEvents();
        QVERIFY(app.btrfs_frame->y() > app.root_partition_combo->y());
        QVERIFY(app.btrfs_frame->y() < app.boot_partition_combo->y());
    }

    void fonts_get_dejavu_families_and_sizes() {
        // The application font is shared by the whole test process, so it is kept here and put
        // back at the end.
        QFont previous = QApplication::font();
        QFont bold_start = previous;
        bold_start.setFamilies({"Serif"});
        bold_start.setBold(true);
        QApplication::setFont(bold_start);
        setup_safe_fonts();
        QCOMPARE(QApplication::font().family(), QStringLiteral("DejaVu Sans"));
        QCOMPARE(QApplication::font().pointSize(), 10);
        QVERIFY(QApplication::font().bold());  // only family and size change
        // Fonts can be set per widget class. Entry fields get the proportional family, plain text
        // views the monospaced one, and header views 12 points where the others checked have 10.
        QCOMPARE(QApplication::font("QComboBox").family(), QStringLiteral("DejaVu Sans"));
        QCOMPARE(QApplication::font("QLineEdit").family(), QStringLiteral("DejaVu Sans"));
        QCOMPARE(QApplication::font("QPlainTextEdit").family(), QStringLiteral("DejaVu Sans Mono"));
        QCOMPARE(QApplication::font("QMenu").pointSize(), 10);
        QCOMPARE(QApplication::font("QHeaderView").pointSize(), 12);
        QApplication::setFont(previous);
    }

    void font_that_fails_does_not_stop_the_others() {
        // The header starts with a different family and size, so DejaVu Sans at 12 points below
        // can only come from this call.
        QApplication::setFont(QFont("Serif", 7), "QHeaderView");
        std::vector<std::string> tried;
        // The role is recorded before the throw, so the failed one is listed too. "text" comes
        // second; the three roles after it show that the exception is caught per font and the loop
        // goes on.
        apply_safe_fonts([&tried](const NamedFont& font) {
            tried.push_back(font.role);
            if (font.role == "text") throw std::runtime_error("cannot set");
            set_named_font(font);
        });
        QCOMPARE(tried, (std::vector<std::string>{"default", "text", "fixed", "menu", "heading"}));
        QCOMPARE(QApplication::font("QHeaderView").family(), QStringLiteral("DejaVu Sans"));
        QCOMPARE(QApplication::font("QHeaderView").pointSize(), 12);
    }

    // The result is the delta divided by 120, cut toward zero, with the sign turned, as scroll
    // bars grow downward. 250 / 120 gives 2, so -2; -250 gives 2, where rounding down would give
    // 3. Anything smaller than one notch, such as -119, gives 0.
    void wheel_units_data() {
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("units");
        QTest::newRow("+120 one up") << 120 << -1;
        QTest::newRow("-240 two down") << -240 << 2;
        QTest::newRow("-360 three down") << -360 << 3;
        QTest::newRow("+60 nothing") << 60 << 0;
        QTest::newRow("-60 nothing") << -60 << 0;
        QTest::newRow("-119 nothing") << -119 << 0;
        QTest::newRow("+250 truncated to two up") << 250 << -2;
        QTest::newRow("-250 truncated to two down") << -250 << 2;
    }
    void wheel_units() {
        QFETCH(int, delta);
        QFETCH(int, units);
        QCOMPARE(wheel_scroll_units(delta), units);
    }

    // Over a drop-down list the wheel scrolls the page, not the choice.
    void wheel_scrolls_page_from_every_widget_data() {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("units");
        QTest::newRow("root list, down") << "root_partition_combo" << -240 << 2;
        QTest::newRow("disk list, up") << "target_disk_combo" << 120 << -1;
        QTest::newRow("check box, small delta") << "hybrid_check" << -60 << 0;
        QTest::newRow("button, down") << "start_button" << -120 << 1;
    }
    void wheel_scrolls_page_from_every_widget() {
        QFETCH(QString, widget);
        QFETCH(int, delta);
        QFETCH(int, units);
        std::vector<std::string> parts;
        // Three partitions give the root list a neighbour on both sides of index 1, so a wheel
        // turn that changed the choice in either direction would be noticed.
        for (int i = 1; i <= 3; ++i) parts.push_back(lsblk_device("sda" + std::to_string(i), "part", "ext4", "1G"));
        WindowFixture fixture(lsblk_document({lsblk_device("sda", "disk", "", "3G", "", parts)}));
        GrubRepairApp& app = fixture.build();
        fixture.window().resize(643, 600);
        fixture.window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window()));
        app.root_partition_combo->setCurrentIndex(1);
        app.target_disk_combo->setCurrentIndex(0);
        QScrollBar* bar = app.canvas->verticalScrollBar();
        // Room is needed so that the ends of the bar cannot hide a wrong distance. The bar starts
        // at 3 steps; the rows move it to 5 at most and to 2 at least, well within more than 6.
        QVERIFY2(bar->maximum() > 6 * bar->singleStep(), "the page must be taller than the window");
        bar->setValue(3 * bar->singleStep());
        int before = bar->value();
        // The lookup goes by object name, so the widgets named in the rows must carry their
        // member's name as objectName.
        auto* target = app.main_frame->findChild<QWidget*>(widget);
        QVERIFY(target != nullptr);
        send_wheel(target, delta);
        QCOMPARE(bar->value(), before + units * bar->singleStep());
        QCOMPARE(app.root_partition_combo->currentIndex(), 1);
        QCOMPARE(app.target_disk_combo->currentIndex(), 0);
    }

    // The log view scrolls its own text and the page.
    void wheel_over_log_view_scrolls_both() {
        WindowFixture fixture(one_disk_one_partition());
        GrubRepairApp& app = fixture.build();
        fixture.window().resize(643, 600);
        fixture.window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&fixture.window()));
        // Enough lines to overflow the view. The last check needs the log to stand below its top,
        // so it relies on the view following the appended text.
        for (int i = 0; i < 200; ++i) app.log_text->append_line("line", "info");
        QScrollBar* page = app.canvas->verticalScrollBar();
        QScrollBar* log = app.log_text->verticalScrollBar();
        // From the bottom, the page has room to move up by a full step.
        page->setValue(page->maximum());
        int page_before = page->value();
        int log_before = log->value();
        // A scroll area receives its wheel events on the viewport, not on the outer widget.
        send_wheel(app.log_text->viewport(), 120);
        QCOMPARE(page->value(), page_before - page->singleStep());
        // Only the direction is checked here, while the page must move by exactly one step.
        QVERIFY(log->value() < log_before);
    }
};

// Creates the one QApplication that the tests share, then runs the slots in order of declaration.
// The class is declared in this source file, so the moc output must be included after it.
QTEST_MAIN(WindowStartupTest)
#include "window_startup_test.moc"
