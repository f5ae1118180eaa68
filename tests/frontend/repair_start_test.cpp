// The start button through the window, with the backend's four calls
// replaced: the checks and their dialogs, what the window hands to the run,
// the order of lines and dialogs posted by the worker, and the buttons.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <mutex>
#include <stdexcept>

#include "log_view.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

// Runs the repair window with its real widgets on a made-up two-disk machine and checks what it
// logs, shows and passes on. A test puts the fake backend's calls into the fixture, builds the
// window, sets widgets and clicks start; wait_for_run() then lets the worker finish before the
// results are read. The worker writes into FakeBackend while the fixture collects dialogs and log
// lines, so call order, dialog order and log text can be compared afterwards. Tests of a refused
// start drain the event queue instead and expect the backend untouched.
std::string machine_json() {
    // Sizes and file systems here reappear in the combo texts the tests select by: sda1 with ext4
    // and 10G is found as "/dev/sda1 (ext4 - 10.0 GiB)". Changing one means changing those strings
    // as well.
    std::string sda = lsblk_device("sda", "disk", "", "100G", "",
                                   {lsblk_device("sda1", "part", "ext4", "10G"), lsblk_device("sda2", "part", "btrfs", "20G"),
                                    lsblk_device("sda3", "part", "ext4", "1G")});
    // This vfat partition is what index 1 of the ESP combo selects in the cases below, so a
    // further EFI candidate could shift that index.
    std::string nvme = lsblk_device("nvme0n1", "disk", "", "500G", "",
                                    {lsblk_device("nvme0n1p1", "part", "vfat", "512M", R"("label": "EFI")")});
    return lsblk_document({sda, nvme});
}

// The banners are compared as whole lines, so the length of the rule matters as much as the text
// between.
const QString SEPARATOR(60, '=');
const QStringList OPENING{SEPARATOR, "GRUB 引导修复过程开始", SEPARATOR};
const QStringList CLOSING{SEPARATOR, "GRUB 修复过程结束", SEPARATOR};

// The backend's calls, answering as the test says and recording what they got.
struct FakeBackend {
    // The defaults describe a run in which everything succeeds. The lambdas read these flags when
    // they are called, so a test sets them before it clicks start.
    bool mount_ok = true;
    bool repair_ok = true;
    bool unmount_ok = true;
    bool detect_throws = false;

    // Held while a call is appended. The tests read the list and the plain fields below without
    // it, either after wait_for_run() or when no run was started.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Optional keeps "no partition passed" apart from an empty string. The fields are also empty
    // if mount was never called, so a check for nullopt says more when the run is known to have
    // got that far.
    std::optional<std::string> mount_boot, mount_esp, mount_subvolume;
    std::string repair_disk, repair_id;
    bool repair_uefi = false, repair_hybrid = false, repair_fallback = false, repair_separate_boot = false;
    bool repair_firmware_entry = false;

    void record(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }

    // The lambdas keep a pointer to this object, which therefore has to stay alive and in place as
    // long as one of them can be called. The mutex member already rules out copying or moving it.
    RepairCalls calls_for_run() {
        RepairCalls fake;
        fake.mount = [this](const std::string& root, const std::optional<std::string>& boot,
                            const std::optional<std::string>& esp, const std::optional<std::string>& subvolume) {
            record("mount " + root);
            mount_boot = boot;
            mount_esp = esp;
            mount_subvolume = subvolume;
            // The mount point given here comes back in the records of the later calls, as in
            // "detect /mnt_grub_repair_1", which shows that the run passes on what mount returned.
            // "bad device" is looked for in the log and in the dialog.
            return mount_ok ? MountResult{true, "/mnt_grub_repair_1", ""} : MountResult{false, "", "bad device"};
        };
        fake.detect_distro = [this](const Target& target) -> std::string {
            // Recorded before the throw, so the failing case still lists the detection among its
            // calls.
            record("detect " + target.mount_point());
            if (detect_throws) throw std::runtime_error("os-release vanished");
            return "debian";
        };
        fake.repair = [this](Target&, const RepairRequest& request, const std::string&, const StopRequested&) {
            record("repair");
            repair_firmware_entry = request.options.firmware_entry;
            // No disk and an empty disk name both end up as "" here; the case without a disk
            // compares against that.
            repair_disk = request.disk.value_or("");
            repair_uefi = request.options.uefi;
            repair_hybrid = request.options.hybrid;
            repair_fallback = request.options.fallback;
            repair_id = request.options.bootloader_id;
            repair_separate_boot = request.separate_boot;
            return repair_ok ? OpResult{true, ""} : OpResult{false, "grub-install exploded"};
        };
        fake.unmount = [this](const std::string& mount_point) {
            record("unmount " + mount_point);
            return unmount_ok ? OpResult{true, ""} : OpResult{false, "target is busy"};
        };
        return fake;
    }
};

