// The throw-away machine's command line per firmware, its memory, the
// pieces it needs, the entry script, the loader a temporary entry names,
// and the result as JSON, text and exit status.
#include "run/verify/verify_machine.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/verify/verify_run.h"

namespace grub_repair {
namespace {

// Compares an option with the argument right after it, both in full, so repeated options such as
// -device and -drive are each tried. The bound i + 1 < size() also keeps an empty list from
// wrapping the unsigned index. Because the whole value must match, a single extra property in a
// -device string makes it a different value.
bool has_pair(const std::vector<std::string>& args, const std::string& option, const std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option && args[i + 1] == value) return true;
    return false;
}

// Looks for a substring in options and values alike. The tests use it to prove that something is
// absent altogether, and to match a value whose first properties matter while its tail is left
// open.
bool has_word_containing(const std::vector<std::string>& args, const std::string& part) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return a.find(part) != std::string::npos; });
}

// Descriptor numbers as a run would have them open.
MachinePlan plan_for(VerifyFirmware firmware) {
    // The numbers are plain integers that no file stands behind: the tests read the arguments as
    // text. They must differ from each other, because set_of() finds a descriptor's set by its
    // number.
    MachinePlan plan;
    plan.firmware = firmware;
    // The path is copied from firmware_files(), so the pflash check can be written against
    // plan.code instead of a fixed path.
    plan.code = std::string(firmware_files(firmware).code);
    plan.disk_fd = 10;
    plan.overlay_fd = 11;
    plan.serial_fd = 12;
    plan.qmp_fd = 13;
    // The serial console port file goes with SeaBIOS and the variable store with the UEFI
    // firmwares, so a plan has one or the other. The store gets two descriptors, one of them for
    // reading. Numbers 17 and 18 are left free for the script descriptors that some tests add.
    if (firmware == VerifyFirmware::SeaBios) plan.sercon_fd = 14;
    else {
        plan.vars_fd = 15;
        plan.vars_read_fd = 19;
    }
    plan.screen_fd = 16;
    // Comes back as the pair "-m", "768" in the argument test; change both together.
    plan.memory_mib = 768;
    return plan;
}

// The descriptor set an -add-fd puts `fd` in; -1 when none does.
int set_of(const std::vector<std::string>& args, int fd) {
    // The ",set=" in the prefix ends the number, so a search for descriptor 1 does not match
    // "fd=10,set=2". With rfind(prefix, 0) the match must begin at the start of the value, and
    // stoi then reads the digits after the prefix: "fd=15,set=4" gives 4.
    const std::string prefix = "fd=" + std::to_string(fd) + ",set=";
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-add-fd" && args[i + 1].rfind(prefix, 0) == 0) return std::stoi(args[i + 1].substr(prefix.size()));
    // Descriptor sets are not negative, so a file path built from this result, "/dev/fdset/-1",
    // matches no drive that was really handed over.
    return -1;
}

