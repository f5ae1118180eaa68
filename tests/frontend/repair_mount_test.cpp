// Repair runs started from the window against the real mount code: a root
// that cannot be mounted, and a whole run on a loop-device image whose root
// holds the chroot fixture (the target's GRUB tools are stand-ins).
#include <QComboBox>
#include <QRegularExpression>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>

#include "chroot_fixture.h"
#include "console_capture.h"
#include "loop_image.h"
#include "progress_panel.h"
#include <QProgressBar>
#include "platform/system_root.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;
namespace fs = std::filesystem;

namespace {

const std::string MOUNT_PREFIX = "/mnt_grub_repair_";
const QString SEPARATOR(60, '=');

// The tool's mount points that a run named in its lines.
std::set<std::string> mount_points_named(const QStringList& lines) {
    static const QRegularExpression pattern("/mnt_grub_repair_\\d+(?:_\\d+)?");
    std::set<std::string> found;
    for (const auto& line : lines) {
        auto matches = pattern.globalMatch(line);
        while (matches.hasNext()) found.insert(matches.next().captured().toStdString());
    }
    return found;
}

// What a run left behind: mounts at or below its mount points or of the
// given device's partitions, and its mount point directories.
std::vector<std::string> leftovers(const std::string& device, const std::set<std::string>& mount_points) {
    std::vector<std::string> found;
    std::ifstream mounts("/proc/self/mounts");
    std::string source, target, rest;
    while (mounts >> source >> target && std::getline(mounts, rest)) {
        bool below = false;
        for (const auto& point : mount_points) below = below || target.rfind(point, 0) == 0;
        if (below || (!device.empty() && source.rfind(device + "p", 0) == 0))
            found.push_back("mount " + source + " on " + target);
    }
    std::error_code ec;
    for (const auto& point : mount_points)
        if (fs::exists(point, ec)) found.push_back("directory " + point);
    return found;
}

// Takes down whatever a failing run left at its own mount points (and only
// there: other programs' mount points are none of its business), so a failed
// test does not leave the machine mounted.
class MountPointJanitor {
public:
    ~MountPointJanitor() {
        for (const auto& dir : mount_points) {
            run_quiet({"umount", "-R", "-l", dir});
            std::error_code ec;
            fs::remove(dir, ec);
        }
    }
    std::set<std::string> mount_points;
};

// `expected` appear in `lines` in this order (other lines may stand between).
int find_in_order(const QStringList& lines, const QStringList& expected) {
    int at = 0;
    for (const auto& wanted : expected) {
        int found = int(lines.indexOf(wanted, at));
        if (found < 0) return -1 - int(&wanted - expected.data());
        at = found + 1;
    }
    return at;
}

// The messages of console lines ("[INFO] text"), first lines only.
QStringList console_messages(const std::string& console) {
    QStringList messages;
    for (const QString& line : QString::fromStdString(console).split('\n')) {
        static const QRegularExpression prefix("^\\[(DEBUG|INFO|WARN|ERROR|SUCCESS|STEP)\\] ");
        auto match = prefix.match(line);
        if (match.hasMatch()) messages << line.mid(match.capturedLength());
    }
    return messages;
}

}  // namespace

QString joined(const std::vector<std::string>& items) {
    QStringList texts;
    for (const auto& item : items) texts << QString::fromStdString(item);
    return texts.join('\n');
}

