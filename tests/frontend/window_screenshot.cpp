// Takes the README's pictures: the window on a sample machine (stand-in
// lsblk and friends, a UEFI-booted live system), a root chosen, grabbed
// from the X server; or, given a report text file, the report dialog
// showing it. Run under Xvfb:
//   xvfb-run -a -s "-screen 0 1024x800x24" window_screenshot docs/window.png
//   xvfb-run -a -s "-screen 0 1024x800x24" window_screenshot docs/report-dialog.png docs/report-example.txt
// or, with --preflight-question, the question a repair's pre-flight asks;
// with --summary, the summary a repair shows before it writes; with
// --progress, the window in the middle of a run (the repair held at its
// GRUB installation). The window is fitted to the screen as the program
// does, so QT_SCALE_FACTOR=2 or a 1024x600 screen shows what users see.
// With --verify-offer, --verify-running or --verify-result, the check of the
// repaired disk in a virtual machine: the closing dialog's offer, the
// window while it runs, its result. With --btrfs-root, a Btrfs root whose
// subvolume @ was chosen for the user. With --luks-locked, --luks-passphrase
// or --luks-unlocked, a machine whose system lies in LVM inside a LUKS
// container: the root list showing the locked container, the passphrase
// dialog, the window after the unlock with the root volume chosen.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "run/verify_run.h"

#include <atomic>

#include "dialogs.h"
#include "log_view.h"
#include "run/repair_summary.h"
#include "screen_fit.h"
#include "run/undo_run.h"
#include "window_fixture.h"

using namespace grub_repair;
using namespace grub_repair::testing;

