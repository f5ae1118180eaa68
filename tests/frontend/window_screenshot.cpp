// Takes the README's pictures: the window on a sample machine (stand-in
// lsblk and friends, a UEFI-booted live system), a root chosen, grabbed
// from the X server; or, with --report, the report dialog showing the
// report of that machine, its findings with "按此修复" at the top. Run
// under Xvfb:
//   xvfb-run -a -s "-screen 0 1024x800x24" window_screenshot docs/window.png
//   xvfb-run -a -s "-screen 0 1024x800x24" window_screenshot docs/report-dialog.png --report
// or, with --empty-roots, a machine whose root list is empty (a locked
// container, an inactive volume group) with the reasons and buttons beside it;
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
// dialog, the window after the unlock with the root volume chosen. With
// --dual-boot, --dual-boot-options or --dual-boot-summary, Windows beside
// Debian with Fedora on a second disk: the disk map naming the other
// systems, the box that keeps them in GRUB's menu, the summary.
#include <QApplication>
#include <QCheckBox>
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

#include "run/verify/verify_run.h"

#include <atomic>

#include "dialogs.h"
#include "disk_map.h"
#include "log_view.h"
#include "qt_translation.h"
#include "run/repair_summary.h"
#include "run/report.h"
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

// What the report finds on the sample machine: Debian on nvme0n1p2 with a
// kernel that lost its initramfs, Fedora in the subvolume root of sda1
// without a grub.cfg, an ESP without the fallback loader.
BootReport sample_report() {
    BootReport report;
    BootFacts& facts = report.facts;
    facts.live.uefi = true;
    facts.live.cpu_arch = "x86_64";
    facts.live.live = true;
    auto partition = [](const std::string& device, const std::string& disk, int number, std::uint64_t size,
                        std::string_view type, const std::string& fstype) {
        PartitionFacts p;
        p.device = device;
        p.disk = disk;
        p.number = number;
        p.size_bytes = size;
        p.type = std::string(type);
        p.fstype = fstype;
        return p;
    };
    constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
    DiskFacts nvme;
    nvme.device = "/dev/nvme0n1";
    nvme.table = "gpt";
    nvme.size_bytes = 512 * GiB;
    nvme.boot_code = BootCode::Empty;
    nvme.partitions = {partition("/dev/nvme0n1p1", "/dev/nvme0n1", 1, GiB / 2, GPT_ESP_TYPE, "vfat"),
                       partition("/dev/nvme0n1p2", "/dev/nvme0n1", 2, 60 * GiB, "", "ext4")};
    DiskFacts sda;
    sda.device = "/dev/sda";
    sda.table = "gpt";
    sda.size_bytes = 1000 * GiB;
    sda.boot_code = BootCode::Unreadable;
    sda.partitions = {partition("/dev/sda1", "/dev/sda", 1, 931 * GiB, "", "btrfs")};
    facts.disks = {nvme, sda};
    EspFacts esp;
    esp.device = "/dev/nvme0n1p1";
    esp.fstype = "vfat";
    esp.is_fat = true;
    esp.free_bytes = 480ull * 1024 * 1024;
    esp.images = {{"EFI/debian/shimx64.efi", 879 * 1024, EfiImageKind::Shim},
                  {"EFI/debian/grubx64.efi", 2400 * 1024, EfiImageKind::Grub}};
    facts.esps = {esp};
    SystemFacts debian;
    debian.device = "/dev/nvme0n1p2";
    debian.has_os_release = true;
    debian.os_name = "Debian GNU/Linux 12 (bookworm)";
    debian.kernels = {{"6.1.0-10-amd64", "vmlinuz-6.1.0-10-amd64", ""},
                      {"6.1.0-13-amd64", "vmlinuz-6.1.0-13-amd64", "initrd.img-6.1.0-13-amd64"}};
    debian.grub_cfg = "/boot/grub/grub.cfg";
    debian.grub_cfg_kernels = {"6.1.0-13-amd64", "6.1.0-10-amd64"};
    debian.fstab = {{"UUID=7c1e", "/boot/efi", "vfat", "umask=0077", "/dev/nvme0n1p1", true}};
    SystemFacts fedora;
    fedora.device = "/dev/sda1";
    fedora.subvolume = "root";
    fedora.has_os_release = true;
    fedora.os_name = "Fedora Linux 39 (Workstation Edition)";
    fedora.kernels = {{"6.5.6-300.fc39.x86_64", "vmlinuz-6.5.6-300.fc39.x86_64", "initramfs-6.5.6-300.fc39.x86_64.img"}};
    fedora.fstab = {{"UUID=7c1e", "/boot/efi", "vfat", "umask=0077", "/dev/nvme0n1p1", true}};
    facts.systems = {debian, fedora};
    report.findings = report_findings(facts);
    return report;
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

// Nothing to repair in sight: Windows, a locked LUKS container and a
// volume group not yet active.
std::string empty_machine() {
    return lsblk_document({lsblk_device(
        "nvme0n1", "disk", "", "476.9G", "",
        {lsblk_device("nvme0n1p1", "part", "vfat", "512M", R"("partlabel": "EFI System Partition")"),
         lsblk_device("nvme0n1p2", "part", "ntfs", "200G"),
         lsblk_device("nvme0n1p3", "part", "crypto_LUKS", "138.4G", R"("uuid": "3f6a9c2e-8b1d-4c57-a0e4-9d2b7f1c5e83")"),
         lsblk_device("nvme0n1p4", "part", "LVM2_member", "138.0G")})});
}

// A laptop as sold with Windows, Debian installed beside it, Fedora on a
// second disk; the look for other systems finds them all.
std::string dual_boot_machine() {
    return lsblk_document(
        {lsblk_device("nvme0n1", "disk", "", "476.9G", R"("model": "SAMSUNG MZVL2512HCJQ")",
                      {lsblk_device("nvme0n1p1", "part", "vfat", "260M",
                                    R"("parttype": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "partlabel": "EFI system partition")"),
                       lsblk_device("nvme0n1p2", "part", "", "16M", R"("partlabel": "Microsoft reserved partition")"),
                       lsblk_device("nvme0n1p3", "part", "ntfs", "237.7G", R"("label": "Windows")"),
                       lsblk_device("nvme0n1p4", "part", "ntfs", "750M", R"("label": "Recovery")"),
                       lsblk_device("nvme0n1p5", "part", "ext4", "230.3G"),
                       lsblk_device("nvme0n1p6", "part", "swap", "7.9G")}),
         lsblk_device("sda", "disk", "", "931.5G", "", {lsblk_device("sda1", "part", "btrfs", "931.5G")})});
}

OtherSystems dual_boot_found() {
    OtherSystems found;
    found.systems = {
        {OtherSystem::Kind::Windows, "Windows", "ESP /dev/nvme0n1p1 的 EFI/Microsoft", "/dev/nvme0n1p1"},
        {OtherSystem::Kind::Windows, "Windows", "NTFS 分区 /dev/nvme0n1p3", "/dev/nvme0n1p3"},
        {OtherSystem::Kind::Linux, "Debian GNU/Linux 12 (bookworm)", "/dev/nvme0n1p5", "/dev/nvme0n1p5"},
        {OtherSystem::Kind::Linux, "Fedora Linux 39 (Workstation Edition)", "/dev/sda1 子卷 root", "/dev/sda1"}};
    return found;
}

bool dual_boot_mode(int argc, char** argv) {
    return argc == 3 && std::string(argv[2]).rfind("--dual-boot", 0) == 0;
}

// In 1.5 s, the dialog then open is saved as `output` (status 0 when the
// picture was written) and closed; without one the application quits.
void shoot_dialog_soon(QApplication& application, const std::string& output, int& status) {
    QTimer::singleShot(1500, [&application, output, &status] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box) return application.quit();
        QRect frame = box->frameGeometry();
        QPixmap shot = box->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
        box->close();
    });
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
        item.kind = *parse_backup_item_kind(kind);
        item.origin = *parse_backup_origin(origin);
        item.path = std::move(path);
        item.state = *parse_backup_item_state(state);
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
    outcome.boot_path = VerifyBootPath::Fallback;
    outcome.boot_option = "Boot0001 \"UEFI QEMU HARDDISK QM00003 \"";
    outcome.seconds = 22;
    outcome.memory_mib = 2048;
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.png [--MODE]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    // Qt's own buttons in the words the window shows them in.
    if (!install_qt_translation(application)) std::fputs("qtbase_zh_CN.qm not found: Qt's buttons stay English\n", stderr);
    MachineSetup machine;
    machine.efi_firmware = true;
    // The stand-ins each picture needs, in place before the window is built.
    const std::string mode = argc == 3 ? argv[2] : "";
    WindowFixture fixture(luks_mode(argc, argv)        ? luks_machine(false)
                          : mode == "--empty-roots"     ? empty_machine()
                          : dual_boot_mode(argc, argv) ? dual_boot_machine()
                                                       : sample_machine(),
                          machine);
    std::atomic<bool> shot_taken{false};
    if (mode == "--luks-unlocked") {
        fixture.calls.unlock = [&fixture](UnlockedContainers&, const std::string& device, const std::string&) {
            fixture.set_lsblk(luks_machine(true));
            UnlockResult result;
            result.status = UnlockStatus::Opened;
            result.mapping_path = "/dev/mapper/luks-3f6a9c2e-8b1d-4c57-a0e4-9d2b7f1c5e83";
            result.new_devices = {result.mapping_path, "/dev/mapper/vg0-root", "/dev/mapper/vg0-swap",
                                  "/dev/mapper/vg0-home"};
            (void)device;
            return result;
        };
    } else if (mode == "--progress") {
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
        fixture.calls.repair = calls;
    } else if (mode == "--verify-running") {
        fixture.calls.verify = [](const VerifyInputs&, const VerifyCalls&, const VerifyProgress& progress,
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
    } else if (dual_boot_mode(argc, argv)) {
        fixture.calls.other_systems = [](const std::vector<std::string>&) { return dual_boot_found(); };
    } else if (mode == "--btrfs-root") {
        fixture.calls.subvolume_look = [](const std::string&, const std::optional<std::string>&) {
            BtrfsRootLook look;
            look.listed = true;
            look.subvolumes = {"@", "@home", "@snapshots", "@snapshots/1/snapshot"};
            look.pick = {"@", "默认子卷中没有系统；含有系统的子卷有 @、@snapshots/1/snapshot，其中只有 @ 的 /etc/fstab 把它挂载为 /"};
            return look;
        };
    } else if (mode == "--report") {
        fixture.calls.report = [] {
            BootReport report = sample_report();
            return WindowReport{report_to_text(report), report.findings};
        };
    }
    GrubRepairApp& app = fixture.build();
    fit_window_to_screen(&fixture.window());
    fixture.window().show();
    int root = app.root_partition_combo->findText("/dev/nvme0n1p2 (ext4 - 60.0 GiB)");
    app.root_partition_combo->setCurrentIndex(root);
    emit app.root_partition_combo->activated(root);
    app.efi_partition_combo->setCurrentIndex(1);
    std::string output = argv[1];
    QWidget* shown = &fixture.window();
    if (dual_boot_mode(argc, argv)) {
        fixture.wait_for_other_systems();
        const int debian = app.root_partition_combo->findText("/dev/nvme0n1p5 (ext4 - 230.3 GiB)");
        app.root_partition_combo->setCurrentIndex(debian);
        emit app.root_partition_combo->activated(debian);
        app.efi_partition_combo->setCurrentIndex(1);
        int status = 1;
        if (mode == "--dual-boot-summary") {
            // What the repair finds beside Debian: Windows on the ESP (its
            // boot manager is also the fallback image) and on its partition,
            // Fedora; Debian has no os-prober yet.
            OtherSystems beside;
            beside.systems = {dual_boot_found().systems[0], dual_boot_found().systems[1],
                              dual_boot_found().systems[3]};
            beside.fallback = ClassifiedFile{{"EFI/BOOT/BOOTX64.EFI"}, LoaderOwner::Windows, "Microsoft"};
            beside.target_has_os_prober = false;
            MessageBoxDialogs boxes(&fixture.window());
            shoot_dialog_soon(application, output, status);
            boxes.confirm(REPAIR_SUMMARY_TITLE, repair_summary_with_others(app.collect_choices().inputs, beside),
                          "开始修复(&S)", "取消");
            return status;
        }
        QTimer::singleShot(1500, [&] {
            // The disk map at the top, or the options with the box.
            QWidget* target = mode == "--dual-boot-options" ? app.other_systems_check->parentWidget()
                                                            : app.disk_map->parentWidget();
            app.canvas->verticalScrollBar()->setValue(target->mapTo(app.main_frame, QPoint(0, 0)).y() - 20);
            QCoreApplication::processEvents();
            QRect frame = fixture.window().frameGeometry();
            QPixmap shot = fixture.window().screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
            std::printf("%dx%d -> %s\n", shot.width(), shot.height(), output.c_str());
            application.quit();
        });
        application.exec();
        return status;
    }
    if (luks_mode(argc, argv)) {
        const std::string mode = argv[2];
        const QString locked = QStringLiteral("/dev/nvme0n1p3 (crypto_LUKS - 475.9 GiB) [LUKS 🔒]");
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
            fixture.dialogs.passphrases = {std::string("geheim123")};
            const int index = app.root_partition_combo->findText(locked);
            app.root_partition_combo->setCurrentIndex(index);
            emit app.root_partition_combo->activated(index);
            while (app.unlock().running()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            app.boot_partition_combo->setCurrentIndex(app.boot_partition_combo->findText("/dev/nvme0n1p2 (ext4 - 488.0 MiB)"));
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
        shoot_dialog_soon(application, output, status);
        boxes.confirm(REPAIR_SUMMARY_TITLE, repair_summary_text(app.collect_choices().inputs), "开始修复(&S)", "取消");
        return status;
    }
    if (mode == "--progress") app.start_repair_thread();
    if (argc == 3 && std::string(argv[2]) == "--preflight-question") {
        MessageBoxDialogs boxes(&fixture.window());
        int status = 1;
        shoot_dialog_soon(application, output, status);
        boxes.ask_yes_no("修复前检查",
                         "Live 环境以 BIOS 模式启动，但选择了 UEFI 模式。\n这样无法写入固件启动项，系统只能靠 EFI/BOOT "
                         "下的回退引导文件启动；最好以 UEFI 模式重新启动 Live 环境后再修复。\n是否继续？");
        return status;
    }
    if (argc == 3 && std::string(argv[2]) == "--undo-question") {
        MessageBoxDialogs boxes(&fixture.window());
        int status = 1;
        shoot_dialog_soon(application, output, status);
        boxes.ask_yes_no("确认撤销", undo_question_text(sample_backup()));
        return status;
    }
    // The closing dialog of a successful repair with its offer to check the
    // disk in a virtual machine, and the check's result dialog.
    if (argc == 3 && (std::string(argv[2]) == "--verify-offer" || std::string(argv[2]) == "--verify-result")) {
        MessageBoxDialogs boxes(&fixture.window());
        int status = 1;
        shoot_dialog_soon(application, output, status);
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
        app.start_verify(VerifyInputs{"/dev/nvme0n1", true});
        int status = 1;
        QTimer::singleShot(2500, [&] {
            app.canvas->verticalScrollBar()->setValue(app.canvas->verticalScrollBar()->maximum());
            QApplication::processEvents();
            QRect frame = fixture.window().frameGeometry();
            QPixmap shot = fixture.window().screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            status = shot.save(QString::fromStdString(output), "PNG") ? 0 : 1;
            app.verify().cancel();
            application.quit();
        });
        application.exec();
        return status;
    }
    // A Btrfs root whose system lives in @: the subvolume chosen for the user.
    if (argc == 3 && std::string(argv[2]) == "--btrfs-root") {
        for (int i = 0; i < app.root_partition_combo->count(); ++i) {
            if (!app.root_partition_combo->itemText(i).startsWith("/dev/sda1 ")) continue;
            app.root_partition_combo->setCurrentIndex(i);
            emit app.root_partition_combo->activated(i);
        }
    } else if (mode == "--report") {
        app.show_report_dialog();
        shown = app.report_dialog;
    } else if (mode == "--empty-roots") {
        // The empty root list's reasons and buttons, the start button's reason.
        app.canvas->verticalScrollBar()->setValue(app.root_partition_combo->mapTo(app.main_frame, QPoint(0, 0)).y() - 60);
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
        // exit, not quit: quit asks the window to close, which it refuses
        // while a repair runs (it closes once the run has ended).
        application.exit(0);
    });
    application.exec();
    while (app.repair_running()) QCoreApplication::processEvents();
    return status;
}