class RepairMountTest : public QObject {
    Q_OBJECT
private slots:
    // A root device that does not exist: one error line and one dialog, no
    // unmount, no closing banner, both buttons back.
    void failed_mount() {
        MountPointJanitor janitor;
        std::string json = lsblk_document({lsblk_device(
            "sdzz", "disk", "", "1G", "", {lsblk_device("sdzz9", "part", "ext4", "1G")})});
        MachineSetup machine;
        machine.refuse_mount = false;
        WindowFixture fixture(json, machine);
        GrubRepairApp& app = fixture.build();
        set_system_root("/");
        choose(app.root_partition_combo, "/dev/sdzz9 (ext4 - 1.0 GiB)");
        QCOMPARE(app.target_disk_combo->currentText(), QStringLiteral("/dev/sdzz (1.0 GiB)"));
        app.start_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(!app.repair_running(), 60'000);
        WindowFixture::drain_events();
        QStringList lines = fixture.log_messages();
        janitor.mount_points = mount_points_named(lines);
        QStringList errors = lines.filter(QRegularExpression("^挂载失败: "));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(lines.indexOf("正在挂载目标系统分区...") < lines.indexOf(errors[0]), qPrintable(lines.join('\n')));
        QVERIFY(!lines.contains("正在卸载目标系统分区..."));
        QVERIFY(!lines.contains("GRUB 修复过程结束"));
        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        QCOMPARE(fixture.dialogs.shown[0].title, std::string("修复失败"));
        QString error_start = errors[0].mid(QString("挂载失败: ").size());
        QVERIFY2(QString::fromStdString(fixture.dialogs.shown[0].text).startsWith("无法挂载目标系统:\n" + error_start),
                 fixture.dialogs.shown[0].text.c_str());
        QVERIFY(app.start_button->isEnabled() && app.rescan_button->isEnabled());
        QCOMPARE(joined(leftovers("", janitor.mount_points)), QString());
    }

    // A BIOS repair of a Debian-like root on a real partition: the closing
    // banner, the success dialog, the buttons back, and the worker's, the
    // backend's and the window's lines in the order they were produced.
    void full_run_on_loop_image() {
        if (auto why = loop_images_unavailable_reason(); !why.empty()) QSKIP(why.c_str());
        MountPointJanitor janitor;
        ChrootFixture target;
        target.set_os_release("ID=debian\nNAME=\"Debian GNU/Linux\"\n");
        target.lay_out_repairable_debian();
        std::unique_ptr<LoopImage> made;
        try {
            // A BIOS installation onto GPT needs a BIOS boot partition.
            made = std::make_unique<LoopImage>(96, PartitionTable::gpt,
                                               std::vector<PartitionSpec>{{64}, {1, GPT_BIOS_BOOT}, {0}});
            made->format_ext4(1);
            made->fill(1, target.root());
        } catch (const std::exception& e) {
            QFAIL(e.what());  // the image is taken down again by LoopImage itself
        }
        LoopImage& image = *made;
        std::string disk = image.device().substr(std::string("/dev/").size());
        // The pre-flight reads the partition types from lsblk too.
        std::string json = lsblk_document({lsblk_device(
            disk, "disk", "", "96M", R"("pttype": "gpt")",
            {lsblk_device(disk + "p1", "part", "ext4", "64M"),
             lsblk_device(disk + "p2", "part", "", "1M", std::string(R"("parttype": ")") + GPT_BIOS_BOOT + "\"")})});

        MachineSetup machine;
        machine.refuse_mount = false;
        WindowFixture fixture(json, machine);
        GrubRepairApp& app = fixture.build();
        set_system_root("/");
        choose(app.root_partition_combo, QString::fromStdString("/dev/" + disk + "p1 (ext4 - 64.0 MiB)"));
        app.target_disk_combo->setCurrentIndex(app.target_disk_combo->findText(QString::fromStdString("/dev/" + disk + " (96.0 MiB)")));
        QVERIFY(app.target_disk_combo->currentIndex() >= 0);
        // The console from the confirmation on: what the summary looked at
        // before the question is logged before the run and its view begin.
        std::optional<ConsoleCapture> console;
        auto fill_state = fixture.dialogs.observe;
        fixture.dialogs.observe = [&](ShownDialog& dialog) {
            if (fill_state) fill_state(dialog);
            if (!console) console.emplace();
        };
        app.start_button->click();
        QTRY_VERIFY_WITH_TIMEOUT(!app.repair_running(), 300'000);
        WindowFixture::drain_events();
        QVERIFY(console.has_value());
        QStringList backend_lines = console_messages(console->finish());
        QStringList lines = fixture.log_messages();
        janitor.mount_points = mount_points_named(lines);
        QCOMPARE(int(janitor.mount_points.size()), 1);
        const QString info = [&] { return lines.join('\n'); }();

        QCOMPARE(lines.mid(0, 3), (QStringList{SEPARATOR, "GRUB 引导修复过程开始", SEPARATOR}));
        int order = find_in_order(lines, {"根分区: /dev/" + QString::fromStdString(disk) + "p1",
                                          "正在挂载目标系统分区...", "正在检测目标系统发行版...", "检测到发行版: debian",
                                          "正在进入 Chroot 环境并修复 GRUB...", "GRUB 修复命令执行成功！",
                                          "正在卸载目标系统分区...", "所有分区已成功卸载"});
        QVERIFY2(order > 0, qPrintable(info));
        QCOMPARE(lines.mid(lines.size() - 3), (QStringList{SEPARATOR, "GRUB 修复过程结束", SEPARATOR}));
        // Every backend line reached the view, in the order it was logged,
        // between the window's own lines.
        QVERIFY(backend_lines.size() > 10);
        const int reached = find_in_order(lines, backend_lines);
        QVERIFY2(reached > 0, qPrintable("not in the view, or out of order: " +
                                         (reached < 0 ? backend_lines.at(-1 - reached) : QString()) + "\n" + info));
        int install = int(lines.indexOf(QRegularExpression(".*grub-install --target=i386-pc .*" +
                                                            QRegularExpression::escape(QString::fromStdString(image.device())))));
        QVERIFY2(install > lines.indexOf("正在进入 Chroot 环境并修复 GRUB..."), qPrintable(info));
        QVERIFY(install < lines.indexOf("GRUB 修复命令执行成功！"));

        QCOMPARE(fixture.dialogs.shown.size(), size_t(1));
        QCOMPARE(fixture.dialogs.shown[0].kind, DialogKind::Information);
        QCOMPARE(fixture.dialogs.shown[0].title, std::string("修复成功"));
        QCOMPARE(fixture.dialogs.shown[0].log_lines_before, int(fixture.log_lines().size()));
        QVERIFY(app.start_button->isEnabled() && app.rescan_button->isEnabled());
        // The kept log of the whole run: the view's lines, each with its level.
        QVERIFY(!app.repair().log_path().empty());
        QVERIFY(fixture.dialogs.shown[0].text.find("\n\n完整日志已保存到:\n" + app.repair().log_path()) != std::string::npos);
        QStringList kept;
        {
            std::ifstream file(app.repair().log_path());
            static const QRegularExpression prefix("^\\[\\d\\d:\\d\\d:\\d\\d\\] \\[[A-Z]+\\] ");
            for (std::string line; std::getline(file, line);) kept << QString::fromStdString(line).remove(prefix);
        }
        QCOMPARE(kept, lines);
        // The window shows the progress's end.
        QCOMPARE(app.progress_panel->bar->value(), 6);
        QCOMPARE(joined(leftovers(image.device(), janitor.mount_points)), QString());

        std::string mounted = image.mount(1);
        std::stringstream text;
        {
            std::ifstream cfg(mounted + "/boot/grub/grub.cfg");
            text << cfg.rdbuf();
        }
        image.unmount(mounted);
        QCOMPARE(text.str(), std::string("menuentry \"Debian GNU/Linux\" {\n}\n"));
    }
};

QTEST_MAIN(RepairMountTest)
#include "repair_mount_test.moc"
