// The shared boot checks as tables over small facts, the pre-flight's
// choice of checks for a repair's inputs, the report's findings, and the
// pre-flight step of a run: refusal, question, and its place before the mount.
#include "run/boot_checks.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run/preflight.h"
#include "temp_dir.h"
#include "run/repair_run.h"

namespace grub_repair {
namespace {

// Tests the boot checks, the findings built from them and the pre-flight step of run_repair on
// hand-made facts, so no block device is touched. Small builders produce the fact structs, and
// tables compare finding ids, order included. For a run, the same facts go in through RepairCalls,
// whose functions are lambdas that return fixed results; a shared log shows which steps were
// reached, and a Recorder keeps what the user would see. The severity steers the run: Blocking
// refuses, Ask puts a question, and the Notice tested here only leaves a warning in the log.
const std::string GPT_REFUSAL =
    "磁盘 /dev/sda 使用 GPT 分区表，但没有 BIOS 启动分区，GRUB 无法以 BIOS 方式安装到这块磁盘。";

// An empty type or file system stands for "not known". The start of the partition is not set here,
// which the gap check needs for its row without a known start.
PartitionFacts part(const std::string& device, const std::string& disk, const std::string& type = "",
                    const std::string& fstype = "") {
    PartitionFacts p;
    p.device = device;
    p.disk = disk;
    p.type = type;
    p.fstype = fstype;
    return p;
}

// The table is "gpt", "mbr" or empty when none is known. The partitions keep the order given, and
// several tests rely on it by index.
DiskFacts disk(const std::string& device, const std::string& table, std::vector<PartitionFacts> parts) {
    DiskFacts d;
    d.device = device;
    d.table = table;
    d.partitions = std::move(parts);
    return d;
}

// Turns an optional finding into text, with "-" for none, so that a table can hold both in one
// string column.
std::string id_of(const std::optional<Finding>& f) { return f ? f->id : "-"; }

// The report's JSON names each severity; the name reads back as the same
// severity and a name no version writes is refused.
TEST(BootChecks, SeverityNamesRoundTrip) {
    const std::vector<std::pair<Severity, std::string>> names = {
        {Severity::Blocking, "blocking"}, {Severity::Ask, "ask"}, {Severity::Problem, "problem"},
        {Severity::Notice, "notice"}};
    // A severity added to the list without a row here fails on the count, not silently.
    EXPECT_EQ(std::size(ALL_SEVERITIES), names.size());
    for (const auto& [severity, name] : names) {
        EXPECT_EQ(severity_name(severity), name);
        EXPECT_EQ(parse_severity(name), severity) << name;
    }
    // Names are matched exactly, so a capital letter is already unknown, and so is the empty
    // string.
    for (const char* unknown : {"", "Blocking", "warning", "info"})
        EXPECT_FALSE(parse_severity(unknown).has_value()) << unknown;
}

TEST(BootChecks, BiosBootPartition) {
    // Only a GPT disk can give the finding: MBR and an unknown table say nothing. An ESP among the
    // partitions does not help; the partition must have the BIOS boot type.
    const struct {
        const char* name;
        DiskFacts disk;
        std::string expected;
    } cases[] = {
        {"GPT without", disk("/dev/sda", "gpt", {part("/dev/sda1", "/dev/sda", std::string(GPT_ESP_TYPE))}),
         "bios_gpt_without_bios_boot"},
        {"GPT with", disk("/dev/sda", "gpt", {part("/dev/sda1", "/dev/sda", std::string(GPT_BIOS_BOOT_TYPE))}), "-"},
        {"MBR needs none", disk("/dev/sda", "mbr", {}), "-"},
        {"no table known", disk("/dev/sda", "", {}), "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(id_of(check_bios_boot_partition(c.disk)), c.expected) << c.name;
    // A GPT disk with no partitions at all counts as one without a BIOS boot partition.
    auto f = check_bios_boot_partition(disk("/dev/sda", "gpt", {}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->severity, Severity::Blocking);
    EXPECT_EQ(f->problem, GPT_REFUSAL);
}

// An MBR disk with two Linux partitions, the first at the given sector and the second 4096 sectors
// later. Sectors are 512 bytes here, so 2048 gives a start at 1 MiB.
DiskFacts mbr_starting_at(std::uint64_t first_sector) {
    PartitionFacts first = part("/dev/sda1", "/dev/sda", "0x83", "ext4");
    first.start_bytes = first_sector * 512;
    PartitionFacts second = part("/dev/sda2", "/dev/sda", "0x83", "ext4");
    second.start_bytes = (first_sector + 4096) * 512;
    // The later partition is listed first, so the check must look for the lowest start and cannot
    // take the front element.
    return disk("/dev/sda", "mbr", {second, first});
}

// An MBR disk whose gap before the first partition is too small for the core
// image: GRUB would fall back to block lists; the user is asked first.
TEST(BootChecks, EmbeddingGapOnMbr) {
    // Sector 0 holds the MBR itself and is not free. With R = CORE_IMAGE_ROOM / 512, a start at
    // sector R leaves R - 1 free sectors and is too small, while R + 1 leaves exactly R and is
    // enough. Without a known start the check stays silent.
    const struct {
        const char* name;
        DiskFacts disk;
        std::string expected;
    } cases[] = {
        {"old DOS layout: 63 sectors", mbr_starting_at(63), "mbr_gap_too_small"},
        {"just below the room", mbr_starting_at(CORE_IMAGE_ROOM / 512), "mbr_gap_too_small"},
        {"just enough", mbr_starting_at(CORE_IMAGE_ROOM / 512 + 1), "-"},
        {"aligned at 1 MiB", mbr_starting_at(2048), "-"},
        {"no partition start known", disk("/dev/sda", "mbr", {part("/dev/sda1", "/dev/sda")}), "-"},
        {"GPT: the BIOS boot partition's business", disk("/dev/sda", "gpt", {}), "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(id_of(check_embedding_gap(c.disk)), c.expected) << c.name;
    auto f = check_embedding_gap(mbr_starting_at(63));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->severity, Severity::Ask);
    // Start at sector 63 minus the MBR's sector: 62 * 512 = 31744 bytes, which is 31.0 KiB.
    EXPECT_EQ(f->problem, "磁盘 /dev/sda 的第一个分区之前只有 31.0 KiB 空隙，可能放不下 GRUB 的核心映像 core.img。");
    // Only the word for block lists is required; the rest of the advice may be reworded.
    EXPECT_NE(f->action.find("块列表"), std::string::npos) << f->action;
}

TEST(BootChecks, DiskHoldsTarget) {
    const struct {
        const char* name;
        // Either the root or /boot on the chosen disk is enough. An empty root disk means unknown,
        // and then nothing is said, because it cannot be shown that the root lies elsewhere.
        std::string disk, root_disk, boot_disk, expected;
    } cases[] = {
        {"root on the disk", "/dev/sda", "/dev/sda", "", "-"},
        {"only /boot on the disk", "/dev/sdb", "/dev/sda", "/dev/sdb", "-"},
        {"neither", "/dev/sdb", "/dev/sda", "/dev/sda", "disk_without_target"},
        {"root's disk unknown (a logical volume)", "/dev/sdb", "", "", "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(id_of(check_disk_holds_target(c.disk, "/dev/sda2", c.root_disk, c.boot_disk)), c.expected) << c.name;
    auto f = check_disk_holds_target("/dev/sdb", "/dev/sda2", "/dev/sda", "");
    EXPECT_EQ(f->severity, Severity::Ask);
    EXPECT_EQ(f->problem, "所选磁盘 /dev/sdb 上既没有根分区 /dev/sda2，也没有 /boot 分区。");
}

// Builds an ESP on /dev/sda1. is_fat follows from the name vfat alone, and a missing free value
// means that the space is unknown, not that it is zero.
EspFacts esp(const std::string& fstype, std::optional<std::uint64_t> free, std::vector<EfiImage> images = {}) {
    EspFacts e;
    e.device = "/dev/sda1";
    e.fstype = fstype;
    e.is_fat = fstype == "vfat";
    e.free_bytes = free;
    e.images = std::move(images);
    return e;
}

TEST(BootChecks, EspFileSystemAndSpace) {
    constexpr std::uint64_t MiB = 1 << 20;
    EXPECT_EQ(id_of(check_esp_is_fat(esp("vfat", 0))), "-");
    EXPECT_EQ(id_of(check_esp_is_fat(esp("ext4", 0))), "esp_not_fat");
    // Unknown is kept apart from wrong: is_fat is false here too, yet only a named file system
    // other than FAT is reported.
    EXPECT_EQ(id_of(check_esp_is_fat(esp("", 0))), "-") << "no file system known: nothing to say";
    // The limits are 10 MiB with the fallback file and 6 MiB without. Images to be overwritten are
    // added to the free space, with letter case ignored: 4 + 3 + 3 = 10 MiB is enough. In the next
    // row neither image counts, one lying in another directory and the other not being rewritten
    // without the fallback; counting just that one would give 4 + 3 = 7 and hide the shortage.
    const struct {
        const char* name;
        EspFacts esp;
        bool fallback;
        std::string expected;
    } cases[] = {
        {"plenty", esp("vfat", 100 * MiB), true, "-"},
        {"exactly enough with the fallback", esp("vfat", 10 * MiB), true, "-"},
        {"too little with the fallback", esp("vfat", 10 * MiB - 1), true, "esp_full"},
        {"enough without the fallback", esp("vfat", 6 * MiB), false, "-"},
        {"images that get replaced count as free",
         esp("vfat", 4 * MiB, {{"EFI/grub/grubx64.efi", 3 * MiB, EfiImageKind::Grub}, {"efi/BOOT/BOOTX64.EFI", 3 * MiB, EfiImageKind::Grub}}),
         true, "-"},
        {"other directories do not",
         esp("vfat", 4 * MiB, {{"EFI/debian/grubx64.efi", 3 * MiB, EfiImageKind::Grub}, {"EFI/BOOT/BOOTX64.EFI", 3 * MiB, EfiImageKind::Grub}}),
         false, "esp_full"},
        {"free space unknown", esp("vfat", std::nullopt), true, "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(id_of(check_esp_space(c.esp, c.fallback, "GRUB")), c.expected) << c.name;
    // 3 MiB plus half of one gives the 3.5 in the message, to one decimal place.
    auto f = check_esp_space(esp("vfat", 3 * MiB + MiB / 2), true, "GRUB");
    EXPECT_EQ(f->severity, Severity::Blocking);
    EXPECT_EQ(f->problem, "EFI 分区 /dev/sda1 只剩 3.5 MiB 空间，修复需要约 10.0 MiB。");
}

TEST(BootChecks, FirmwareMode) {
    // UEFI needs a live system started by UEFI, with or without hybrid. A plain BIOS repair from a
    // UEFI live system is also reported, but hybrid without UEFI is not, as the row with {false,
    // true, true} shows.
    const struct {
        bool uefi, hybrid, live_uefi;
        std::string expected;
    } cases[] = {
        {true, false, true, "-"},  {false, false, false, "-"}, {true, false, false, "uefi_from_bios_live"},
        {true, true, false, "uefi_from_bios_live"}, {false, false, true, "bios_from_uefi_live"},
        {false, true, true, "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(id_of(check_firmware_mode(c.uefi, c.hybrid, c.live_uefi)), c.expected)
            << c.uefi << c.hybrid << c.live_uefi;
}

TEST(BootChecks, RootHoldsSystem) {
    EXPECT_EQ(id_of(check_root_holds_system("/dev/sda2", std::nullopt, true, false, {})), "-");
    // The flag for the Btrfs top level and the list of places that do hold a system change the
    // advice only; the finding and its problem text stay the same.
    auto top = check_root_holds_system("/dev/sda2", std::nullopt, false, true, {"/dev/sda2 子卷 @"});
    ASSERT_TRUE(top);
    EXPECT_EQ(top->severity, Severity::Blocking);
    EXPECT_EQ(top->problem, "根分区 /dev/sda2 中没有已安装的系统（没有 /etc/os-release，也没有 /etc/fstab）。");
    EXPECT_EQ(top->action, "这是 Btrfs 的顶层，系统通常在子卷里（如 @），请选择子卷。含有系统的有: /dev/sda2 子卷 @。");
    // With a subvolume given, the problem text names it after the device, and an empty list
    // becomes a sentence saying that no other partition holds a system.
    auto none = check_root_holds_system("/dev/sda3", std::string("home"), false, false, {});
    EXPECT_EQ(none->problem, "根分区 /dev/sda3 子卷 home 中没有已安装的系统（没有 /etc/os-release，也没有 /etc/fstab）。");
    EXPECT_EQ(none->action, "请选择含有系统的分区或 Btrfs 子卷。其他分区上也没有找到系统。");
}

// The smallest BIOS repair: the root and the disk it lies on. Tests copy it and switch on uefi,
// hybrid or another disk.
RepairInputs bios_inputs() {
    RepairInputs in;
    in.root = "/dev/sda2";
    in.disk = "/dev/sda";
    return in;
}

// Facts that fit bios_inputs(): /dev/sda holds the root /dev/sda2, and /dev/sdb is an MBR disk
// that holds no target. The live system stays at its default, which the rows below treat as a BIOS
// start.
PreflightFacts facts_for(const std::string& table, bool bios_boot, bool holds = true) {
    PreflightFacts f;
    // Without this flag the pre-flight reports nothing, whatever the other facts say.
    f.examined = true;
    std::vector<PartitionFacts> parts = {part("/dev/sda2", "/dev/sda", "", "ext4")};
    // Appended after /dev/sda2, so index 0 is the root partition with or without it.
    if (bios_boot) parts.push_back(part("/dev/sda1", "/dev/sda", std::string(GPT_BIOS_BOOT_TYPE)));
    f.disks = {disk("/dev/sda", table, parts), disk("/dev/sdb", "mbr", {part("/dev/sdb1", "/dev/sdb", "0x83", "ext4")})};
    f.root_holds_system = holds;
    return f;
}

// Keeps the order of the findings, so a comparison also checks the order in which they are
// reported.
std::vector<std::string> ids(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.id);
    return out;
}

TEST(Preflight, ChecksThatConcernTheInputs) {
    RepairInputs other_disk = bios_inputs();
    other_disk.disk = "/dev/sdb";
    RepairInputs uefi = bios_inputs();
    uefi.uefi = true;
    uefi.esp = "/dev/sda1";
    // A copy of the UEFI inputs, so both uefi and hybrid are set and the ESP is filled in.
    RepairInputs hybrid = uefi;
    hybrid.hybrid = true;
    PreflightFacts not_fat = facts_for("gpt", false);
    not_fat.esp = esp("ext4", std::nullopt);
    PreflightFacts small_gap = facts_for("mbr", false);
    // Index 0 is /dev/sda2, here the only partition on the disk, so its start alone decides the
    // gap.
    small_gap.disks[0].partitions[0].start_bytes = 63 * 512;
    // Two things are wrong on purpose, no BIOS boot partition and no system in the root, so the
    // empty result can only come from the examined flag.
    PreflightFacts unexamined = facts_for("gpt", false, false);
    unexamined.examined = false;
    // The disk's table and gap matter only when BIOS code is to be written, that is, without uefi
    // or with hybrid. The ESP and the firmware mode matter with uefi. The expected lists are in
    // reporting order, for instance the disk's finding before the ESP's.
    const struct {
        const char* name;
        RepairInputs inputs;
        PreflightFacts facts;
        std::vector<std::string> expected;
    } cases[] = {
        {"BIOS on GPT with a BIOS boot partition", bios_inputs(), facts_for("gpt", true), {}},
        {"BIOS on GPT without", bios_inputs(), facts_for("gpt", false), {"bios_gpt_without_bios_boot"}},
        {"BIOS on MBR", bios_inputs(), facts_for("mbr", false), {}},
        {"the disk holds no target", other_disk, facts_for("mbr", false), {"disk_without_target"}},
        {"UEFI ignores the disk's table, asks about the mode and the ESP", uefi, not_fat,
         {"esp_not_fat", "uefi_from_bios_live"}},
        {"hybrid checks both", hybrid, not_fat, {"hybrid_bios_skipped", "esp_not_fat", "uefi_from_bios_live"}},
        {"no system in the root", bios_inputs(), facts_for("mbr", false, false), {"root_without_system"}},
        {"BIOS on MBR with a small gap", bios_inputs(), small_gap, {"mbr_gap_too_small"}},
        {"hybrid with UEFI on MBR with a small gap: the BIOS half would use block lists", hybrid, small_gap,
         {"mbr_gap_too_small", "uefi_from_bios_live"}},
        {"UEFI alone does not look at the gap", uefi, small_gap, {"uefi_from_bios_live"}},
        {"nothing examined: nothing said", bios_inputs(), unexamined, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(preflight_findings(c.inputs, c.facts)), c.expected) << c.name;
}

// A disk that cannot take BIOS boot code without block lists refuses a BIOS
// repair; beside a UEFI installation only the BIOS half is left out.
TEST(Preflight, BiosBootPartitionByMode) {
    // Twelve rows: the four combinations of uefi and hybrid, times GPT without the partition, GPT
    // with it, and MBR. Hybrid without uefi acts like a plain BIOS repair and is blocked; only
    // uefi together with hybrid softens the finding to a notice.
    const struct {
        bool uefi, hybrid;
        const char* table;
        bool bios_boot;
        const char* expected;  // "-": nothing said about the disk
    } cases[] = {
        {false, false, "gpt", false, "blocking"}, {false, false, "gpt", true, "-"},
        {false, false, "mbr", false, "-"},        {false, true, "gpt", false, "blocking"},
        {false, true, "gpt", true, "-"},          {false, true, "mbr", false, "-"},
        {true, true, "gpt", false, "notice"},     {true, true, "gpt", true, "-"},
        {true, true, "mbr", false, "-"},          {true, false, "gpt", false, "-"},
        {true, false, "gpt", true, "-"},          {true, false, "mbr", false, "-"},
    };
    for (const auto& c : cases) {
        RepairInputs in = bios_inputs();
        in.uefi = c.uefi;
        in.hybrid = c.hybrid;
        PreflightFacts facts = facts_for(c.table, c.bios_boot);
        facts.live.uefi = c.uefi || c.hybrid;  // no question about the firmware mode
        // Holds the severity of whichever of the two disk findings appears; other findings are
        // ignored here.
        std::string said = "-";
        for (const Finding& f : preflight_findings(in, facts))
            if (f.id == "bios_gpt_without_bios_boot" || f.id == "hybrid_bios_skipped") said = severity_name(f.severity);
        EXPECT_EQ(said, c.expected) << "uefi " << c.uefi << " hybrid " << c.hybrid << " " << c.table << " bios boot "
                                    << c.bios_boot;
        // The function that drops the BIOS half must agree with the notice: true for exactly the
        // one row that expects it. If they drifted apart, the log would announce something other
        // than what the run does.
        EXPECT_EQ(skips_bios_half(in, facts.disks), std::string(c.expected) == "notice");
    }
}

// ---- the report's findings ---------------------------------------------------

SystemFacts system_on(const std::string& device) {
    SystemFacts s;
    s.device = device;
    s.has_os_release = true;
    s.os_name = "Debian GNU/Linux 12 (bookworm)";
    // Version, kernel file and initramfs file. The version is the same as in grub_cfg_kernels
    // below, so the system gives no finding until a test empties or changes a field.
    s.kernels = {{"6.1", "vmlinuz-6.1", "initrd.img-6.1"}};
    s.grub_cfg = "/boot/grub/grub.cfg";
    s.grub_cfg_kernels = {"6.1"};
    return s;
}

// One GPT disk with a BIOS boot partition, an ESP and a root, in that order. uefi_only() removes
// the first by position and the firmware test reaches the ESP as index 1, so the order must stay.
BootFacts machine(bool live_uefi, BootCode code, std::vector<EfiImage> images) {
    BootFacts f;
    f.live.uefi = live_uefi;
    DiskFacts d = disk("/dev/sda", "gpt",
                       {part("/dev/sda1", "/dev/sda", std::string(GPT_BIOS_BOOT_TYPE)),
                        part("/dev/sda2", "/dev/sda", std::string(GPT_ESP_TYPE), "vfat"), part("/dev/sda3", "/dev/sda", "", "ext4")});
    d.boot_code = code;
    f.disks = {d};
    EspFacts e = esp("vfat", 30u << 20, std::move(images));
    // esp() fills in /dev/sda1, which is the BIOS boot partition on this disk.
    e.device = "/dev/sda2";
    f.esps = {e};
    f.systems = {system_on("/dev/sda3")};
    return f;
}

// The same machine without the BIOS boot partition: a UEFI-only disk.
BootFacts uefi_only(BootFacts f) {
    auto& parts = f.disks[0].partitions;
    parts.erase(parts.begin());
    return f;
}

// Parallel to ids(): a finding without a command gives an empty string, so the positions still
// match.
std::vector<std::string> commands(const std::vector<Finding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(f.command);
    return out;
}

TEST(ReportFindings, MissingBootLoaderNamesTheRepairCommand) {
    const EfiImage grub{"EFI/debian/grubx64.efi", 100, EfiImageKind::Grub};
    const EfiImage fallback{"EFI/BOOT/BOOTX64.EFI", 100, EfiImageKind::Grub};
    // The way the live system was started chooses what is examined: boot code on a BIOS start, the
    // files on the ESP on a UEFI start. The suggested command gets --hybrid and --disk only if the
    // disk has a BIOS boot partition and its boot code is empty; with GRUB already there, or
    // without the partition, UEFI alone is enough.
    const struct {
        const char* name;
        BootFacts facts;
        std::vector<std::string> ids, commands;
    } cases[] = {
        {"BIOS machine, empty boot code", machine(false, BootCode::Empty, {grub, fallback}), {"no_bios_boot_code"},
         {"grub-repair-cli repair --bios --root /dev/sda3 --disk /dev/sda"}},
        {"BIOS machine, GRUB in place", machine(false, BootCode::Grub, {grub, fallback}), {}, {}},
        // The disk carries a BIOS boot partition: it was laid out for both ways.
        {"UEFI machine, empty ESP, empty boot code", machine(true, BootCode::Empty, {}), {"no_efi_loader"},
         {"grub-repair-cli repair --uefi --hybrid --root /dev/sda3 --esp /dev/sda2 --disk /dev/sda"}},
        {"UEFI machine, empty ESP, GRUB boot code", machine(true, BootCode::Grub, {}), {"no_efi_loader"},
         {"grub-repair-cli repair --uefi --root /dev/sda3 --esp /dev/sda2"}},
        {"UEFI machine, empty ESP, no BIOS boot partition", uefi_only(machine(true, BootCode::Empty, {})),
         {"no_efi_loader"}, {"grub-repair-cli repair --uefi --root /dev/sda3 --esp /dev/sda2"}},
        {"UEFI machine, no fallback", machine(true, BootCode::Empty, {grub}), {"no_fallback_loader"},
         {"grub-repair-cli repair --uefi --hybrid --root /dev/sda3 --esp /dev/sda2 --disk /dev/sda"}},
        {"UEFI machine, no fallback, GRUB boot code", machine(true, BootCode::Grub, {grub}), {"no_fallback_loader"},
         {"grub-repair-cli repair --uefi --root /dev/sda3 --esp /dev/sda2"}},
        {"UEFI machine, all there", machine(true, BootCode::Empty, {grub, fallback}), {}, {}},
    };
    for (const auto& c : cases) {
        const auto findings = report_findings(c.facts);
        EXPECT_EQ(ids(findings), c.ids) << c.name;
        EXPECT_EQ(commands(findings), c.commands) << c.name;
    }
}

// Two systems on one ESP: what concerns the ESP itself is said once (with
// the first system's repair, which puts the fallback file there for both);
// what concerns each system is said per system.
TEST(ReportFindings, AnEspSharedBySystemsIsNamedOnce) {
    const EfiImage grub{"EFI/debian/grubx64.efi", 100, EfiImageKind::Grub};
    // GRUB in the boot code and in its own directory leaves the missing fallback file as the only
    // fault until the second system is added.
    BootFacts f = machine(true, BootCode::Grub, {grub});
    f.disks[0].partitions.push_back(part("/dev/sda4", "/dev/sda", "", "ext4"));
    SystemFacts second = system_on("/dev/sda4");
    second.os_name = "Fedora Linux 39";
    // Gives the second system a fault of its own, so the list shows one finding for the ESP and
    // one for a system.
    second.grub_cfg.clear();
    f.systems.push_back(second);
    auto findings = report_findings(f);
    EXPECT_EQ(ids(findings), (std::vector<std::string>{"no_fallback_loader", "no_grub_cfg"}));
    EXPECT_EQ(findings[0].command, "grub-repair-cli repair --uefi --root /dev/sda3 --esp /dev/sda2");

    // The same facts are changed further. The file system name and the FAT flag are separate
    // fields, so both have to be set, and both are set back below.
    f.esps[0].fstype = "ext4";
    f.esps[0].is_fat = false;
    findings = report_findings(f);
    EXPECT_EQ(std::count_if(findings.begin(), findings.end(), [](const Finding& x) { return x.id == "esp_not_fat"; }), 1)
        << ::testing::PrintToString(ids(findings));

    f.esps[0].fstype = "vfat";
    f.esps[0].is_fat = true;
    // With no images left the finding is about each system's own loader, hence twice, and the
    // missing fallback is not listed beside it.
    f.esps[0].images.clear();
    findings = report_findings(f);
    EXPECT_EQ(ids(findings), (std::vector<std::string>{"no_efi_loader", "no_efi_loader", "no_grub_cfg"}))
        << "each system needs its own loader";
}

// The repair a finding names is also given as the repair's choices (the
// window fills its lists from them): the same repair as the command line,
// field by field; findings whose command is no repair have none.
TEST(ReportFindings, RepairChoicesMatchTheCommand) {
    const EfiImage grub{"EFI/debian/grubx64.efi", 100, EfiImageKind::Grub};
    const EfiImage fallback{"EFI/BOOT/BOOTX64.EFI", 100, EfiImageKind::Grub};
    BootFacts bios = machine(false, BootCode::Empty, {grub, fallback});
    bios.systems[0].subvolume = "@";
    bios.systems[0].boot_device = "/dev/sda4";
    // The empty initramfs name adds a second finding next to the empty boot code. Both suggest the
    // same repair, so the expected list holds it twice.
    bios.systems[0].kernels = {{"6.1", "vmlinuz-6.1", ""}};
    const struct {
        const char* name;
        BootFacts facts;
        // The fields are uefi, hybrid, root, subvolume, /boot device, ESP and disk. An empty
        // string means the option is absent from the command line, like the disk for UEFI alone.
        std::vector<RepairSuggestion> repairs;  // of the findings that have one, in order
    } cases[] = {
        {"UEFI and BIOS onto the disk laid out for both", machine(true, BootCode::Empty, {}),
         {{true, true, "/dev/sda3", "", "", "/dev/sda2", "/dev/sda"}}},
        {"UEFI alone", uefi_only(machine(true, BootCode::Empty, {})), {{true, false, "/dev/sda3", "", "", "/dev/sda2", ""}}},
        {"BIOS with a subvolume and a separate /boot, two findings", bios,
         {{false, false, "/dev/sda3", "@", "/dev/sda4", "", "/dev/sda"},
          {false, false, "/dev/sda3", "@", "/dev/sda4", "", "/dev/sda"}}},
    };
    for (const auto& c : cases) {
        std::vector<RepairSuggestion> repairs;
        for (const Finding& f : report_findings(c.facts)) {
            // A repair must be present exactly when the command starts with the repair subcommand.
            // Empty commands and the one that unlocks a container must come without it.
            EXPECT_EQ(f.repair.has_value(), f.command.rfind("grub-repair-cli repair ", 0) == 0) << c.name << ": " << f.id;
            if (!f.repair) continue;
            // Turning the choices back into a command line must give the same text, so the two
            // forms cannot drift apart.
            EXPECT_EQ(repair_command_line(*f.repair), f.command) << c.name << ": " << f.id;
            repairs.push_back(*f.repair);
        }
        EXPECT_EQ(repairs, c.repairs) << c.name;
    }
    // What the tool cannot repair, or opens otherwise, has no repair.
    BootFacts closed;
    closed.disks = parse_disk_tree(
        nlohmann::json::parse(grub_repair::testing::read_file(TEST_DATA_DIR "/report/closed.json")));
    for (const Finding& f : report_findings(closed)) EXPECT_FALSE(f.repair) << f.id;
}

TEST(ReportFindings, SystemProblems) {
    // GRUB is in the boot code and the start is BIOS, so no loader finding gets between those
    // about the system.
    BootFacts f = machine(false, BootCode::Grub, {});
    SystemFacts& s = f.systems[0];
    s.subvolume = "@";
    s.kernels = {{"6.1", "vmlinuz-6.1", ""}};
    // 5.10 is named by grub.cfg but is not among the kernels, which makes the configuration stale.
    s.grub_cfg_kernels = {"6.1", "5.10"};
    s.bls_entries = {{"x.conf", "", "", "/vmlinuz-5.10", false}};
    // The last value says whether the device was found. false is reported, as a problem or, with
    // nofail, as a notice; nullopt means it could not be told and gives nothing. Three lines
    // therefore yield two findings.
    s.fstab = {{"UUID=gone", "/", "ext4", "defaults", "", false}, {"LABEL=usb", "/media", "ext4", "nofail", "", false},
               {"/dev/mapper/vg-x", "/x", "ext4", "defaults", "", std::nullopt}};
    const auto findings = report_findings(f);
    EXPECT_EQ(ids(findings), (std::vector<std::string>{"kernel_without_initramfs", "grub_cfg_stale", "bls_kernel_missing",
                                                       "fstab_device_missing", "fstab_device_missing"}));
    EXPECT_EQ(findings[0].command, "grub-repair-cli repair --bios --root /dev/sda3 --subvol @ --disk /dev/sda");
    EXPECT_EQ(findings[3].severity, Severity::Problem);
    EXPECT_EQ(findings[4].severity, Severity::Notice) << "nofail";
    EXPECT_EQ(findings[3].command, "") << "the tool does not edit fstab";

    BootFacts bare = machine(false, BootCode::Grub, {});
    // With no kernel and no grub.cfg the report names just these two, not a stale configuration on
    // top.
    bare.systems[0].kernels.clear();
    bare.systems[0].grub_cfg.clear();
    EXPECT_EQ(ids(report_findings(bare)), (std::vector<std::string>{"no_kernel", "no_grub_cfg"}));
    bare.systems.clear();
    EXPECT_EQ(ids(report_findings(bare)), (std::vector<std::string>{"no_system"}));
}

// Systems on logical volumes and in opened LUKS mappings: the report names
// the disk that holds them (the volume group's physical volume, the
// container's partition) and suggests the repair with it; what it could not
// look into (a locked container, an inactive volume group) is named with
// the command that opens it. The disks come from lsblk documents.
TEST(ReportFindings, VolumesAndMappingsFromLsblk) {
    // The root is a mapper name, and the disk in the command has to be found through the tree:
    // /dev/sda or /dev/vda, not the mapping itself. For a volume group on two disks one disk is
    // named.
    const struct {
        const char* name;
        const char* document;   // below tests/data/report
        const char* root;       // the system found, "" for none
        bool live_uefi;
        std::vector<std::string> ids, commands;
    } cases[] = {
        {"Debian root on an active logical volume, BIOS", "lvm_active.json", "/dev/mapper/debian--vg-root", false,
         {"no_bios_boot_code"},
         {"grub-repair-cli repair --bios --root /dev/mapper/debian--vg-root --disk /dev/sda"}},
        {"root on LVM inside an opened LUKS container, BIOS", "luks_lvm_open.json", "/dev/mapper/vg0-root", false,
         {"no_bios_boot_code"}, {"grub-repair-cli repair --bios --root /dev/mapper/vg0-root --disk /dev/vda"}},
        {"a volume group over two disks: the first disk that holds it", "lvm_two_disks.json", "/dev/mapper/rhel-root",
         false, {"no_bios_boot_code"}, {"grub-repair-cli repair --bios --root /dev/mapper/rhel-root --disk /dev/sda"}},
        {"a locked container and an inactive volume group", "closed.json", "", true,
         {"locked_container", "inactive_volume_group", "no_system"}, {"grub-repair-cli unlock /dev/sda2", "", ""}},
    };
    for (const auto& c : cases) {
        BootFacts f;
        f.live.uefi = c.live_uefi;
        f.disks = parse_disk_tree(
            nlohmann::json::parse(grub_repair::testing::read_file(std::string(TEST_DATA_DIR "/report/") + c.document)));
        // Set by hand on all disks, so that the BIOS rows have something to report whose command
        // names a disk.
        for (DiskFacts& d : f.disks) d.boot_code = BootCode::Empty;
        // Tests the first character: an empty name leaves the list of systems empty, which adds
        // no_system.
        if (*c.root) f.systems = {system_on(c.root)};
        const auto findings = report_findings(f);
        EXPECT_EQ(ids(findings), c.ids) << c.name;
        EXPECT_EQ(commands(findings), c.commands) << c.name;
    }
    // The finding's words.
    BootFacts closed;
    closed.disks = parse_disk_tree(
        nlohmann::json::parse(grub_repair::testing::read_file(TEST_DATA_DIR "/report/closed.json")));
    const auto findings = report_findings(closed);
    // ASSERT, since the first two elements are read below. The container comes before the volume
    // group.
    ASSERT_GE(findings.size(), 2u);
    EXPECT_EQ(findings[0].problem, "加密卷 /dev/sda2 尚未解锁，无法查看其中的系统。");
    EXPECT_EQ(findings[1].problem, "LVM 物理卷 /dev/sda3 上的卷组尚未激活，无法查看其中的逻辑卷。");
    EXPECT_EQ(findings[1].action, "用 vgchange -ay 激活卷组后重新生成报告。");
}

TEST(ReportFindings, FirmwareEntriesThatPointAtNothing) {
    BootFacts f = machine(true, BootCode::Empty, {{"EFI/debian/shimx64.efi", 1, EfiImageKind::Shim}, {"EFI/BOOT/BOOTX64.EFI", 1, EfiImageKind::Shim}});
    // Index 1 is the ESP. Firmware entries are tied to a partition by this id, so without it all
    // entries that name a partition would point at nothing.
    f.disks[0].partitions[1].partuuid = "aaaa";
    f.firmware.available = true;
    // 0001 differs from the image only in letter case, which does not count on FAT, so nothing is
    // reported. 0002 names a file that is not there, 0003 an unknown partition. 0004 names no
    // partition at all, like a network entry, and is passed over.
    f.firmware.entries = {{"0001", true, "debian", "aaaa", "EFI/DEBIAN/shimx64.efi"},
                          {"0002", true, "old", "aaaa", "EFI/ubuntu/shimx64.efi"},
                          {"0003", true, "gone", "bbbb", "EFI/x/y.efi"},
                          {"0004", true, "PXE", "", ""}};
    const auto findings = report_findings(f);
    EXPECT_EQ(ids(findings), (std::vector<std::string>{"firmware_entry_file_missing", "firmware_entry_partition_missing"}));
    EXPECT_EQ(findings[0].problem, "固件启动项 Boot0002（old） 指向的文件 EFI/ubuntu/shimx64.efi 在 /dev/sda2 上不存在。");
}

TEST(ReportFindings, CommandWordsQuotedOnlyWhenNeeded) {
    SystemFacts s = system_on("/dev/sda3");
    // The blank forces quotes around this word; the device names beside it stay bare.
    s.subvolume = "my root";
    s.boot_device = "/dev/sda4";
    EXPECT_EQ(repair_command_line(s, false, "/dev/sda", ""),
              "grub-repair-cli repair --bios --root /dev/sda3 --subvol 'my root' --boot /dev/sda4 --disk /dev/sda");
}

// ---- the pre-flight step of a run ----------------------------------------------

class Recorder : public RepairReporter {
public:
    // The reply to any question; no unless a test sets it.
    bool answer = false;
    // Log lines, dialogs and questions go into one list, told apart by their prefix, so back() is
    // the last thing the user saw.
    std::vector<std::string> events;
    void post_line(const std::string& m, LogLevel level) override {
        events.push_back("[" + std::string(log_level_name(level)) + "] " + m);
    }
    void show_dialog(DialogKind, const std::string& title, const std::string& text) override {
        events.push_back("<dialog> " + title + " | " + text);
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        events.push_back("<ask> " + title + " | " + text);
        return answer;
    }
};

RepairCalls calls_with(PreflightFacts facts, std::vector<std::string>& log) {
    RepairCalls c;
    c.preflight = [facts, &log](const RepairInputs&) {
        log.push_back("preflight");
        return facts;
    };
    c.mount = [&log](const std::string&, const auto&, const auto&, const auto&) {
        log.push_back("mount");
        // A failed mount ends the run right there. A run that gets past the pre-flight therefore
        // returns MountFailed and needs no later calls.
        return MountResult{false, "", "stop here"};
    };
    return c;
}

TEST(PreflightRun, RefusesOrAsksBeforeTheMount) {
    std::vector<std::string> log;
    {
        Recorder r;
        EXPECT_EQ(run_repair(bios_inputs(), r, calls_with(facts_for("gpt", false), log)), RepairOutcome::Refused);
        // The mount is absent from the log: the refusal comes before anything is mounted.
        EXPECT_EQ(log, (std::vector<std::string>{"preflight"}));
        EXPECT_EQ(r.events.back(), "<dialog> 修复前检查未通过 | " + GPT_REFUSAL +
                                       "\n用 gdisk 或 parted 在该磁盘的空闲处新建一个 1 MiB 的分区，类型设为 BIOS boot（gdisk 类型码 "
                                       "EF02，parted 标志 bios_grub），然后再修复；或改用 UEFI 模式。");
    }
    RepairInputs other = bios_inputs();
    // The root stays on /dev/sda, so the chosen disk holds no target, which is a question and not
    // a refusal.
    other.disk = "/dev/sdb";
    const std::string question =
        "<ask> 修复前检查 | 所选磁盘 /dev/sdb 上既没有根分区 /dev/sda2，也没有 /boot 分区。\n引导代码会写到 /dev/sdb，"
        "只有固件从这块磁盘启动时才能找到该系统。\n是否继续？";
    // The same run with both replies. The question must appear once either way; only a yes lets
    // the log reach the mount.
    for (bool answer : {false, true}) {
        log.clear();
        Recorder r;
        r.answer = answer;
        RepairOutcome outcome = run_repair(other, r, calls_with(facts_for("mbr", false), log));
        EXPECT_EQ(std::count(r.events.begin(), r.events.end(), question), 1) << answer;
        if (answer) {
            EXPECT_EQ(outcome, RepairOutcome::MountFailed);
            EXPECT_EQ(log, (std::vector<std::string>{"preflight", "mount"}));
        } else {
            EXPECT_EQ(outcome, RepairOutcome::Refused);
            EXPECT_EQ(log, (std::vector<std::string>{"preflight"}));
            EXPECT_EQ(r.events.back(), question) << "no dialog after a no";
        }
    }
}

// Hybrid with UEFI on, on a GPT disk without a BIOS boot partition: the run
// goes on, hands the repair no BIOS half and says so in its log.
TEST(PreflightRun, HybridWithoutBiosBootPartitionRepairsTheUefiHalf) {
    std::vector<std::string> log;
    RepairCalls c = calls_with(facts_for("gpt", false), log);
    // Replaces the failing mount, since this run has to reach the repair. It writes nothing to the
    // log, so only the pre-flight and the repair appear there.
    c.mount = [](const std::string&, const auto&, const auto&, const auto&) {
        return MountResult{true, "/mnt_grub_repair_fake", ""};
    };
    c.detect_distro = [](const Target&) { return std::string("debian"); };
    c.repair = [&log](Target&, const RepairRequest& request, const std::string&, const StopRequested&) {
        // Records what the repair is handed: the request must already have lost its hybrid flag by
        // then.
        log.push_back("repair disk=" + request.disk.value_or("") + " uefi=" + std::to_string(request.options.uefi) +
                      " hybrid=" + std::to_string(request.options.hybrid));
        return OpResult{true, ""};
    };
    c.unmount = [](const std::string&) { return OpResult{true, ""}; };
    RepairInputs in = bios_inputs();
    in.uefi = true;
    in.hybrid = true;
    in.esp = "/dev/sda1";
    Recorder r;
    // A yes is needed because the facts describe a BIOS start of the live system, and a UEFI
    // repair from there is a question first.
    r.answer = true;
    EXPECT_EQ(run_repair(in, r, c), RepairOutcome::Repaired);
    // hybrid=0 although the inputs asked for it; the disk is still passed along.
    EXPECT_EQ(log, (std::vector<std::string>{"preflight", "repair disk=/dev/sda uefi=1 hybrid=0"}));
    const std::string warning =
        "[warning] 磁盘 /dev/sda 使用 GPT 分区表，但没有 BIOS 启动分区：跳过 BIOS 引导的安装，只安装 UEFI 引导。"
        "如还需以 BIOS 方式启动，用 gdisk 或 parted 在该磁盘的空闲处新建一个 1 MiB 的 BIOS boot 分区"
        "（gdisk 类型码 EF02，parted 标志 bios_grub），然后再修复。";
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(), warning), 1);
    // A second, shorter line besides the full warning, also expected once.
    EXPECT_EQ(std::count(r.events.begin(), r.events.end(),
                         "[warning] 跳过 BIOS 引导的安装（见修复前检查），只安装 UEFI 引导"),
              1);
    // The missing partition must not show up as a refusal in any event, since a UEFI half is left
    // to repair.
    for (const std::string& e : r.events) EXPECT_EQ(e.find("修复前检查未通过"), std::string::npos) << e;

    // With the BIOS boot partition there the run keeps both halves.
    log.clear();
    c.preflight = [&log](const RepairInputs&) {
        log.push_back("preflight");
        return facts_for("gpt", true);
    };
    Recorder both;
    both.answer = true;
    EXPECT_EQ(run_repair(in, both, c), RepairOutcome::Repaired);
    EXPECT_EQ(log, (std::vector<std::string>{"preflight", "repair disk=/dev/sda uefi=1 hybrid=1"}));
}

TEST(PreflightRun, CallsWithoutPreflightGoStraightToTheMount) {
    std::vector<std::string> log;
    RepairCalls c = calls_with(facts_for("gpt", false), log);
    // The facts given above would refuse this repair, so reaching the mount shows that a missing
    // pre-flight call skips the step instead of failing.
    c.preflight = nullptr;
    Recorder r;
    EXPECT_EQ(run_repair(bios_inputs(), r, c), RepairOutcome::MountFailed);
    EXPECT_EQ(log, (std::vector<std::string>{"mount"}));
}

}  // namespace
}  // namespace grub_repair