// Builds one plan per firmware and checks the complete option values, then a second kind of plan
// with KVM, an NVMe disk and an entry script. Values are compared as exact strings, so a change in
// the order of properties in qemu_arguments() has to be made here too.
TEST(VerifyMachine, ArgumentsPerFirmware) {
    struct Case {
        VerifyFirmware firmware;
        // Each flag is compared with the result of has_pair(), so false demands that the option is
        // absent; it does not mean that it goes unchecked.
        bool pflash, smm, sercon, boot_index;
    };
    // Ovmf32 shares its row with the Secure Boot firmware: both want SMM and the secure flash
    // property, while plain Ovmf has flash without either.
    for (const Case& c : {Case{VerifyFirmware::SeaBios, false, false, true, true},
                          Case{VerifyFirmware::Ovmf, true, false, false, false},
                          Case{VerifyFirmware::OvmfSecureBoot, true, true, false, false},
                          Case{VerifyFirmware::Ovmf32, true, true, false, false}}) {
        SCOPED_TRACE(std::string(verify_firmware_name(c.firmware)));
        const MachinePlan plan = plan_for(c.firmware);
        const auto args = qemu_arguments(plan);
        EXPECT_EQ(args.front(), "qemu-system-x86_64");
        // No network, nothing that writes the disk itself, a guest reset ends QEMU.
        EXPECT_TRUE(has_pair(args, "-nic", "none"));
        EXPECT_FALSE(has_word_containing(args, "netdev"));
        EXPECT_TRUE(std::count(args.begin(), args.end(), "-nodefaults") == 1);
        EXPECT_TRUE(std::count(args.begin(), args.end(), "-no-reboot") == 1);
        EXPECT_TRUE(has_pair(args, "-m", "768"));
        EXPECT_TRUE(has_pair(args, "-accel", "tcg"));
        EXPECT_EQ(has_pair(args, "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + plan.code), c.pflash);
        // The variable store is the second flash unit and lacks readonly=on, unlike the code in
        // unit 0, so the guest can store boot entries in it. Its path is worked out from the set
        // number, which keeps the test independent of the order in which sets are numbered.
        EXPECT_EQ(has_pair(args, "-drive", "if=pflash,format=raw,unit=1,file=/dev/fdset/" +
                                               std::to_string(set_of(args, plan.vars_fd))),
                  c.pflash);
        EXPECT_EQ(has_pair(args, "-machine", "q35,smm=on"), c.smm);
        EXPECT_EQ(has_pair(args, "-global", "driver=cfi.pflash01,property=secure,value=on"), c.smm);
        // The 14 is the sercon_fd that plan_for() gives to SeaBIOS plans.
        EXPECT_EQ(has_pair(args, "-fw_cfg", "name=etc/sercon-port,file=/proc/self/fd/14"), c.sercon);
        EXPECT_EQ(has_pair(args, "-device", "ide-hd,bus=ide.1,drive=disk,bootindex=1"), c.boot_index);
        // Together with the check before it this pins one of two forms per firmware. Since
        // has_pair() compares whole values, the form with bootindex=1 does not satisfy this one.
        EXPECT_EQ(has_pair(args, "-device", "ide-hd,bus=ide.1,drive=disk"), !c.boot_index);
        // The disk only below the overlay, read-only; the guest's disk is the overlay.
        const std::string disk_set = "/dev/fdset/" + std::to_string(set_of(args, plan.disk_fd));
        // The overlay's set is looked up separately from the disk's, so swapping the two
        // descriptors in the command line would fail the checks below.
        const std::string overlay_set = "/dev/fdset/" + std::to_string(set_of(args, plan.overlay_fd));
        EXPECT_TRUE(has_pair(args, "-blockdev",
                             "driver=host_device,node-name=disk-base-file,filename=" + disk_set + ",read-only=on"));
        EXPECT_TRUE(has_pair(args, "-blockdev", "driver=raw,node-name=disk-base,file=disk-base-file,read-only=on"));
        // The trailing comma closes the file name, so set 1 cannot pass for set 12, and leaves the
        // properties after it open. The same holds for the qcow2 node, whose backing=disk-base
        // ties the overlay to the read-only chain.
        EXPECT_TRUE(has_word_containing(args, "driver=file,node-name=disk-overlay-file,filename=" + overlay_set + ","));
        EXPECT_TRUE(has_word_containing(args, "driver=qcow2,node-name=disk,file=disk-overlay-file,backing=disk-base,"));
    }
    // Changes three things at once from the plain Ovmf plan: acceleration, disk bus and an entry
    // script. The script becomes a raw drive of its own on ide.0, apart from the NVMe disk under
    // test.
    MachinePlan kvm = plan_for(VerifyFirmware::Ovmf);
    kvm.kvm = true;
    kvm.bus = DiskBus::Nvme;
    kvm.script_fd = 17;
    const auto args = qemu_arguments(kvm);
    EXPECT_TRUE(has_pair(args, "-accel", "kvm"));
    EXPECT_TRUE(has_pair(args, "-device", "nvme,drive=disk,serial=grub-repair-verify"));
    EXPECT_TRUE(has_pair(args, "-drive", "file=/dev/fdset/" + std::to_string(set_of(args, 17)) + ",format=raw,if=none,id=script"));
    EXPECT_TRUE(has_pair(args, "-device", "ide-hd,bus=ide.0,drive=script"));
    EXPECT_EQ(sercon_port_bytes(), std::string("\xf8\x03", 2));
}

// QEMU is confined: its system-call filter in full, no file of the host
// named by path but the firmware code, every descriptor it is told about
// in a set of its own, the console and monitor on inherited descriptors.
TEST(VerifyMachine, ArgumentsConfineQemu) {
    for (VerifyFirmware firmware :
         {VerifyFirmware::SeaBios, VerifyFirmware::Ovmf, VerifyFirmware::OvmfSecureBoot, VerifyFirmware::Ovmf32}) {
        SCOPED_TRACE(std::string(verify_firmware_name(firmware)));
        // The UEFI plans also get both script descriptors, so that the command line has two files
        // that are opened twice. SeaBIOS gets none and serves as the case without twins.
        MachinePlan plan = plan_for(firmware);
        if (firmware != VerifyFirmware::SeaBios) {
            plan.script_fd = 17;
            plan.script_read_fd = 18;
        }
        const auto args = qemu_arguments(plan);
        EXPECT_TRUE(has_pair(args, "-sandbox", "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny"));
        // -runas changes the user after the filter is set, which the filter kills.
        EXPECT_FALSE(has_word_containing(args, "-runas"));
        EXPECT_FALSE(has_word_containing(args, "-chroot"));
        for (const std::string& arg : args) {
            // Read the check below as an implication: an argument that mentions /tmp or /dev/ must
            // do so through /dev/fdset/. On failure the argument itself is printed.
            const bool host_path = arg.find("/tmp") != std::string::npos || arg.find("/dev/") != std::string::npos;
            const bool handed_over = arg.find("/dev/fdset/") != std::string::npos;
            EXPECT_TRUE(!host_path || handed_over) << arg;
        }
        EXPECT_TRUE(has_pair(args, "-chardev", "file,id=serial,path=/dev/fdset/" +
                                                   std::to_string(set_of(args, plan.serial_fd)) + ",append=on"));
        // The monitor socket is passed by its number, 13 from plan_for(), and not through a
        // descriptor set, which is why machine_fds() is asked about it separately below.
        EXPECT_TRUE(has_pair(args, "-chardev", "socket,id=qmp,fd=13,server=on,wait=off"));
        EXPECT_TRUE(has_pair(args, "-mon", "chardev=qmp,mode=control"));
        std::set<int> sets;
        std::vector<int> handed;
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "-add-fd") {
                // substr(3) drops "fd=" and stoi stops at the comma, so "fd=15,set=4" gives 15.
                // The vector keeps every descriptor, while the set folds those that share a
                // number.
                const int fd = std::stoi(args[i + 1].substr(3));
                handed.push_back(fd);
                sets.insert(set_of(args, fd));
            }
        // One set per file: a file QEMU opens through -drive is in its set
        // twice, read-write and read-only, since QEMU opens it read-only
        // first and dups only a descriptor of the mode it asks for.
        const size_t twins = firmware == VerifyFirmware::SeaBios ? 0 : 2;
        // For example, seven descriptors of which two pairs share a set make five sets, and 5 + 2
        // = 7. Two unrelated files in one set would make the left side too small.
        EXPECT_EQ(sets.size() + twins, handed.size());
        if (firmware != VerifyFirmware::SeaBios) {
            EXPECT_EQ(set_of(args, plan.vars_fd), set_of(args, plan.vars_read_fd));
            EXPECT_EQ(set_of(args, plan.script_fd), set_of(args, plan.script_read_fd));
            // Needed beside the equality checks: if neither descriptor had been handed over,
            // set_of() would return -1 for both and they would compare equal.
            EXPECT_NE(set_of(args, plan.vars_fd), -1);
            EXPECT_NE(set_of(args, plan.script_fd), -1);
        }
        // QEMU inherits every descriptor its command line names, and the screen file.
        const std::vector<int> inherited = machine_fds(plan);
        // A descriptor named on the command line but missing from machine_fds() would be closed or
        // unknown in QEMU, so the one list has to cover the other. The reverse is not asked for.
        for (int fd : handed) EXPECT_NE(std::find(inherited.begin(), inherited.end(), fd), inherited.end()) << fd;
        for (int fd : {plan.qmp_fd, plan.screen_fd})
            EXPECT_NE(std::find(inherited.begin(), inherited.end(), fd), inherited.end()) << fd;
    }
    EXPECT_EQ(inherited_fd_path(16), "/proc/self/fd/16");
}

// Maps a transport name to the bus the guest sees. An empty transport falls back to SATA.
TEST(VerifyMachine, DiskKeepsItsKind) {
    EXPECT_EQ(disk_bus_for_transport("nvme"), DiskBus::Nvme);
    EXPECT_EQ(disk_bus_for_transport("usb"), DiskBus::Usb);
    EXPECT_EQ(disk_bus_for_transport("virtio"), DiskBus::Virtio);
    EXPECT_EQ(disk_bus_for_transport("sata"), DiskBus::Sata);
    EXPECT_EQ(disk_bus_for_transport(""), DiskBus::Sata);  // loop devices
}

// The input is in KiB and the result in MiB. 800 MiB available gives half, 400, and so does 1024
// with 512; 300 gives 256, more than half; 3072 gives 768, a quarter; 21504 gives 2048, far less
// than a quarter.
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

// The first predicate answers whether a file exists, the second whether a program does. Passing
// them in lets the test describe a machine without touching the real one.
TEST(VerifyMachine, MissingPiecesNamePackages) {
    auto none_missing = missing_pieces(VerifyFirmware::Ovmf, [](const std::string&) { return true; },
                                       [](const std::string&) { return true; });
    EXPECT_TRUE(none_missing.empty());
    // No file exists here and just the one program is missing, so QEMU's package and the
    // firmware's are both named. The comparison fixes their order too, QEMU first.
    auto no_qemu = missing_pieces(VerifyFirmware::SeaBios, [](const std::string&) { return false; },
                                  [](const std::string& p) { return p != "qemu-system-x86_64"; });
    EXPECT_EQ(no_qemu.packages, (std::vector<std::string>{"qemu-system-x86", "seabios"}));
    // Three missing paths still give the package name once, so packages are not repeated per file.
    auto no_ovmf = missing_pieces(VerifyFirmware::OvmfSecureBoot,
                                  [](const std::string& p) { return p.find("OVMF") == std::string::npos; },
                                  [](const std::string&) { return true; });
    EXPECT_EQ(no_ovmf.packages, (std::vector<std::string>{"ovmf"}));
    EXPECT_EQ(no_ovmf.paths.size(), 3u);  // the Secure Boot pair and the plain code for the entry
    // "OVMF32" is narrower than "OVMF": the 64-bit files count as present here, and the two paths
    // reported must be the 32-bit code and variables.
    auto no_ovmf32 = missing_pieces(VerifyFirmware::Ovmf32,
                                    [](const std::string& p) { return p.find("OVMF32") == std::string::npos; },
                                    [](const std::string&) { return true; });
    EXPECT_EQ(no_ovmf32.packages, (std::vector<std::string>{"ovmf-ia32"}));
    EXPECT_EQ(no_ovmf32.paths, (std::vector<std::string>{std::string(OVMF32_CODE_PATH), std::string(OVMF32_VARS_PATH)}));
}

// The loader comes in with forward slashes and must appear with backslashes, as the UEFI shell
// writes paths. %i stands for the file system being tried, and "bcfg boot add 0" puts the entry
// first in the boot order.
TEST(VerifyMachine, EntryScriptNamesTheLoaderWithBackslashes) {
    const std::string script = entry_script("EFI/debian/shimx64.efi", "5f3a9c");
    EXPECT_NE(script.find("if exist %i:\\EFI\\debian\\shimx64.efi then"), std::string::npos);
    EXPECT_NE(script.find("bcfg boot add 0 %i:\\EFI\\debian\\shimx64.efi \"grub-repair verify\""), std::string::npos);
    // Both outcomes, loader missing and entry written, are printed with the run's token, since
    // has_entry_mark() ignores a mark without it.
    EXPECT_NE(script.find(std::string(VERIFY_NO_LOADER_MARK) + " 5f3a9c"), std::string::npos);
    EXPECT_NE(script.find(std::string(VERIFY_ENTRY_MARK) + " 5f3a9c"), std::string::npos);
    // The entry has to be stored before the machine resets, or there would be nothing for the next
    // boot to use.
    EXPECT_LT(script.find("bcfg"), script.find("reset"));
}

// The disk's own code runs in the machine that writes the entry and may
// print the marks: only a mark with this run's token counts.
TEST(VerifyMachine, EntryMarkNeedsTheRunsToken) {
    // Copied into a std::string so that the rows can append tokens to it.
    const std::string mark(VERIFY_ENTRY_MARK);
    struct Case {
        std::string line;
        std::string token;
        bool counts;
    };
    // The mark may follow other text on the line, such as a shell prompt, and a carriage return
    // may follow the token. Mark and token are both required: the last row has the right token
    // behind a different word.
    for (const Case& c : {Case{mark + " 5f3a9c", "5f3a9c", true},
                          Case{"FS0:\\> " + mark + " 5f3a9c\r", "5f3a9c", true},
                          Case{mark, "5f3a9c", false},                   // the bare mark, as a disk could print it
                          Case{mark + " 000000", "5f3a9c", false},       // another token
                          Case{mark + " 5f3a9c0", "5f3a9c", false},      // a longer word that starts with it
                          Case{mark + " ", "", false},                   // no token drawn: nothing counts
                          Case{"GRUB-REPAIR-VERIFY: 5f3a9c", "5f3a9c", false}}) {
        EXPECT_EQ(has_entry_mark(c.line, VERIFY_ENTRY_MARK, c.token), c.counts) << c.line;
    }
}

// Builds an ESP from paths and kinds alone. The second field is a constant 1, as the choices
// tested here turn on path and kind; order in the list is kept.
EspFacts esp(std::vector<std::pair<std::string, EfiImageKind>> images) {
    EspFacts facts;
    for (auto& [path, kind] : images) facts.images.push_back({path, 1, kind});
    return facts;
}

// GRUB is listed before shim in the first case and shim still wins, so kind outranks order. In the
// second the shim sits in EFI/BOOT and loses to a GRUB outside it. An image of another kind gives
// an empty string.
TEST(VerifyMachine, EntryLoaderPrefersShimOutsideTheFallbackDirectory) {
    using K = EfiImageKind;
    EXPECT_EQ(choose_entry_loader({esp({{"EFI/debian/grubx64.efi", K::Grub}, {"EFI/debian/shimx64.efi", K::Shim}})}),
              "EFI/debian/shimx64.efi");
    EXPECT_EQ(choose_entry_loader({esp({{"EFI/BOOT/BOOTX64.EFI", K::Shim}, {"EFI/debian/grubx64.efi", K::Grub}})}),
              "EFI/debian/grubx64.efi");
    EXPECT_EQ(choose_entry_loader({esp({{"EFI/Microsoft/Boot/bootmgfw.efi", K::Other}})}), "");
    // The first ESP is empty and the second holds the image, so all ESPs are searched;
    // "EFI/Boot/bootx64.efi" also shows that letter case does not matter.
    EXPECT_TRUE(has_fallback_image({esp({}), esp({{"EFI/Boot/bootx64.efi", K::Grub}})}));
    EXPECT_FALSE(has_fallback_image({esp({{"EFI/debian/grubx64.efi", K::Grub}})}));
}

// A disk installed for 32-bit UEFI is booted with the 32-bit firmware: its
// word size is read from the loaders on its ESPs, the fallback image and a
// temporary entry's loader are the ones of that word size.
TEST(VerifyMachine, WordSizeFromTheDisksLoaders) {
    using K = EfiImageKind;
    struct Case {
        const char* name;
        std::vector<EspFacts> esps;
        int bits;
    };
    const std::vector<Case> cases = {
        {"no ESP", {}, 64},
        {"64-bit GRUB and shim", {esp({{"EFI/debian/shimx64.efi", K::Shim}, {"EFI/BOOT/BOOTX64.EFI", K::Shim}})}, 64},
        {"32-bit GRUB and its fallback", {esp({{"EFI/debian/grubia32.efi", K::Grub}, {"EFI/BOOT/BOOTIA32.EFI", K::Grub}})}, 32},
        {"32-bit fallback alone, any letter case", {esp({{"EFI/Boot/bootia32.efi", K::Grub}})}, 32},
        {"both word sizes: 64", {esp({{"EFI/BOOT/BOOTIA32.EFI", K::Grub}}), esp({{"EFI/fedora/grubx64.efi", K::Grub}})}, 64},
        {"only Windows", {esp({{"EFI/Microsoft/Boot/bootmgfw.efi", K::Other}})}, 64},
    };
    // 32 comes out when the GRUB or shim loaders found are 32-bit ones. Without any, or with both
    // word sizes on different ESPs, the answer is 64.
    for (const Case& c : cases) EXPECT_EQ(efi_bits_of_disk(c.esps), c.bits) << c.name;

    EXPECT_EQ(fallback_image_path(32), "EFI/BOOT/BOOTIA32.EFI");
    EXPECT_EQ(fallback_image_path(64), "EFI/BOOT/BOOTX64.EFI");
    const std::vector<EspFacts> ia32 = {esp({{"EFI/BOOT/BOOTIA32.EFI", K::Grub}, {"EFI/debian/grubia32.efi", K::Grub}})};
    EXPECT_TRUE(has_fallback_image(ia32, 32));
    // The ESP does have a fallback image, but for the other word size, so it must not count.
    EXPECT_FALSE(has_fallback_image(ia32, 64));
    // A 32-bit loader cannot start on 64-bit firmware, nor the other way.
    const std::vector<EspFacts> mixed = {esp({{"EFI/debian/grubia32.efi", K::Grub}, {"EFI/fedora/grubx64.efi", K::Grub}})};
    EXPECT_EQ(choose_entry_loader(mixed, 32), "EFI/debian/grubia32.efi");
    EXPECT_EQ(choose_entry_loader(mixed, 64), "EFI/fedora/grubx64.efi");
    // An empty result is preferred to a loader of the wrong word size.
    EXPECT_EQ(choose_entry_loader({esp({{"EFI/debian/grubia32.efi", K::Grub}})}, 64), "");

    // The firmware in the outcome decides which fallback file the text names, so Ovmf32 has to
    // lead to BOOTIA32.EFI.
    VerifyOutcome outcome;
    outcome.status = VerifyStatus::GoalReached;
    outcome.boot_path = VerifyBootPath::Fallback;
    outcome.firmware = VerifyFirmware::Ovmf32;
    EXPECT_NE(verify_outcome_text(outcome).find("\\EFI\\BOOT\\BOOTIA32.EFI"), std::string::npos)
        << verify_outcome_text(outcome);
    EXPECT_EQ(verify_outcome_to_json(outcome)["firmware"], "ovmf-ia32");
}

// Every boot path has its JSON name and its own sentence; the name reads
// back as the same path and a name no version prints is refused.
TEST(VerifyOutcome, BootPathNamesRoundTrip) {
    // One row ties together the enum value, the name in the JSON and a fragment of the sentence. A
    // new boot path needs a row here as well as in both directions of the name conversion.
    struct Row {
        VerifyBootPath path;
        std::string name;
        std::string text_part;
    };
    const std::vector<Row> rows = {
        {VerifyBootPath::None, "none", "没有引导程序被启动"},
        {VerifyBootPath::Mbr, "mbr", "MBR 中的引导代码"},
        {VerifyBootPath::Fallback, "fallback", "后备路径"},
        {VerifyBootPath::TemporaryEntry, "temporary_entry", "临时启动项"},
        {VerifyBootPath::Entry, "entry", "固件经启动项启动"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(verify_boot_path_name(row.path), row.name);
        EXPECT_EQ(parse_verify_boot_path(row.name), row.path) << row.name;
        VerifyOutcome outcome;
        // Set to a failed run, so the sentence about the boot path has to appear even when the
        // goal was not reached.
        outcome.status = VerifyStatus::GoalNotReached;
        outcome.boot_path = row.path;
        EXPECT_EQ(verify_outcome_to_json(outcome)["boot_path"], row.name);
        const std::string text = verify_outcome_text(outcome);
        EXPECT_NE(text.find(row.text_part), std::string::npos) << text;
    }
    // Parsing is exact: upper case, a hyphen in place of the underscore and the empty string are
    // all refused with an empty optional, not mapped to None.
    for (const char* unknown : {"", "MBR", "temporary-entry", "uefi"})
        EXPECT_FALSE(parse_verify_boot_path(unknown).has_value()) << unknown;
}

TEST(VerifyOutcome, JsonTextAndExitStatus) {
    VerifyOutcome outcome;
    outcome.status = VerifyStatus::GoalNotReached;
    // The last field changes the wording for a stage: verify_progress_line() below says that GRUB
    // has started when it is false and that it stopped after starting when it is true.
    outcome.furthest = StageSighting{BootStage::GrubError, "error: unknown filesystem.", true};
    outcome.last_error = outcome.furthest;
    outcome.firmware = VerifyFirmware::Ovmf;
    outcome.boot_path = VerifyBootPath::Fallback;
    // 42.04 shows the rounding: the JSON has 42.0 and the text has 42 whole seconds.
    outcome.seconds = 42.04;
    outcome.timed_out = true;
    const auto j = verify_outcome_to_json(outcome);
    EXPECT_EQ(j["stage"], "grub_error");
    EXPECT_EQ(j["evidence"], "error: unknown filesystem.");
    EXPECT_EQ(j["reached_goal"], false);
    // The goal is not set above, so this is the default of VerifyOutcome.
    EXPECT_EQ(j["goal"], "kernel_running");
    EXPECT_EQ(j["firmware"], "ovmf");
    EXPECT_EQ(j["boot_path"], "fallback");
    EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 42.0);
    const std::string text = verify_outcome_text(outcome);
    EXPECT_NE(text.find("✗ 没有到达「内核正在运行」（42 秒后超时）"), std::string::npos) << text;
    EXPECT_NE(text.find("证据: error: unknown filesystem."), std::string::npos) << text;
    EXPECT_NE(text.find("后备路径"), std::string::npos) << text;

    // Seconds are rounded to a whole number and padded to four places: 14.4 becomes "  14".
    EXPECT_EQ(verify_progress_line({BootStage::GrubError, "Welcome to GRUB!", false}, 14.4),
              "[  14s] GRUB 已启动: Welcome to GRUB!");
    EXPECT_EQ(verify_progress_line({BootStage::GrubError, "grub rescue>", true}, 15),
              "[  15s] GRUB 启动后停住: grub rescue>");

    // Without a sighting the stage is JSON null, which a reader can tell apart from a stage name.
    VerifyOutcome nothing;
    nothing.status = VerifyStatus::GoalNotReached;
    EXPECT_TRUE(verify_outcome_to_json(nothing)["stage"].is_null());

    struct Case {
        VerifyStatus status;
        int code;
    };
    // Failed and GoalNotReached share status 1, so a caller needs the JSON or text to tell them
    // apart. 130 follows the shell convention of 128 plus signal number 2 for an interrupt.
    for (const Case& c : {Case{VerifyStatus::GoalReached, 0}, Case{VerifyStatus::GoalNotReached, 1},
                          Case{VerifyStatus::Failed, 1}, Case{VerifyStatus::Refused, 2},
                          Case{VerifyStatus::MissingTools, 8}, Case{VerifyStatus::Interrupted, 130}}) {
        VerifyOutcome o;
        o.status = c.status;
        EXPECT_EQ(verify_exit_code(o), c.code);
    }
}

}  // namespace
}  // namespace grub_repair
