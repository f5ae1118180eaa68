// Choosing a locked LUKS container in the window: the passphrase dialog
// (again after a wrong passphrase, nothing opened on cancel), the unlock
// off the GUI thread, the volumes inside chosen as root, and the repair
// run closing what the window opened. cryptsetup, pvs, vgchange and
// udevadm are stand-ins (this machine has no device-mapper).
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <chrono>
#include <thread>

#include "fake_luks_tools.h"
#include "fake_tools.h"
#include "temp_dir.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

const std::string PASSPHRASE = "Fenster-Schl\xc3\xbcssel 7q";
const FakeContainer VDB3{"/dev/vdb3", "c0ffee00-1111-4222-8333-444455556666", "vg0", {"root", "swap"}};
const QString LOCKED = QStringLiteral("/dev/vdb3 (crypto_LUKS - 20.0 GiB) [LUKS 🔒]");
const QString ROOT_LV = QStringLiteral("/dev/mapper/vg0-root (ext4 - 15.0 GiB) [LVM] ← /dev/vdb3");

// The machine before and after the container is opened.
std::string machine(bool open) {
    std::vector<std::string> inside;
    if (open) {
        inside.push_back(lsblk_device("luks-" + VDB3.uuid, "crypt", "LVM2_member", "20G", "",
                                      {lsblk_device("vg0-root", "lvm", "ext4", "15G"),
                                       lsblk_device("vg0-swap", "lvm", "swap", "5G")}));
    }
    return lsblk_document({lsblk_device(
        "vdb", "disk", "", "21G", "",
        {lsblk_device("vdb1", "part", "", "1M"), lsblk_device("vdb2", "part", "ext4", "1G"),
         lsblk_device("vdb3", "part", "crypto_LUKS", "20G", "\"uuid\": \"" + VDB3.uuid + "\", \"label\": \"crypt-sys\"",
                      inside)})});
}

// A machine whose /boot is a LUKS container of its own (no LVM inside),
// before and after it is opened.
const FakeContainer VDB2{"/dev/vdb2", "b0075eed-2222-4333-8444-555566667777", "", {}};
const QString LOCKED_BOOT = QStringLiteral("/dev/vdb2 (crypto_LUKS - 1.0 GiB) [LUKS 🔒]");

std::string boot_machine(bool open) {
    std::vector<std::string> inside;
    if (open) inside.push_back(lsblk_device("luks-" + VDB2.uuid, "crypt", "ext4", "1G"));
    return lsblk_document({lsblk_device(
        "vdb", "disk", "", "21G", "",
        {lsblk_device("vdb1", "part", "", "1M"),
         lsblk_device("vdb2", "part", "crypto_LUKS", "1G", "\"uuid\": \"" + VDB2.uuid + "\", \"label\": \"crypt-boot\"",
                      inside),
         lsblk_device("vdb3", "part", "ext4", "20G")})});
}

void choose_root(GrubRepairApp& app, const QString& text) {
    const int index = app.root_partition_combo->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    app.root_partition_combo->setCurrentIndex(index);
    emit app.root_partition_combo->activated(index);
}

void expect_no_passphrase(WindowFixture& fixture, const FakeLuksTools& fake) {
    const QString all = fixture.log_lines().join('\n');
    QVERIFY2(!all.contains(QString::fromStdString(PASSPHRASE)) && !all.contains("Schl"), qPrintable(all));
    for (const auto& d : fixture.dialogs.shown) QVERIFY2(d.text.find("Schl") == std::string::npos, d.text.c_str());
    QVERIFY2(fake.calls().find("Schl") == std::string::npos, fake.calls().c_str());
}

// A run whose backend is stand-ins: it mounts nothing, but it ends as a
// real one does, so the window's closing can be seen.
RepairCalls pretend_calls(const std::string& mount_point) {
    RepairCalls calls;
    calls.mount = [mount_point](const std::string& root, const std::optional<std::string>&,
                                const std::optional<std::string>&, const std::optional<std::string>&) {
        MountResult r;
        r.ok = true;
        r.mount_point = mount_point;
        r.layout.root_device = root;
        return r;
    };
    calls.detect_distro = [](const Target&) { return std::string("debian"); };
    calls.repair = [](Target&, const RepairRequest&, const std::string&, const StopRequested&) {
        return OpResult{true, ""};
    };
    calls.unmount = [](const std::string&) { return OpResult{true, ""}; };
    return calls;
}

