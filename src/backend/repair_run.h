// One repair run around the backend, shared by the window's worker and the
// command line: the start checks, the run's own lines, mount -> detect ->
// repair -> unmount, the closing banner and the final dialog. The front end
// supplies a reporter that shows lines and dialogs its own way.
#pragma once

#include <optional>
#include <string>

namespace grub_repair {

struct RepairInputs {
    std::optional<std::string> root;       // device path of the root record
    std::optional<std::string> boot;       // /boot record, absent when not chosen
    std::optional<std::string> esp;        // ESP record, absent when not chosen
    std::optional<std::string> disk;       // disk record, absent when not chosen
    bool uefi = false;
    std::optional<std::string> subvolume;  // absent for the default entry
    bool hybrid = false;
    bool fallback = true;
    std::string bootloader_id = "GRUB";    // already "GRUB" when the entry was empty
};

enum class DialogKind { Information, Warning, Error };

class RepairReporter {
public:
    virtual ~RepairReporter() = default;
    // One line of the run at a style level: "debug", "info", "warning",
    // "error", "success" or "step".
    virtual void post_line(const std::string& message, const std::string& level) = 0;
    virtual void show_dialog(DialogKind kind, const std::string& title, const std::string& text) = 0;
    // A yes/no question; true for yes.
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
};

enum class RepairOutcome {
    Repaired,               // repair and unmount succeeded
    RepairedUnmountFailed,  // repair succeeded, unmount failed
    RepairFailed,           // the repair failed (the target was unmounted)
    MountFailed,
    Unexpected,             // an unexpected failure; the target may stay mounted
};

// The start checks, in order; false when the run must not start (the
// reporter has shown why, or the user answered no).
bool check_repair_inputs(const RepairInputs& inputs, RepairReporter& reporter);

// The opening banner: 60 "=", "GRUB 引导修复过程开始", 60 "=" at "step".
void post_opening_banner(RepairReporter& reporter);

// The work of one run (the worker's body, less re-enabling the buttons).
RepairOutcome run_repair(const RepairInputs& inputs, RepairReporter& reporter);

}  // namespace grub_repair
