// Stopping a repair from the window: the stop button and closing the
// window during a run. The command under way finishes, the run stops at
// the next stage boundary and unmounts; the window closes only after that.
#include <QComboBox>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <atomic>
#include <mutex>

#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

// A backend whose repair runs one long "command" (until released) in its
// preparation stage, then checks for a stop at the boundary as the real
// sequence does.
struct SlowBackend {
    std::atomic<bool> in_command{false};
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::vector<std::string> steps;

    void record(const std::string& step) {
        std::lock_guard lock(mutex);
        steps.push_back(step);
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return steps;
    }

    RepairCalls calls() {
        RepairCalls c;
        c.mount = [this](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                         const std::optional<std::string>&) {
            record("mount");
            return MountResult{true, "/mnt_grub_repair_1", ""};
        };
        c.detect_distro = [](const Target&) { return std::string("debian"); };
        c.repair = [this](Target& target, const RepairRequest&, const std::string&, const StopRequested& stop) {
            target.enter_stage(RepairStage::Prepare);
            in_command = true;
            for (int i = 0; i < 1000 && !release; ++i) QThread::msleep(10);
            record(release ? "command finished" : "command timed out");
            if (stop()) return OpResult{false, "stopped"};
            target.enter_stage(RepairStage::InstallGrub);
            record("grub-install");
            target.enter_stage(RepairStage::GenerateConfig);
            return OpResult{true, ""};
        };
        c.unmount = [this](const std::string&) {
            record("unmount");
            return OpResult{true, ""};
        };
        return c;
    }
};

GrubRepairApp& ready_window(WindowFixture& fixture, SlowBackend& backend) {
    fixture.calls.repair = backend.calls();
    GrubRepairApp& app = fixture.build();
    app.uefi_check->setChecked(false);
    const int index = app.root_partition_combo->findText("/dev/sda2 (ext4 - 60.0 GiB)");
    app.root_partition_combo->setCurrentIndex(index);
    emit app.root_partition_combo->activated(index);
    WindowFixture::drain_events();
    fixture.window().show();
    return app;
}

}  // namespace

class RepairStopTest : public QObject {
    Q_OBJECT
private slots:
    // How the stop is asked for, and what the user answers when closing.
    void stop_waits_for_the_command_then_unmounts_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("window_closed");
        QTest::newRow("stop button") << "button" << true << true << false;
        QTest::newRow("window closed, yes") << "close" << true << true << true;
        QTest::newRow("window closed, no") << "close" << false << false << false;
    }
    void stop_waits_for_the_command_then_unmounts() {
        QFETCH(QString, how);
        QFETCH(bool, answer);
        QFETCH(bool, stopped);
        QFETCH(bool, window_closed);
        WindowFixture fixture(esp_and_root_machine_json());
        SlowBackend backend;
        GrubRepairApp& app = ready_window(fixture, backend);
        QVERIFY(!app.stop_button->isVisible());
        app.start_button->click();
        QTRY_VERIFY(backend.in_command.load());
        QTRY_VERIFY(app.stop_button->isVisible());
        QCOMPARE(app.stop_button->text(), QStringLiteral("⏹ 停止修复(&T)"));

        if (how == "button") {
            app.stop_button->click();
            QVERIFY(!app.stop_button->isEnabled());
        } else {
            fixture.dialogs.answers = {answer};
            QVERIFY(!fixture.window().close());  // refused while the run goes on
            QCOMPARE(fixture.dialogs.questions.size(), size_t(1));
            QCOMPARE(fixture.dialogs.questions[0].title, std::string("修复正在进行"));
        }
        QVERIFY(fixture.window().isVisible());
        QCOMPARE(app.repair().stop_requested(), stopped);
        // The command under way is not cut off: the run still waits for it.
        QTest::qWait(100);
        QVERIFY(app.repair_running());
        backend.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!app.repair_running(), 10'000);
        WindowFixture::drain_events();

        const std::vector<std::string> expected =
            stopped ? std::vector<std::string>{"mount", "command finished", "unmount"}
                    : std::vector<std::string>{"mount", "command finished", "grub-install", "unmount"};
        QCOMPARE(backend.recorded(), expected);
        QCOMPARE(fixture.window().isVisible(), !window_closed);
        QVERIFY(!app.stop_button->isVisible());
        QVERIFY(!fixture.dialogs.shown.empty());
        QCOMPARE(fixture.dialogs.shown.back().title, std::string(stopped ? "修复已中断" : "修复成功"));
        if (stopped) QVERIFY(fixture.log_messages().contains("修复被中断，跳过剩余步骤，卸载目标系统"));
    }

    // Without a run the window closes at once, without a question; the
    // stop button does nothing.
    void closes_at_once_without_a_run() {
        WindowFixture fixture(esp_and_root_machine_json());
        SlowBackend backend;
        GrubRepairApp& app = ready_window(fixture, backend);
        QVERIFY(!app.repair().stop());
        QVERIFY(fixture.window().close());
        QVERIFY(fixture.dialogs.questions.empty());
    }
};

QTEST_MAIN(RepairStopTest)
#include "repair_stop_test.moc"
