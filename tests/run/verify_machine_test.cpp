// The throw-away machine's command line per firmware, its memory, the
// pieces it needs, the entry script, the loader a temporary entry names,
// and the result as JSON, text and exit status.
#include "run/verify_machine.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/verify_run.h"

namespace grub_repair {
namespace {

bool has_pair(const std::vector<std::string>& args, const std::string& option, const std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option && args[i + 1] == value) return true;
    return false;
}

bool has_word_containing(const std::vector<std::string>& args, const std::string& part) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.find(part) != std::string::npos; });
}

MachinePlan plan_for(VerifyFirmware firmware) {
    MachinePlan plan;
    plan.firmware = firmware;
    plan.code = std::string(firmware_files(firmware).code);
    plan.vars = "/tmp/run/vars.fd";
    plan.disk_overlay = "/tmp/run/disk-overlay.qcow2";
    plan.serial_log = "/tmp/run/serial.log";
    plan.qmp_socket = "/tmp/run/qmp.sock";
    if (firmware == VerifyFirmware::SeaBios) plan.sercon_file = "/tmp/run/sercon-port";
    plan.memory_mib = 768;
    return plan;
}

TEST(VerifyMachine, ArgumentsPerFirmware) {
    struct Case {
        VerifyFirmware firmware;
        bool pflash, smm, sercon, boot_index;
    };
    for (const Case& c : {Case{VerifyFirmware::SeaBios, false, false, true, true},
                          Case{VerifyFirmware::Ovmf, true, false, false, false},
                          Case{VerifyFirmware::OvmfSecureBoot, true, true, false, false}}) {
        SCOPED_TRACE(std::string(verify_firmware_name(c.firmware)));
        const auto args = qemu_arguments(plan_for(c.firmware));
        EXPECT_EQ(args.front(), "qemu-system-x86_64");
        // No network, nothing that writes the disk itself, a guest reset ends QEMU.
        EXPECT_TRUE(has_pair(args, "-nic", "none"));
        EXPECT_FALSE(has_word_containing(args, "netdev"));
        EXPECT_TRUE(std::count(args.begin(), args.end(), "-nodefaults") == 1);
        EXPECT_TRUE(std::count(args.begin(), args.end(), "-no-reboot") == 1);
        EXPECT_TRUE(has_pair(args, "-drive", "file=/tmp/run/disk-overlay.qcow2,format=qcow2,if=none,id=disk,cache=unsafe"));
        EXPECT_TRUE(has_pair(args, "-m", "768"));
        EXPECT_TRUE(has_pair(args, "-accel", "tcg"));
        EXPECT_EQ(has_pair(args, "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + plan_for(c.firmware).code),
                  c.pflash);
        EXPECT_EQ(has_pair(args, "-drive", "if=pflash,format=raw,unit=1,file=/tmp/run/vars.fd"), c.pflash);
        EXPECT_EQ(has_pair(args, "-machine", "q35,smm=on"), c.smm);
        EXPECT_EQ(has_pair(args, "-global", "driver=cfi.pflash01,property=secure,value=on"), c.smm);
        EXPECT_EQ(has_pair(args, "-fw_cfg", "name=etc/sercon-port,file=/tmp/run/sercon-port"), c.sercon);
        EXPECT_EQ(has_pair(args, "-device", "ide-hd,bus=ide.1,drive=disk,bootindex=1"), c.boot_index);
        EXPECT_EQ(has_pair(args, "-device", "ide-hd,bus=ide.1,drive=disk"), !c.boot_index);
    }
    MachinePlan kvm = plan_for(VerifyFirmware::Ovmf);
    kvm.kvm = true;
    kvm.bus = DiskBus::Nvme;
    kvm.script_disk = "/tmp/run/entry-script.img";
    const auto args = qemu_arguments(kvm);
    EXPECT_TRUE(has_pair(args, "-accel", "kvm"));
    EXPECT_TRUE(has_pair(args, "-device", "nvme,drive=disk,serial=grub-repair-verify"));
    EXPECT_TRUE(has_pair(args, "-device", "ide-hd,bus=ide.0,drive=script"));
    EXPECT_EQ(sercon_port_bytes(), std::string("\xf8\x03", 2));
}

TEST(VerifyMachine, DiskKeepsItsKind) {
    EXPECT_EQ(disk_bus_for_transport("nvme"), DiskBus::Nvme);
    EXPECT_EQ(disk_bus_for_transport("usb"), DiskBus::Usb);
    EXPECT_EQ(disk_bus_for_transport("virtio"), DiskBus::Virtio);
    EXPECT_EQ(disk_bus_for_transport("sata"), DiskBus::Sata);
    EXPECT_EQ(disk_bus_for_transport(""), DiskBus::Sata);  // loop devices
}

TEST(VerifyMachine, MemoryFitsTheLiveMachine) {
    struct Case {
        std::uint64_t available_kib;
        int mib;
    };
    for (const Case& c : {Case{300 * 1024, 256}, Case{800 * 1024, 400}, Case{1024 * 1024, 512},
                          Case{3 * 1024 * 1024, 768}, Case{21 * 1024 * 1024, 2048}}) {
        EXPECT_EQ(guest_memory_mib(c.available_kib), c.mib) << c.available_kib;
    }
}

TEST(VerifyMachine, MissingPiecesNamePackages) {
    auto none_missing = missing_pieces(VerifyFirmware::Ovmf, [](const std::string&) { return true; },
                                       [](const std::string&) { return true; });
    EXPECT_TRUE(none_missing.empty());
    auto no_qemu = missing_pieces(VerifyFirmware::SeaBios, [](const std::string&) { return false; },
                                  [](const std::string& p) { return p != "qemu-system-x86_64"; });
    EXPECT_EQ(no_qemu.packages, (std::vector<std::string>{"qemu-system-x86", "seabios"}));
    auto no_ovmf = missing_pieces(VerifyFirmware::OvmfSecureBoot,
                                  [](const std::string& p) { return p.find("OVMF") == std::string::npos; },
                                  [](const std::string&) { return true; });
    EXPECT_EQ(no_ovmf.packages, (std::vector<std::string>{"ovmf"}));
    EXPECT_EQ(no_ovmf.paths.size(), 3u);  // the Secure Boot pair and the plain code for the entry
}

TEST(VerifyMachine, EntryScriptNamesTheLoaderWithBackslashes) {
    const std::string script = entry_script("EFI/debian/shimx64.efi");
    EXPECT_NE(script.find("if exist %i:\\EFI\\debian\\shimx64.efi then"), std::string::npos);
    EXPECT_NE(script.find("bcfg boot add 0 %i:\\EFI\\debian\\shimx64.efi \"grub-repair verify\""), std::string::npos);
    EXPECT_NE(script.find(VERIFY_NO_LOADER_MARK), std::string::npos);
    EXPECT_LT(script.find("bcfg"), script.find("reset"));
}

EspFacts esp(std::vector<std::pair<std::string, EfiImageKind>> images) {
    EspFacts facts;
    for (auto& [path, kind] : images) facts.images.push_back({path, 1, kind});
    return facts;
}

TEST(VerifyMachine, EntryLoaderPrefersShimOutsideTheFallbackDirectory) {
    using K = EfiImageKind;
    EXPECT_EQ(choose_entry_loader({esp({{"EFI/debian/grubx64.efi", K::Grub}, {"EFI/debian/shimx64.efi", K::Shim}})}),
              "EFI/debian/shimx64.efi");
    EXPECT_EQ(choose_entry_loader({esp({{"EFI/BOOT/BOOTX64.EFI", K::Shim}, {"EFI/debian/grubx64.efi", K::Grub}})}),
              "EFI/debian/grubx64.efi");
    EXPECT_EQ(choose_entry_loader({esp({{"EFI/Microsoft/Boot/bootmgfw.efi", K::Other}})}), "");
    EXPECT_TRUE(has_fallback_image({esp({}), esp({{"EFI/Boot/bootx64.efi", K::Grub}})}));
    EXPECT_FALSE(has_fallback_image({esp({{"EFI/debian/grubx64.efi", K::Grub}})}));
}

TEST(VerifyOutcome, JsonTextAndExitStatus) {
    VerifyOutcome outcome;
    outcome.status = VerifyStatus::GoalNotReached;
    outcome.furthest = StageSighting{BootStage::GrubError, "error: unknown filesystem.", true};
    outcome.last_error = outcome.furthest;
    outcome.firmware = VerifyFirmware::Ovmf;
    outcome.boot_path = "fallback";
    outcome.seconds = 42.04;
    outcome.timed_out = true;
    const auto j = verify_outcome_to_json(outcome);
    EXPECT_EQ(j["stage"], "grub_error");
    EXPECT_EQ(j["evidence"], "error: unknown filesystem.");
    EXPECT_EQ(j["reached_goal"], false);
    EXPECT_EQ(j["goal"], "kernel_running");
    EXPECT_EQ(j["firmware"], "ovmf");
    EXPECT_EQ(j["boot_path"], "fallback");
    EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 42.0);
    const std::string text = verify_outcome_text(outcome);
    EXPECT_NE(text.find("✗ 没有到达「内核正在运行」（42 秒后超时）"), std::string::npos) << text;
    EXPECT_NE(text.find("证据: error: unknown filesystem."), std::string::npos) << text;
    EXPECT_NE(text.find("后备路径"), std::string::npos) << text;

    EXPECT_EQ(verify_progress_line({BootStage::GrubError, "Welcome to GRUB!", false}, 14.4),
              "[  14s] GRUB 已启动: Welcome to GRUB!");
    EXPECT_EQ(verify_progress_line({BootStage::GrubError, "grub rescue>", true}, 15),
              "[  15s] GRUB 启动后停住: grub rescue>");

    VerifyOutcome nothing;
    nothing.status = VerifyStatus::GoalNotReached;
    EXPECT_TRUE(verify_outcome_to_json(nothing)["stage"].is_null());

    struct Case {
        VerifyStatus status;
        int code;
    };
    for (const Case& c : {Case{VerifyStatus::GoalReached, 0}, Case{VerifyStatus::GoalNotReached, 1},
                          Case{VerifyStatus::Failed, 1}, Case{VerifyStatus::Refused, 2},
                          Case{VerifyStatus::MissingTools, 3}, Case{VerifyStatus::Interrupted, 130}}) {
        VerifyOutcome o;
        o.status = c.status;
        EXPECT_EQ(verify_exit_code(o), c.code);
    }
}

}  // namespace
}  // namespace grub_repair