class ContainerUnlockTest : public QObject {
    Q_OBJECT
private slots:
    // Wrong passphrase: the message and the dialog again; the right one:
    // unlocked off the GUI thread, the lists rescanned and the root volume
    // chosen; the repair closes the volume group and the mapping at its end.
    void wrong_then_right_then_repair_closes() {
        TempDir mount_point("unlock-target");
        WindowFixture fixture(machine(false));
        FakeTools tools;  // in front of the fixture's stand-ins
        FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
        fixture.calls.repair = pretend_calls(mount_point.path());
        std::atomic<bool> gui_answered_meanwhile{false};
        std::atomic<bool> release{false};
        fixture.calls.unlock = [&fixture, &release](UnlockedContainers& unlocked, const std::string& device,
                                                    const std::string& passphrase) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            UnlockResult result = unlocked.unlock(device, passphrase);
            if (result.status == UnlockStatus::Opened) fixture.set_lsblk(machine(true));
            return result;
        };
        GrubRepairApp& app = fixture.build();
        QVERIFY(app.root_partition_combo->findText(LOCKED) >= 0);
        fixture.dialogs.passphrases = {std::string("falsch"), PASSPHRASE};
        choose_root(app, LOCKED);
        QCOMPARE(fixture.dialogs.passphrase_questions.size(), size_t(1));
        QCOMPARE(fixture.dialogs.passphrase_questions[0].title, std::string("解锁加密卷"));
        QVERIFY(fixture.dialogs.passphrase_questions[0].text.find("/dev/vdb3（标签 crypt-sys）\nUUID: " + VDB3.uuid) !=
                std::string::npos);
        // The unlock waits; the window keeps answering, with its buttons off.
        QTimer::singleShot(0, [&] { gui_answered_meanwhile = true; });
        QTRY_VERIFY(gui_answered_meanwhile.load());
        QVERIFY(app.unlock().running());
        QVERIFY(!app.start_button->isEnabled() && !app.rescan_button->isEnabled());
        release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!app.unlock().running() && fixture.dialogs.passphrase_questions.size() == 2, 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(!app.unlock().running(), 20'000);
        WindowFixture::drain_events();
        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        QCOMPARE(fixture.dialogs.shown[0].title, std::string("密码错误"));
        QCOMPARE(fixture.dialogs.shown[0].text, std::string("密码错误，无法解锁 /dev/vdb3"));
        QVERIFY(fake.is_open(VDB3) && fake.is_active("vg0"));
        QCOMPARE(app.root_partition_combo->currentText(), ROOT_LV);
        // A logical volume leaves the disk to the user: until it is chosen,
        // the BIOS repair cannot start and the window says why.
        QVERIFY(!app.start_button->isEnabled());
        QCOMPARE(app.start_reason_label->text(), QStringLiteral("无法开始：BIOS 模式需要选择安装 GRUB 的目标磁盘"));
        expect_no_passphrase(fixture, fake);

        app.target_disk_combo->setCurrentIndex(app.target_disk_combo->findText("/dev/vdb (21.0 GiB)"));
        QVERIFY(app.start_button->isEnabled());
        app.start_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(!app.repair_running(), 20'000);
        WindowFixture::drain_events();
        QVERIFY2(!fake.is_open(VDB3) && !fake.is_active("vg0"), fake.calls().c_str());
        const std::string calls = fake.calls();
        const std::string closing =
            "vgchange -an --select vg_uuid=" + volume_group_uuid(VDB3) + "\ncryptsetup close luks-" + VDB3.uuid + "\n";
        QVERIFY2(calls.size() > closing.size() && calls.substr(calls.size() - closing.size()) == closing, calls.c_str());
        QVERIFY(fixture.log_messages().contains("本次解锁的加密卷已全部关闭"));
        expect_no_passphrase(fixture, fake);
    }

    // Cancel: nothing opened, no root chosen.
    void cancel_opens_nothing() {
        WindowFixture fixture(machine(false));
        FakeTools tools;
        FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
        GrubRepairApp& app = fixture.build();
        fixture.dialogs.passphrases = {std::nullopt};
        choose_root(app, LOCKED);
        WindowFixture::drain_events();
        QVERIFY(!app.unlock().running());
        QCOMPARE(fixture.dialogs.passphrase_questions.size(), size_t(1));
        QCOMPARE(app.root_partition_combo->currentIndex(), -1);
        QVERIFY(!app.selected_root_partition_info);
        QVERIFY(fixture.log_messages().contains("已取消解锁 /dev/vdb3"));
        QCOMPARE(fake.calls(), std::string());
        QVERIFY(!fake.is_open(VDB3));
    }

    // A locked container chosen in the /boot list asks for its passphrase as
    // the root list does; once open, its file system becomes /boot and the
    // root stays as chosen. Cancel leaves /boot empty and opens nothing.
    void boot_list_unlocks_too_data() {
        QTest::addColumn<bool>("give_passphrase");
        QTest::newRow("passphrase given") << true;
        QTest::newRow("cancelled") << false;
    }
    void boot_list_unlocks_too() {
        QFETCH(bool, give_passphrase);
        WindowFixture fixture(boot_machine(false));
        FakeTools tools;
        FakeLuksTools fake(tools, {VDB2}, PASSPHRASE);
        fixture.calls.unlock = [&fixture](UnlockedContainers& unlocked, const std::string& device,
                                          const std::string& passphrase) {
            UnlockResult result = unlocked.unlock(device, passphrase);
            if (result.status == UnlockStatus::Opened) fixture.set_lsblk(boot_machine(true));
            return result;
        };
        GrubRepairApp& app = fixture.build();
        choose_root(app, QStringLiteral("/dev/vdb3 (ext4 - 20.0 GiB)"));
        fixture.dialogs.passphrases = {give_passphrase ? std::optional<std::string>(PASSPHRASE) : std::nullopt};
        const int index = app.boot_partition_combo->findText(LOCKED_BOOT);
        QVERIFY2(index >= 0, qPrintable(LOCKED_BOOT));
        app.boot_partition_combo->setCurrentIndex(index);
        emit app.boot_partition_combo->activated(index);
        QTRY_VERIFY_WITH_TIMEOUT(!app.unlock().running(), 20'000);
        WindowFixture::drain_events();

        QCOMPARE(fixture.dialogs.passphrase_questions.size(), size_t(1));
        QVERIFY(fixture.dialogs.passphrase_questions[0].text.find("/dev/vdb2（标签 crypt-boot）\nUUID: " + VDB2.uuid) !=
                std::string::npos);
        QCOMPARE(fake.is_open(VDB2), give_passphrase);
        QCOMPARE(app.root_partition_combo->currentText(), QStringLiteral("/dev/vdb3 (ext4 - 20.0 GiB)"));
        const WindowChoices choices = app.collect_choices();
        QCOMPARE(choices.inputs.root, std::optional<std::string>("/dev/vdb3"));
        if (give_passphrase) {
            QCOMPARE(choices.inputs.boot, std::optional<std::string>("/dev/mapper/luks-" + VDB2.uuid));
        } else {
            QCOMPARE(app.boot_partition_combo->currentIndex(), -1);
            QVERIFY(!choices.inputs.boot);
            QVERIFY(fixture.log_messages().contains("已取消解锁 /dev/vdb2"));
            QCOMPARE(fake.calls(), std::string());
        }
        expect_no_passphrase(fixture, fake);
    }

    // Unlocked in the window and no repair run: closing the window closes it.
    void window_end_closes_what_it_opened() {
        const std::string path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
        auto fixture = std::make_unique<WindowFixture>(machine(false));
        {
            FakeTools tools;
            FakeLuksTools fake(tools, {VDB3}, PASSPHRASE);
            GrubRepairApp& app = fixture->build();
            fixture->dialogs.passphrases = {PASSPHRASE};
            choose_root(app, LOCKED);
            QTRY_VERIFY_WITH_TIMEOUT(!app.unlock().running(), 20'000);
            WindowFixture::drain_events();
            QVERIFY(fake.is_open(VDB3));
            fixture.reset();  // the window ends while the stand-ins are still there
            QVERIFY(!fake.is_open(VDB3));
            QVERIFY(!fake.is_active("vg0"));
        }
        ::setenv("PATH", path_before.c_str(), 1);
    }
};

}  // namespace

QTEST_MAIN(ContainerUnlockTest)
#include "container_unlock_test.moc"
