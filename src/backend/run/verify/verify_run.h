// Boots a disk in a throw-away virtual machine and reports how far it got.
// The disk is opened read-only below a temporary qcow2 overlay that takes
// every write; the machine has no network card; it is stopped when the goal
// stage is reached, at the time-out or when asked to stop, and the overlay,
// variables copy, logs and socket are removed again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/verify/boot_stage.h"
#include "run/verify/verify_machine.h"
#include "storage/esp_facts.h"

namespace grub_repair {

struct VerifyInputs {
    std::string disk;                  // whole-disk device
    std::optional<bool> uefi;          // no value: the live system's own boot mode
    bool secure_boot = false;          // OVMF enforcing Secure Boot with Microsoft's keys
    std::optional<int> efi_bits;       // UEFI word size, 32 or 64; no value: from the disk's loaders
    BootStage goal = BootStage::KernelRunning;
    int timeout_seconds = 0;           // 0: 120 with KVM, 300 under software emulation
    std::uint64_t overlay_limit_bytes = 0;  // what the guest may write; 0: OVERLAY_LIMIT_BYTES
};

enum class VerifyStatus {
    GoalReached,
    GoalNotReached,   // stopped at the time-out, or the machine ended earlier
    Refused,          // the inputs are unusable (not a whole disk, options that contradict)
    MissingTools,     // QEMU, qemu-img, mtools or the firmware are not installed
    Failed,           // the machine could not be started
    Interrupted,
};

// How the firmware reached the loader.
enum class VerifyBootPath {
    None,            // "none": no loader was started
    Mbr,             // "mbr": SeaBIOS ran the disk's boot code
    Fallback,        // "fallback": UEFI found \EFI\BOOT\BOOTX64.EFI (removable-media path)
    TemporaryEntry,  // "temporary_entry": no fallback image; a boot entry naming the installed
                     // loader was added to this run's own variables copy
    Entry,           // "entry": UEFI started a boot entry of the disk's own
};
std::string_view verify_boot_path_name(VerifyBootPath path);
std::optional<VerifyBootPath> parse_verify_boot_path(std::string_view name);

struct VerifyOutcome {
    VerifyStatus status = VerifyStatus::Failed;
    std::optional<StageSighting> furthest;      // no value: nothing seen at all
    double stage_seconds = 0;                   // when the furthest stage was first seen
    std::optional<StageSighting> last_error;
    BootStage goal = BootStage::KernelRunning;
    VerifyFirmware firmware = VerifyFirmware::SeaBios;
    VerifyBootPath boot_path = VerifyBootPath::None;
    std::string loader;                         // the loader the temporary entry names
    std::string boot_option;                    // UEFI: "Boot0001 \"UEFI Misc Device\""
    double seconds = 0;                         // whole run
    bool timed_out = false;
    bool kvm = false;
    int memory_mib = 0;
    bool overlay_full = false;                  // stopped: the guest wrote more than the overlay limit
    std::uint64_t console_bytes = 0;            // console text received (only its last part is kept)
    std::string message;                        // refusal or failure, in the user's words
    MissingPieces missing;
};

// Calls of the run the tests replace.
struct VerifyCalls {
    // The running system's boot mode (UEFI or not).
    std::function<bool()> live_is_uefi;
    // The ESPs of the disk, read without mounting.
    std::function<std::vector<EspFacts>(const std::string& disk)> esps_of_disk;
    // lsblk's TRAN of the disk ("sata", "nvme", "usb", …; "" for a loop device).
    std::function<std::string(const std::string& disk)> transport;
    std::function<bool()> kvm_usable;

    static VerifyCalls real();
};

// Each stage as it is first reached, for a progress line.
using VerifyProgress = std::function<void(const StageSighting& sighting, double seconds)>;

// The loader the temporary entry names when the ESP has no fallback image:
// shim when a directory below EFI holds one (it starts the GRUB beside
// it), else GRUB; directories other than EFI/BOOT only, and only loaders
// for the firmware's word size ("…ia32.efi" for 32-bit). Empty: none.
std::string choose_entry_loader(const std::vector<EspFacts>& esps, int efi_bits = 64);
// The fallback image the firmware looks for: "EFI/BOOT/BOOTX64.EFI", or
// "EFI/BOOT/BOOTIA32.EFI" for 32-bit UEFI.
std::string fallback_image_path(int efi_bits);
// Whether any of the ESPs holds that fallback image.
bool has_fallback_image(const std::vector<EspFacts>& esps, int efi_bits = 64);
// The UEFI word size the disk was installed for: 32 when its ESPs hold
// 32-bit loaders (BOOTIA32.EFI, grubia32.efi, shimia32.efi) and no 64-bit
// one, else 64.
int efi_bits_of_disk(const std::vector<EspFacts>& esps);

VerifyOutcome run_verify(const VerifyInputs& inputs, const VerifyCalls& calls, const VerifyProgress& progress,
                         const std::atomic<bool>* stop);

// Exit status of the command line: 0 goal reached, 1 not reached (also for
// a machine that failed to start), 2 usage, 8 missing QEMU or firmware.
int verify_exit_code(const VerifyOutcome& outcome);

// The one JSON object of --json: stage, evidence, reached_goal, goal,
// firmware, boot_path, seconds, …
nlohmann::ordered_json verify_outcome_to_json(const VerifyOutcome& outcome);
// The result in the user's words (Chinese), several lines.
std::string verify_outcome_text(const VerifyOutcome& outcome);
// "[  12s] 内核正在运行: Linux version 6.1.0 …"
std::string verify_progress_line(const StageSighting& sighting, double seconds);

}  // namespace grub_repair
