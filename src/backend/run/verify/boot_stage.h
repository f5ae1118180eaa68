// How far a boot got, told from what the machine printed. The stages are
// ordered; a later one means every earlier one was passed. Their names are
// fixed English words for scripts, their labels the Chinese shown to users.
//
// Everything here is pure: console text and monitor replies go in, stage
// sightings come out. The virtual machine run (run/verify/verify_run) feeds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grub_repair {

enum class BootStage {
    NoLoader,       // the firmware found nothing it could start
    GrubError,      // GRUB started but stopped (rescue prompt, command line, an error)
    GrubMenu,       // GRUB showed its menu
    KernelLoaded,   // GRUB (or the EFI stub) loaded the kernel and the initramfs
    KernelRunning,  // the kernel runs
    Userspace,      // a login prompt, the init system or an emergency shell
};

inline constexpr BootStage ALL_BOOT_STAGES[] = {BootStage::NoLoader,     BootStage::GrubError,
                                                BootStage::GrubMenu,     BootStage::KernelLoaded,
                                                BootStage::KernelRunning, BootStage::Userspace};

// "no_loader", "grub_error", "grub_menu", "kernel_loaded", "kernel_running", "userspace".
std::string_view boot_stage_name(BootStage stage);
std::optional<BootStage> parse_boot_stage(std::string_view name);
// "固件没有找到引导程序", "GRUB 启动后停住", …
std::string_view boot_stage_label(BootStage stage);

struct StageSighting {
    BootStage stage = BootStage::NoLoader;
    std::string evidence;  // the console line (or monitor fact) that shows it
    bool error = false;    // the line reports a failure (GRUB error, panic, emergency shell, denied image)
    bool dead_end = false; // the firmware gave up: nothing further will happen by itself
};

// One console line, terminal codes already removed. No value when the line
// tells nothing about the stage.
std::optional<StageSighting> classify_console_line(std::string_view line);

// Console text as the serial port delivers it, cut into lines: terminal
// escape codes are dropped, and a cursor move to another row (how GRUB and
// the firmware draw their screens) ends a line like a line feed does.
// The text after the last line end stays in `rest` for the next chunk.
// What is kept is bounded whatever the guest sends: a line is cut every
// MAX_CONSOLE_LINE bytes, and an escape code longer than MAX_ESCAPE_CODE
// is dropped.
inline constexpr size_t MAX_CONSOLE_LINE = 4096;
inline constexpr size_t MAX_ESCAPE_CODE = 64;
std::vector<std::string> console_lines(std::string_view chunk, std::string& rest);

// Whether an unfinished line (no line end yet) is worth classifying: it
// looks like a prompt that waits for input ("grub rescue> ", "Shell> ",
// "login: ", "(initramfs) "). The run offers it only once the console has
// been quiet for a moment, so a line caught half-written is not taken.
bool looks_like_prompt(std::string_view unfinished_line);

// The rows of the VGA text screen (80x25 character/attribute pairs, as read
// from 0xB8000), blanks at the end of each row removed, empty rows left out.
std::vector<std::string> vga_text_rows(std::string_view screen);

// The CPU state of the monitor's "info registers": executing at a kernel
// address (RIP in the top 2 GiB, as every x86-64 Linux kernel is linked) is
// "kernel running". A system booted without a serial console says nothing
// on the serial port once the firmware is done; this still tells it.
std::optional<StageSighting> classify_cpu_state(std::string_view info_registers);

// How UEFI firmware reached the loader, from its "BdsDxe: starting Boot0001
// "…" from <device path>" line: a path ending in a file is a boot entry
// naming the loader, a path to the whole disk is the removable-media
// fallback (\EFI\BOOT\BOOTX64.EFI).
enum class UefiBootPath { Unknown, Fallback, Entry };
struct UefiStart {
    UefiBootPath path = UefiBootPath::Unknown;
    std::string option;  // "Boot0001 \"UEFI Misc Device\""
    std::string line;
};
std::optional<UefiStart> parse_uefi_start(std::string_view line);

// Collects sightings in arrival order; keeps the furthest stage and the
// last error line.
class BootWatch {
public:
    // Returns the sighting when it advanced the furthest stage.
    std::optional<StageSighting> feed_line(std::string_view line, double seconds);
    std::optional<StageSighting> feed(const StageSighting& sighting, double seconds);

    bool seen_anything() const { return furthest_.has_value(); }
    // The furthest stage is a dead end of the firmware (see StageSighting).
    bool at_dead_end() const { return furthest_ && furthest_->dead_end; }
    // No value when nothing was seen at all.
    const std::optional<StageSighting>& furthest() const { return furthest_; }
    double furthest_seconds() const { return furthest_seconds_; }
    // The last line that reported a failure, whatever its stage.
    const std::optional<StageSighting>& last_error() const { return last_error_; }
    const std::optional<UefiStart>& uefi_start() const { return uefi_start_; }

private:
    std::optional<StageSighting> furthest_;
    double furthest_seconds_ = 0;
    std::optional<StageSighting> last_error_;
    std::optional<UefiStart> uefi_start_;
};

}  // namespace grub_repair
