// The checks that say what is wrong with a machine's boot set-up, each a
// small pure function over collected facts. The report lists what they
// find; a repair runs the ones that concern its inputs before it mounts
// anything read-write (the pre-flight), and refuses or asks by their
// severity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firmware_entries.h"
#include "storage/disk_facts.h"
#include "storage/esp_facts.h"
#include "storage/windows_facts.h"
#include "installed_system/system_facts.h"

namespace grub_repair {

struct RepairInputs;

// The running (live) system.
struct LiveFacts {
    bool uefi = false;           // started by UEFI firmware
    std::string efi_bits = "64";
    std::string cpu_arch;
    bool live = false;
    bool secure_boot_known = false;
    bool secure_boot = false;
    std::string boot_file = "bootx64.efi";  // fallback image name for this machine
};

enum class Severity {
    Blocking,  // a repair with these inputs cannot work: refused
    Ask,       // doubtful: the user decides before the repair goes on
    Problem,   // the report: something that keeps the system from booting
    Notice,    // the report: worth knowing, boots all the same
};
inline constexpr Severity ALL_SEVERITIES[] = {Severity::Blocking, Severity::Ask, Severity::Problem,
                                              Severity::Notice};
std::string_view severity_name(Severity severity);  // "blocking", "ask", "problem", "notice"
std::optional<Severity> parse_severity(std::string_view name);
// What people read: "阻止修复", "需确认", "问题", "提示".
std::string_view severity_text(Severity severity);

// A repair a finding suggests, as the choices of the repair itself: the
// window fills its lists from these, the command line is made from them.
struct RepairSuggestion {
    bool uefi = false;
    bool hybrid = false;    // UEFI, and BIOS boot code onto `disk` as well
    std::string root;
    std::string subvolume;  // "" for none
    std::string boot;       // a separate /boot; "" for none
    std::string esp;        // UEFI only; "" for none
    std::string disk;       // "" for none
    bool operator==(const RepairSuggestion&) const = default;
};

struct Finding {
    std::string id;       // stable key, e.g. "bios_gpt_without_bios_boot"
    Severity severity = Severity::Notice;
    std::string problem;  // what is wrong, one sentence
    std::string action;   // what to do about it
    std::string command;  // the grub-repair-cli command line that does it; "" when the tool cannot
    // When `command` is a repair: its choices.
    std::optional<RepairSuggestion> repair;
};

// Everything the report collects.
struct BootFacts {
    LiveFacts live;
    std::vector<DiskFacts> disks;
    std::vector<EspFacts> esps;
    FirmwareEntries firmware;
    std::vector<SystemFacts> systems;
    std::vector<WindowsFacts> windows;  // NTFS partitions holding Windows
};

// What a repair's pre-flight collects about its own inputs.
struct PreflightFacts {
    bool examined = false;  // the root device was there to look at; nothing is checked otherwise
    LiveFacts live;
    std::vector<DiskFacts> disks;          // the disks the inputs name or lie on
    std::optional<EspFacts> esp;           // the chosen ESP, in UEFI mode
    std::optional<bool> root_holds_system;  // no value: the root could not be looked into
    bool root_is_btrfs_top = false;         // a Btrfs root without a subvolume
    std::vector<std::string> candidates;    // "device" or "device 子卷 name" of systems found elsewhere
    // The machine's other systems ("Windows（NTFS 分区 /dev/sda3）"), looked
    // for only when they are to stay in GRUB's menu.
    std::vector<std::string> other_systems;
};

// ---- the checks --------------------------------------------------------

// A BIOS installation onto a GPT disk without a BIOS boot partition: GRUB
// would fall back to block lists. Blocking when BIOS is the repair's mode;
// beside a UEFI installation (hybrid with UEFI on) the BIOS half is skipped
// instead and the finding is a notice the run logs as a warning.
std::optional<Finding> check_bios_boot_partition(const DiskFacts& disk, bool uefi = false);
// A BIOS installation onto an MBR disk whose gap before the first partition
// is too small for GRUB's core image: grub-install --force then falls back
// to block lists, which break when /boot's file system moves the file.
// Doubtful: asked.
std::optional<Finding> check_embedding_gap(const DiskFacts& disk);
inline constexpr std::uint64_t CORE_IMAGE_ROOM = 256 * 1024;  // below this the core image may not fit
// A hybrid repair with UEFI on whose disk (among `disks`) is GPT without a
// BIOS boot partition: the run installs only the UEFI half.
bool skips_bios_half(const RepairInputs& inputs, const std::vector<DiskFacts>& disks);
// The GRUB disk holds neither the root nor /boot (their disks given; "" unknown).
std::optional<Finding> check_disk_holds_target(const std::string& disk, const std::string& root,
                                               const std::string& root_disk, const std::string& boot_disk);
std::optional<Finding> check_esp_is_fat(const EspFacts& esp);
// Free space on the ESP against what the repair writes; images it replaces
// (in EFI/<bootloader_id>/ and, with the fallback, EFI/BOOT/) count as free.
std::optional<Finding> check_esp_space(const EspFacts& esp, bool fallback, const std::string& bootloader_id);
// The chosen mode against the live system's firmware mode.
std::optional<Finding> check_firmware_mode(bool uefi, bool hybrid, bool live_uefi);
std::optional<Finding> check_root_holds_system(const std::string& root, const std::optional<std::string>& subvolume,
                                               bool holds_system, bool btrfs_top,
                                               const std::vector<std::string>& candidates);

// The pre-flight's findings for a repair's inputs, in the order above.
std::vector<Finding> preflight_findings(const RepairInputs& inputs, const PreflightFacts& facts);

// The report's findings over everything collected.
std::vector<Finding> report_findings(const BootFacts& facts);

// The repair of `system` in the given mode; a UEFI repair given a disk
// also installs BIOS boot code there (hybrid).
RepairSuggestion suggest_repair(const SystemFacts& system, bool uefi, const std::string& disk, const std::string& esp);
// The grub-repair-cli command line that runs `repair`.
std::string repair_command_line(const RepairSuggestion& repair);
std::string repair_command_line(const SystemFacts& system, bool uefi, const std::string& disk,
                                const std::string& esp);

}  // namespace grub_repair