struct DialogLine {
    DialogKind kind;
    QString title;
};

}  // namespace

// Qt Test runs the private slots as tests, except those ending in _data, which fill the table for
// the slot of the same base name; that slot then runs once per row. Fixture and backend are built
// inside the test, so no state passes from one row to the next.
class RepairStartTest : public QObject {
    Q_OBJECT
private slots:
    // What cannot start is said beside the disabled start button, not in
    // an error box after a click.
    void refused_starts_data() {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("disk");
        QTest::addColumn<bool>("uefi");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no root") << "" << "/dev/sda (100.0 GiB)" << false << "无法开始：请先选择根分区";
        QTest::newRow("BIOS without disk") << "/dev/sda1 (ext4 - 10.0 GiB)" << "" << false
                                           << "无法开始：BIOS 模式需要选择安装 GRUB 的目标磁盘";
        // With both root and disk absent the reason names the root; UEFI mode lifts the need for a
        // disk but not for a root.
        QTest::newRow("no root, UEFI") << "" << "" << true << "无法开始：请先选择根分区";
        // An empty reason stands for "start allowed". The test then checks the widgets only and
        // does not click.
        QTest::newRow("UEFI without disk: may start") << "/dev/sda1 (ext4 - 10.0 GiB)" << "" << true << "";
    }
    void refused_starts() {
        QFETCH(QString, root);
        QFETCH(QString, disk);
        QFETCH(bool, uefi);
        QFETCH(QString, reason);
        WindowFixture fixture(machine_json());
        FakeBackend backend;
        fixture.calls.repair = backend.calls_for_run();
        GrubRepairApp& app = fixture.build();
        if (!root.isEmpty()) choose(app.root_partition_combo, root);
        // Set after the root, because the window can pick a disk by itself: the outcomes test gets
        // /dev/sda without choosing one. For an empty text findText gives -1 if no entry is empty,
        // and index -1 clears the selection.
        app.target_disk_combo->setCurrentIndex(app.target_disk_combo->findText(disk));
        app.uefi_check->setChecked(uefi);
        WindowFixture::drain_events();
        QCOMPARE(app.start_button->isEnabled(), reason.isEmpty());
        QCOMPARE(app.start_reason_label->text(), reason);
        QCOMPARE(app.start_reason_label->isHidden(), reason.isEmpty());
        if (!reason.isEmpty()) {
            // Taken before the click, which Qt ignores on a disabled button. Comparing the whole
            // list afterwards catches both an added line and a cleared log.
            QStringList lines_before = fixture.log_lines();
            app.start_button->click();
            WindowFixture::drain_events();
            QVERIFY(fixture.dialogs.shown.empty());
            QVERIFY(fixture.dialogs.confirmations.empty());
            QVERIFY(!app.repair_running());
            QVERIFY(backend.calls.empty());
            QCOMPARE(fixture.log_lines(), lines_before);  // nothing logged, nothing cleared
        }
        QVERIFY(app.rescan_button->isEnabled());
    }

    // The run's own checks stay behind the button: a start asked for
    // without the button still refuses with the same words.
    void run_checks_still_refuse() {
        WindowFixture fixture(machine_json());
        FakeBackend backend;
        fixture.calls.repair = backend.calls_for_run();
        GrubRepairApp& app = fixture.build();
        // Called directly, since a click on the disabled button would never reach the check. No
        // root has been chosen, so the first check has to refuse.
        app.start_repair_thread();
        WindowFixture::drain_events();
        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        QCOMPARE(fixture.dialogs.shown[0].text, std::string("请选择目标系统的根分区！"));
        QVERIFY(backend.calls.empty());
    }