namespace {

std::string sample_machine() {
    std::string nvme = lsblk_device(
        "nvme0n1", "disk", "", "476.9G", "",
        {lsblk_device("nvme0n1p1", "part", "vfat", "512M", R"("partlabel": "EFI System Partition")"),
         lsblk_device("nvme0n1p2", "part", "ext4", "60G"), lsblk_device("nvme0n1p3", "part", "swap", "8G"),
         lsblk_device("nvme0n1p4", "part", "LVM2_member", "408.4G", "",
                      {lsblk_device("vg0-home", "lvm", "xfs", "408.4G")})});
    std::string sda = lsblk_device("sda", "disk", "", "931.5G", "", {lsblk_device("sda1", "part", "btrfs", "931.5G")});
    return lsblk_document({nvme, sda});
}

// Debian's "encrypted LVM": /boot plain, the rest in a LUKS container.
std::string luks_machine(bool open) {
    std::vector<std::string> inside;
    if (open) {
        inside.push_back(lsblk_device("luks-3f6a9c2e-8b1d-4c57-a0e4-9d2b7f1c5e83", "crypt", "LVM2_member", "475.9G", "",
                                      {lsblk_device("vg0-root", "lvm", "ext4", "40G"),
                                       lsblk_device("vg0-swap", "lvm", "swap", "8G"),
                                       lsblk_device("vg0-home", "lvm", "ext4", "427.9G")}));
    }
    return lsblk_document({lsblk_device(
        "nvme0n1", "disk", "", "476.9G", "",
        {lsblk_device("nvme0n1p1", "part", "vfat", "512M", R"("partlabel": "EFI System Partition")"),
         lsblk_device("nvme0n1p2", "part", "ext4", "488M"),
         lsblk_device("nvme0n1p3", "part", "crypto_LUKS", "475.9G",
                      R"("uuid": "3f6a9c2e-8b1d-4c57-a0e4-9d2b7f1c5e83")", inside)})});
}

bool luks_mode(int argc, char** argv) {
    return argc == 3 && std::string(argv[2]).rfind("--luks-", 0) == 0;
}

// A UEFI repair's set as the undo lists it.
BackupManifest sample_backup() {
    BackupManifest m;
    m.stamp = "20261215T102233Z";
    m.created = "2026-12-15T10:22:33Z";
    m.inputs = {.devices = {.root_device = "/dev/nvme0n1p2", .esp_device = "/dev/nvme0n1p1"}, .options = {.uefi = true}};
    m.esp_uuid = "7A2C-19F0";
    auto add = [&m](const char* kind, const char* origin, std::string path, const char* state) {
        BackupItem item;
        item.kind = kind;
        item.origin = origin;
        item.path = std::move(path);
        item.state = state;
        m.items.push_back(item);
    };
    const std::string guid = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
    add("file", "esp", "/boot/efi/EFI/BOOT/BOOTX64.EFI", "changed");
    add("none", "esp", "/boot/efi/EFI/GRUB", "created");
    add("none", "esp", "/boot/efi/EFI/GRUB/grubx64.efi", "created");
    add("file", "target", "/boot/grub/grub.cfg", "changed");
    add("file", "target", "/boot/grub/grubenv", "changed");
    add("none", "target", "/boot/grub/x86_64-efi/normal.mod", "created");
    add("efi-variable", "efivarfs", "BootOrder" + guid, "changed");
    add("none", "efivarfs", "Boot0003" + guid, "created");
    return m;
}

// A check that reached its goal, as the README shows it.
VerifyOutcome sample_outcome() {
    VerifyOutcome outcome;
    outcome.status = VerifyStatus::GoalReached;
    outcome.furthest = StageSighting{BootStage::KernelRunning,
                                     "[    0.000000] Linux version 6.1.0-50-amd64 (debian-kernel@lists.debian.org)", false};
    outcome.stage_seconds = 21;
    outcome.firmware = VerifyFirmware::Ovmf;
    outcome.boot_path = "fallback";
    outcome.boot_option = "Boot0001 \"UEFI QEMU HARDDISK QM00003 \"";
    outcome.seconds = 22;
    outcome.memory_mib = 2048;
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [REPORT.txt]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    MachineSetup machine;
    machine.efi_firmware = true;
    WindowFixture fixture(luks_mode(argc, argv) ? luks_machine(false) : sample_machine(), machine);
    GrubRepairApp& app = fixture.build();
    fit_window_to_screen(&fixture.window());
    fixture.window().show();
    int root = app.root_partition_combo->findText("/dev/nvme0n1p2 (ext4 - 60G)");
    app.root_partition_combo->setCurrentIndex(root);
    emit app.root_partition_combo->activated(root);
    app.efi_partition_combo->setCurrentIndex(1);
    std::string output = argv[1];
    QWidget* shown = &fixture.window();
    if (luks_mode(argc, argv)) {
        const std::string mode = argv[2];
        const QString locked = QStringLiteral("/dev/nvme0n1p3 (crypto_LUKS - 475.9G) [LUKS 🔒]");
        if (mode == "--luks-passphrase") {
            MessageBoxDialogs boxes(&fixture.window());
            int status = 1;
            QTimer::singleShot(1500, [&] {
                QWidget* box = QApplication::activeModalWidget();
                if (!box) return application.quit();
                if (auto* entry = box->findChild<QLineEdit*>("passphrase_entry")) entry->setText("geheim123");
                QCoreApplication::processEvents();
                QRect frame = box->frameGeometry();
                QPixmap shot = box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
                status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
                box->close();
            });
            boxes.ask_passphrase("解锁加密卷", "LUKS 加密卷 /dev/nvme0n1p3\nUUID: 3f6a9c2e-8b1d-4c57-a0e4-9d2b7f1c5e83"
                                               "\n\n输入密码解锁后，可以选择其中的系统分区。");
            return status;
        }
        app.canvas->verticalScrollBar()->setValue(app.root_partition_combo->mapTo(app.main_frame, QPoint(0, 0)).y() - 120);
        if (mode == "--luks-locked") {
            app.root_partition_combo->setCurrentIndex(app.root_partition_combo->findText(locked));
            QTimer::singleShot(500, [&] { app.root_partition_combo->showPopup(); });
        } else {  // --luks-unlocked
            app.unlock_call = [&fixture](UnlockedContainers&, const std::string& device, const std::string&) {
                fixture.set_lsblk(luks_machine(true));
                UnlockResult result;
                result.status = UnlockStatus::Opened;
                result.mapping_path = "/dev/mapper/luks-3f6a9c2e-8b1d-4c57-a0e4-9d2b7f1c5e83";
                result.new_devices = {result.mapping_path, "/dev/mapper/vg0-root", "/dev/mapper/vg0-swap",
                                      "/dev/mapper/vg0-home"};
                (void)device;
                return result;
            };
            fixture.dialogs.passphrases = {std::string("geheim123")};
            const int index = app.root_partition_combo->findText(locked);
            app.root_partition_combo->setCurrentIndex(index);
            emit app.root_partition_combo->activated(index);
            while (app.unlock_running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            app.boot_partition_combo->setCurrentIndex(app.boot_partition_combo->findText("/dev/nvme0n1p2 (ext4 - 488M)"));
            app.efi_partition_combo->setCurrentIndex(1);
        }
        int status = 1;
        QTimer::singleShot(1500, [&] {
            app.log_text->verticalScrollBar()->setValue(app.log_text->verticalScrollBar()->maximum());
            QCoreApplication::processEvents();
            QRect frame = fixture.window().frameGeometry();
            QWidget* popup = QApplication::activePopupWidget();
            if (popup) frame = frame.united(popup->frameGeometry());
            QPixmap shot = fixture.window().screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
            std::printf("%dx%d -> %s\n", shot.width(), shot.height(), output.c_str());
            application.quit();
        });
        application.exec();
        return status;
    }
    if (argc == 3 && std::string(argv[2]) == "--summary") {
        MessageBoxDialogs boxes(&fixture.window());
        int status = 1;
        QTimer::singleShot(1500, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box) return application.quit();
            QRect frame = box->frameGeometry();
            QPixmap shot = box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
            box->close();
        });
        boxes.confirm(REPAIR_SUMMARY_TITLE, repair_summary_text(app.collect_choices().inputs), "开始修复(&S)", "取消");
        return status;
    }
    std::atomic<bool> shot_taken{false};
    if (argc == 3 && std::string(argv[2]) == "--progress") {
        // A stand-in backend whose repair waits at the GRUB installation
        // until the picture is taken.
        RepairCalls calls;
        calls.mount = [](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&,
                         const std::optional<std::string>&) { return MountResult{true, "/mnt_grub_repair_1", ""}; };
        calls.detect_distro = [](const Target&) { return std::string("debian"); };
        calls.repair = [&shot_taken](Target& target, const RepairRequest&, const std::string&, const StopRequested&) {
            target.enter_stage(RepairStage::Prepare);
            log_info("使用 grub-install: /usr/sbin/grub-install");
            target.enter_stage(RepairStage::InstallGrub);
            log_step("安装 UEFI GRUB");
            log_info("执行命令: grub-install --target=x86_64-efi --efi-directory=/boot/efi --bootloader-id=GRUB");
            while (!shot_taken) QThread::msleep(50);
            return OpResult{true, ""};
        };
        calls.unmount = [](const std::string&) { return OpResult{true, ""}; };
        app.repair_calls = calls;
        app.start_repair_thread();
    }
    if (argc == 3 && std::string(argv[2]) == "--preflight-question") {
        MessageBoxDialogs boxes(&fixture.window());
        int status = 1;
        QTimer::singleShot(1500, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box) return application.quit();
            QRect frame = box->frameGeometry();
            QPixmap shot = box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
            box->close();
        });
        boxes.ask_yes_no("修复前检查",
                         "Live 环境以 BIOS 模式启动，但选择了 UEFI 模式。\n这样无法写入固件启动项，系统只能靠 EFI/BOOT "
                         "下的回退引导文件启动；最好以 UEFI 模式重新启动 Live 环境后再修复。\n是否继续？");
        return status;
    }
    if (argc == 3 && std::string(argv[2]) == "--undo-question") {
        MessageBoxDialogs boxes(&fixture.window());
        int status = 1;
        QTimer::singleShot(1500, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box) return application.quit();
            QRect frame = box->frameGeometry();
            QPixmap shot = box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
            box->close();
        });
        boxes.ask_yes_no("确认撤销", undo_question_text(sample_backup()));
        return status;
    }
    // The closing dialog of a successful repair with its offer to check the
    // disk in a virtual machine, and the check's result dialog.
    if (argc == 3 && (std::string(argv[2]) == "--verify-offer" || std::string(argv[2]) == "--verify-result")) {
        MessageBoxDialogs boxes(&fixture.window());
        int status = 1;
        QTimer::singleShot(1500, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (!box) return application.quit();
            QRect frame = box->frameGeometry();
            QPixmap shot = box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
            box->close();
        });
        if (std::string(argv[2]) == "--verify-offer") {
            boxes.offer_action(DialogKind::Information, "修复成功",
                               "GRUB 引导修复已完成！\n\n请重启系统以验证修复结果。\n如果仍无法启动，请检查BIOS设置中的启动顺序。",
                               VERIFY_BUTTON_TEXT);
        } else {
            boxes.show_message(DialogKind::Information, "启动验证结果", verify_outcome_text(sample_outcome()));
        }
        return status;
    }
    // The window while a check runs: a line per stage, the cancel button.
    if (argc == 3 && std::string(argv[2]) == "--verify-running") {
        app.verify_runner = [](const VerifyInputs&, const VerifyCalls&, const VerifyProgress& progress,
                               const std::atomic<bool>* stop) {
            progress({BootStage::NoLoader, "BdsDxe: loading Boot0001 \"UEFI QEMU HARDDISK QM00003 \" from PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)", false}, 9);
            progress({BootStage::GrubError, "Welcome to GRUB!", false}, 14);
            progress({BootStage::GrubMenu, "Use the ^ and v keys to select which entry is highlighted.", false}, 15);
            progress({BootStage::KernelLoaded, "Loading initial ramdisk ...", false}, 18);
            while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            VerifyOutcome stopped = sample_outcome();
            stopped.status = VerifyStatus::Interrupted;
            return stopped;
        };
        app.start_verify(VerifyInputs{"/dev/nvme0n1", true});
        int status = 1;
        QTimer::singleShot(2500, [&] {
            app.canvas->verticalScrollBar()->setValue(app.canvas->verticalScrollBar()->maximum());
            QApplication::processEvents();
            QRect frame = fixture.window().frameGeometry();
            QPixmap shot = fixture.window().screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
            app.cancel_verify();
            application.quit();
        });
        application.exec();
        return status;
    }
    // A Btrfs root whose system lives in @: the subvolume chosen for the user.
    if (argc == 3 && std::string(argv[2]) == "--btrfs-root") {
        app.subvolume_look = [](const std::string&, const std::optional<std::string>&) {
            BtrfsRootLook look;
            look.listed = true;
            look.subvolumes = {"@", "@home", "@snapshots", "@snapshots/1/snapshot"};
            look.pick = {"@", "默认子卷中没有系统；含有系统的子卷有 @、@snapshots/1/snapshot，其中只有 @ 的 /etc/fstab 把它挂载为 /"};
            return look;
        };
        for (int i = 0; i < app.root_partition_combo->count(); ++i) {
            if (!app.root_partition_combo->itemText(i).startsWith("/dev/sda1 ")) continue;
            app.root_partition_combo->setCurrentIndex(i);
            emit app.root_partition_combo->activated(i);
        }
    } else if (argc == 3 && std::string(argv[2]) != "--progress") {
        std::ifstream in(argv[2]);
        std::stringstream text;
        text << in.rdbuf();
        app.report_source = [report = text.str()] { return report; };
        app.show_report_dialog();
        shown = app.report_dialog;
    }
    int status = 1;
    QTimer::singleShot(1500, [&] {
        if (argc == 3 && std::string(argv[2]) == "--btrfs-root") {
            // The subvolume row and the log line that says why.
            app.canvas->verticalScrollBar()->setValue(app.btrfs_frame->mapTo(app.main_frame, QPoint(0, 0)).y() - 200);
            app.log_text->verticalScrollBar()->setValue(app.log_text->verticalScrollBar()->maximum());
            QCoreApplication::processEvents();
        }
        if (app.repair_running()) {
            // The buttons, the progress and the log in sight.
            app.canvas->verticalScrollBar()->setValue(app.start_button->mapTo(app.main_frame, QPoint(0, 0)).y() - 40);
            QCoreApplication::processEvents();
        }
        QRect frame = shown->frameGeometry();
        QPixmap shot = fixture.window().screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
        std::printf("%dx%d -> %s\n", shot.width(), shot.height(), output.c_str());
        shot_taken = true;
        application.quit();
    });
    application.exec();
    while (app.repair_running()) QCoreApplication::processEvents();
    return status;
}