    void uefi_without_esp_asks_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("no: nothing starts") << false;
        QTest::newRow("yes: runs without ESP") << true;
    }
    void uefi_without_esp_asks() {
        QFETCH(bool, answer);
        WindowFixture fixture(machine_json());
        FakeBackend backend;
        fixture.calls.repair = backend.calls_for_run();
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
        app.uefi_check->setChecked(true);
        // The answer must be ready before the click, because the question is asked while the click
        // is still being handled; the size check after it drains no events first.
        fixture.dialogs.answers = {answer};
        app.start_button->click();
        QCOMPARE(fixture.dialogs.questions.size(), size_t(1));
        QCOMPARE(fixture.dialogs.questions[0].title, std::string("警告"));
        QCOMPARE(fixture.dialogs.questions[0].text,
                 std::string("您选择了 UEFI 模式，但未选择 EFI 系统分区 (ESP)。\n这可能导致修复失败。是否继续？"));
        if (!answer) {
            QVERIFY(!app.repair_running());
            QVERIFY(app.start_button->isEnabled());
            // Gives a start that was wrongly queued the chance to reach the backend before the
            // list is found empty.
            WindowFixture::drain_events();
            QVERIFY(backend.calls.empty());
            return;
        }
        fixture.wait_for_run();
        QVERIFY(fixture.log_messages().contains("EFI 分区: 无"));
        QVERIFY(!backend.mount_esp.has_value());
    }

    // What the window reads from its widgets and hands to the run.
    void inputs_taken_from_window() {
        struct Case {
            const char* label;
            std::function<void(GrubRepairApp&)> set_up;
            // QVERIFY and QCOMPARE return from the function they stand in, so a failure in here
            // leaves only the lambda; the loop below has to ask whether the test has failed.
            std::function<void(const FakeBackend&, const QStringList&)> check;
        };
        const std::vector<Case> cases = {
            {"UEFI off, ESP and hybrid chosen: ESP named, not mounted",
             [](GrubRepairApp& app) {
                 app.efi_partition_combo->setCurrentIndex(1);
                 app.hybrid_check->setChecked(true);
             },
             [](const FakeBackend& backend, const QStringList& lines) {
                 QVERIFY(lines.contains("EFI 分区: /dev/nvme0n1p1"));
                 // The log names the chosen partition whatever the mode, while mount gets it only
                 // with UEFI on. The last case of this pair of settings, UEFI on, expects the same
                 // device to be passed.
                 QVERIFY(!backend.mount_esp.has_value());
                 QVERIFY(backend.repair_hybrid);
                 QVERIFY(!backend.repair_uefi);
             }},
            {"UEFI on with ESP, no disk",
             [](GrubRepairApp& app) {
                 app.uefi_check->setChecked(true);
                 app.efi_partition_combo->setCurrentIndex(1);
                 // Index -1 leaves the combo without a selection. UEFI mode accepts that, so the
                 // run starts and logs "N/A (UEFI only)" in place of a device.
                 app.target_disk_combo->setCurrentIndex(-1);
             },
             [](const FakeBackend& backend, const QStringList& lines) {
                 QVERIFY(lines.contains("目标磁盘: N/A (UEFI only)"));
                 QCOMPARE(backend.repair_disk, std::string());
                 QCOMPARE(backend.mount_esp, std::optional<std::string>("/dev/nvme0n1p1"));
                 QVERIFY(backend.repair_uefi);
             }},
            {"empty name entry, fallback off",
             [](GrubRepairApp& app) {
                 // An empty name does not reach the backend as empty: both the log and the request
                 // carry "GRUB".
                 app.bootloader_id_entry->clear();
                 app.fallback_check->setChecked(false);
             },
             [](const FakeBackend& backend, const QStringList& lines) {
                 QVERIFY(lines.contains("启动项名称: GRUB"));
                 QVERIFY(lines.contains("EFI Fallback: 否"));
                 QCOMPARE(backend.repair_id, std::string("GRUB"));
                 QVERIFY(!backend.repair_fallback);
                 QVERIFY(backend.repair_firmware_entry);
             }},
            {"firmware entry box off",
             [](GrubRepairApp& app) { app.firmware_entry_check->setChecked(false); },
             [](const FakeBackend& backend, const QStringList&) {
                 // Read together with the case before: there the fallback is off and the firmware
                 // entry stays on, here it is the reverse. Each box starts out checked and does
                 // not drag the other along.
                 QVERIFY(!backend.repair_firmware_entry);
                 QVERIFY(backend.repair_fallback);
             }},
            {"own name, /boot chosen",
             [](GrubRepairApp& app) {
                 app.bootloader_id_entry->setText("debian");
                 // findText needs the exact label. If it no longer matched, -1 would clear the
                 // selection and the checks for /dev/sda3 would fail.
                 app.boot_partition_combo->setCurrentIndex(app.boot_partition_combo->findText("/dev/sda3 (ext4 - 1.0 GiB)"));
             },
             [](const FakeBackend& backend, const QStringList& lines) {
                 QVERIFY(lines.contains("启动项名称: debian"));
                 QVERIFY(lines.contains("/boot 分区: /dev/sda3"));
                 QCOMPARE(backend.mount_boot, std::optional<std::string>("/dev/sda3"));
                 QVERIFY(backend.repair_separate_boot);
             }},
            {"empty /boot entry",
             [](GrubRepairApp& app) { app.boot_partition_combo->setCurrentIndex(0); },
             [](const FakeBackend& backend, const QStringList& lines) {
                 // Index 0 is the entry for no separate /boot. It has to arrive as nullopt, not as
                 // an empty path, and also turn off separate_boot.
                 QVERIFY(lines.contains("/boot 分区: 无"));
                 QVERIFY(!backend.mount_boot.has_value());
                 QVERIFY(!backend.repair_separate_boot);
             }},
            {"subvolume chosen, then a root that is not Btrfs: still passed",
             [](GrubRepairApp& app) {
                 choose(app.root_partition_combo, "/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]");
                 // The subvolumes are listed in the background after a Btrfs root is chosen, so
                 // "@" can be selected only once the listing has ended.
                 QTRY_VERIFY_WITH_TIMEOUT(!app.subvolumes_listing(), 20'000);
                 app.btrfs_subvolume_combo->setCurrentIndex(app.btrfs_subvolume_combo->findText("@"));
                 // Changing the root does not reset the subvolume choice, and the run passes it on
                 // without looking at the file system of the new root.
                 choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
             },
             [](const FakeBackend& backend, const QStringList& lines) {
                 QVERIFY(lines.contains("Btrfs 子卷: @"));
                 QCOMPARE(backend.mount_subvolume, std::optional<std::string>("@"));
             }},
            {"default subvolume entry gives none",
             [](GrubRepairApp& app) {
                 choose(app.root_partition_combo, "/dev/sda2 (btrfs - 20.0 GiB) [Btrfs]");
                 QTRY_VERIFY_WITH_TIMEOUT(!app.subvolumes_listing(), 20'000);
             },
             [](const FakeBackend& backend, const QStringList& lines) {
                 QVERIFY(lines.contains("Btrfs 子卷: 无"));
                 QVERIFY(!backend.mount_subvolume.has_value());
             }},
        };
        for (const auto& c : cases) {
            WindowFixture fixture(machine_json());
            // One subvolume in the output format of "btrfs subvolume list"; the path at its end,
            // "@", becomes the entry selected in the subvolume case.
            fixture.set_btrfs_listing("ID 256 gen 1 top level 5 path @\n");
            FakeBackend backend;
            fixture.calls.repair = backend.calls_for_run();
            GrubRepairApp& app = fixture.build();
            // A common starting point that allows a start in BIOS mode; set_up then changes only
            // what its case is about and may replace this root.
            choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
            c.set_up(app);
            app.start_button->click();
            fixture.wait_for_run();
            QStringList lines = fixture.log_messages();
            c.check(backend, lines);
            // Names the case, since the failure message itself points only to a line in a lambda.
            // The failed state lasts for the rest of the test, so cases after the first failure
            // are printed too.
            if (QTest::currentTestFailed()) qWarning("case: %s\n%s", c.label, qPrintable(lines.join('\n')));
            QVERIFY2(fixture.dialogs.questions.empty(), c.label);
        }
    }

    // Lines and dialogs of each outcome, in posting order; both buttons
    // come back after the last dialog.
    void outcomes_data() {
        QTest::addColumn<bool>("mount_ok");
        QTest::addColumn<bool>("repair_ok");
        QTest::addColumn<bool>("unmount_ok");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<QStringList>("dialog_titles");
        // One entry for each dialog title: the log line that must stand directly before the
        // dialog. "*banner*" and "*report*" are markers for the test, standing for the closing
        // banner and the diagnostic report.
        QTest::addColumn<QStringList>("dialog_after_line");
        QTest::addColumn<bool>("closing_banner");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("repaired") << true << true << true << false << QStringList{"修复成功"}
                                  << QStringList{"*banner*"} << true
                                  << QStringList{"mount /dev/sda1", "detect /mnt_grub_repair_1", "repair",
                                                 "unmount /mnt_grub_repair_1"};
        QTest::newRow("unmount failed") << true << true << false << false << QStringList{"修复完成，但有警告"}
                                        << QStringList{"*banner*"} << true
                                        << QStringList{"mount /dev/sda1", "detect /mnt_grub_repair_1", "repair",
                                                       "unmount /mnt_grub_repair_1"};
        // Two dialogs with the same title: one when the repair fails, one after the unmount and
        // the closing banner. A failed repair still goes through the whole ending.
        QTest::newRow("repair failed") << true << false << true << false << QStringList{"修复失败", "修复失败"}
                                       << QStringList{"GRUB 修复失败: grub-install exploded", "*banner*"}
                                       << true
                                       << QStringList{"mount /dev/sda1", "detect /mnt_grub_repair_1", "repair",
                                                      "unmount /mnt_grub_repair_1"};
        // Nothing was mounted, so the calls end with mount: no detection, no unmount and no
        // closing banner.
        QTest::newRow("mount failed") << false << true << true << false << QStringList{"修复失败"}
                                      << QStringList{"挂载失败: bad device"} << false << QStringList{"mount /dev/sda1"};
        // Detection throws, so repair is skipped, but the target is already mounted and has to be
        // unmounted before the error dialog.
        QTest::newRow("unexpected failure") << true << true << true << true << QStringList{"错误"}
                                            << QStringList{"*report*"} << false
                                            << QStringList{"mount /dev/sda1", "detect /mnt_grub_repair_1",
                                                           "unmount /mnt_grub_repair_1"};
    }
    void outcomes() {
        QFETCH(bool, mount_ok);
        QFETCH(bool, repair_ok);
        QFETCH(bool, unmount_ok);
        QFETCH(bool, throws);
        QFETCH(QStringList, dialog_titles);
        QFETCH(QStringList, dialog_after_line);
        QFETCH(bool, closing_banner);
        QFETCH(QStringList, calls);
        WindowFixture fixture(machine_json());
        FakeBackend backend;
        backend.mount_ok = mount_ok;
        backend.repair_ok = repair_ok;
        backend.unmount_ok = unmount_ok;
        backend.detect_throws = throws;
        fixture.calls.repair = backend.calls_for_run();
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
        app.start_button->click();
        // Checked straight after the click, before events are processed: both buttons must be
        // locked by the click itself, or a second click could start another run.
        QVERIFY(!app.start_button->isEnabled());
        QVERIFY(!app.rescan_button->isEnabled());
        fixture.wait_for_run();
        QVERIFY(app.start_button->isEnabled() && app.rescan_button->isEnabled());

        QStringList lines = fixture.log_messages();
        QCOMPARE(lines.mid(0, 3), OPENING);
        QCOMPARE(lines.mid(3, 6), (QStringList{"根分区: /dev/sda1", "/boot 分区: 无", "EFI 分区: 无",
                                               "目标磁盘: /dev/sda", "UEFI 模式: 否", "Btrfs 子卷: 无"}));
        // Compares two truth values, so a banner that appears where none is expected fails as well
        // as one that is absent.
        QCOMPARE(lines.mid(lines.size() - 3) == CLOSING, closing_banner);
        // Every mounted target is unmounted again, after an unexpected failure too.
        QCOMPARE(lines.contains("正在卸载目标系统分区..."), mount_ok);
        std::vector<std::string> expected_calls;
        for (const auto& call : calls) expected_calls.push_back(call.toStdString());
        QCOMPARE(backend.calls, expected_calls);

        QVERIFY(!app.repair().log_path().empty());
        const std::string kept_log_note = "\n\n完整日志已保存到:\n" + app.repair().log_path();
        QCOMPARE(int(fixture.dialogs.shown.size()), dialog_titles.size());
        for (int i = 0; i < dialog_titles.size(); ++i) {
            const ShownDialog& dialog = fixture.dialogs.shown[i];
            QCOMPARE(QString::fromStdString(dialog.title), dialog_titles[i]);
            // Shown while the run still held both buttons.
            QVERIFY(!dialog.start_enabled && !dialog.rescan_enabled);
            // Each dialog comes right after the line it belongs to.
            QVERIFY(dialog.log_lines_before > 0);
            // log_lines_before counts the lines in the log when the dialog came up, so the last of
            // them has index count - 1. With 12 lines, for example, that is lines[11].
            QString previous = lines[dialog.log_lines_before - 1];
            if (dialog_after_line[i] == "*banner*") {
                QCOMPARE(lines.mid(dialog.log_lines_before - 3, 3), CLOSING);
            } else if (dialog_after_line[i] == "*report*") {
                // The error line, the unmount, then the diagnostic report at "debug", then the dialog.
                int error_line = int(lines.indexOf(QRegularExpression("^发生未预期的错误: .*os-release vanished")));
                // A failed search gives -1, and index 0 belongs to the opening banner, so a real
                // match is above 0.
                QVERIFY2(error_line > 0, qPrintable(lines.join('\n')));
                int report_line = int(lines.indexOf(QRegularExpression("^诊断报告 .*")));
                QVERIFY2(report_line > error_line, qPrintable(lines.join('\n')));
                // Uses the line's index as a block number, which relies on each log line filling
                // exactly one text block.
                QTextBlock report = app.log_text->document()->findBlockByNumber(report_line);
                QCOMPARE(QTextCursor(report).charFormat().foreground().color(), QColor("gray"));
                QVERIFY(report.text().size() > 11);
                // Equality means that nothing was logged after the dialog: the report is complete
                // before the user sees the error.
                QCOMPARE(dialog.log_lines_before, int(lines.size()));
                QCOMPARE(dialog.text, "修复过程中发生错误:\nos-release vanished" + kept_log_note);
            } else {
                QCOMPARE(previous, dialog_after_line[i]);
            }
        }
        // Only the closing dialog names the kept log.
        if (!repair_ok) {
            QCOMPARE(fixture.dialogs.shown[0].text, std::string("GRUB 修复失败:\ngrub-install exploded"));
            QCOMPARE(fixture.dialogs.shown[1].text,
                     "GRUB 引导修复过程中发生错误。\n请检查日志并尝试手动修复。" + kept_log_note);
        }
        if (!mount_ok) QCOMPARE(fixture.dialogs.shown[0].text, "无法挂载目标系统:\nbad device" + kept_log_note);
    }

    // A dialog posted by the worker does not hold the worker: the run
    // finishes while the failed repair's first dialog is still open.
    void work_goes_on_while_dialog_is_shown() {
        WindowFixture fixture(machine_json());
        FakeBackend backend;
        backend.repair_ok = false;
        fixture.calls.repair = backend.calls_for_run();
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
        // Keeps the first dialog open until the run is over. If the worker waited for the dialog
        // to close, the two would wait for each other and the condition would not be met.
        fixture.dialogs.hold_open_until = [&app] { return !app.repair_running(); };
        app.start_button->click();
        fixture.wait_for_run();
        QVERIFY(fixture.dialogs.held_condition_met);
        QCOMPARE(fixture.dialogs.shown.size(), size_t(2));
    }

    // The run's log starts with its banner: lines posted just before the
    // start, not yet shown, do not survive the clearing either.
    void log_cleared_at_start() {
        WindowFixture fixture(machine_json());
        FakeBackend backend;
        fixture.calls.repair = backend.calls_for_run();
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
        app.uefi_check->click();
        app.uefi_check->click();  // back to BIOS; its lines are still queued
        app.start_button->click();
        fixture.wait_for_run();
        QStringList lines = fixture.log_messages();
        QCOMPARE(lines.mid(0, 3), OPENING);
        // The run logs its own mode line with a different ending, "UEFI 模式: 否", so this text would
        // have to come from the checkbox handler.
        QVERIFY(!lines.contains("UEFI 模式: 禁用"));
        QVERIFY(!lines.contains("正在扫描分区..."));
    }

    // Handlers used during a run change the window only; a second run takes
    // its inputs afresh.
    void second_run_takes_new_inputs() {
        WindowFixture fixture(machine_json());
        FakeBackend backend;
        fixture.calls.repair = backend.calls_for_run();
        GrubRepairApp& app = fixture.build();
        choose(app.root_partition_combo, "/dev/sda1 (ext4 - 10.0 GiB)");
        app.start_button->click();
        // The run has taken its inputs by the time click() returns, so this text must not reach
        // the first request.
        app.bootloader_id_entry->setText("changed");  // during the run
        fixture.wait_for_run();
        QCOMPARE(backend.repair_id, std::string("GRUB"));
        // Works only because wait_for_run() returns with the start button enabled again; a click
        // on a disabled button would do nothing and repair_id would keep its old value.
        app.start_button->click();
        fixture.wait_for_run();
        QCOMPARE(backend.repair_id, std::string("changed"));
        QCOMPARE(fixture.dialogs.shown.size(), size_t(2));
    }
};

// Supplies main() with the application object that the widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(RepairStartTest)
#include "repair_start_test.moc"
