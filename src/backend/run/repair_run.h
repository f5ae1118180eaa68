// One repair run around the backend, shared by the window's worker and the
// command line: the start checks, the run's own lines, mount -> detect ->
// repair -> unmount, the closing banner and the final dialog. The front end
// supplies a reporter that shows lines and dialogs its own way.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.h"
#include "core/op_result.h"
#include "core/repair_stage.h"
#include "run/boot_checks.h"
#include "run/other_systems.h"
#include "storage/target_mount.h"
#include "bootloader/repair_request.h"
#include "bootloader/repair_sequence.h"
#include "installed_system/target.h"

namespace grub_repair {

class BackupSet;
class UnlockedContainers;

// The devices the user chose, as chosen: checked before anything is
// mounted. A repair and an undo take the same.
struct DeviceChoices {
    std::optional<std::string> root;       // device path of the root record
    std::optional<std::string> boot;       // /boot record, absent when not chosen
    std::optional<std::string> esp;        // ESP record, absent when not chosen
    std::optional<std::string> disk;       // disk record, absent when not chosen
    std::optional<std::string> subvolume;  // absent for the default entry
};

// Why the chosen devices are refused before anything is touched (a device
// path that is no device path, an unusable subvolume name); no value when
// they may be used. The root must be chosen.
std::optional<std::string> refused_devices(const DeviceChoices& in);

// The front ends' choices: the devices, the options as the backend takes
// them (`bootloader_id` is already "GRUB" when the entry was empty), and
// what only the run needs. The run makes its RepairRequest from them once.
struct RepairInputs : DeviceChoices, RepairOptions {
    bool backup = true;  // keep a backup set on the target before the first write
    // Encrypted containers unlocked for this repair: closed again at its end
    // (after the unmount, or right away when nothing was mounted), and kept
    // open only when the target stays mounted.
    std::shared_ptr<UnlockedContainers> unlocked;
};

// The request of a run with these choices: the ESP is mounted in UEFI mode
// only.
RepairRequest repair_request(const RepairInputs& inputs);

enum class DialogKind { Information, Warning, Error };

class RepairReporter {
public:
    virtual ~RepairReporter() = default;
    // One line of the run at its level.
    virtual void post_line(const std::string& message, LogLevel level) = 0;
    virtual void show_dialog(DialogKind kind, const std::string& title, const std::string& text) = 0;
    // A yes/no question; true for yes.
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;

    // ---- progress and the run's end (optional for a reporter) ----
    // The run enters `stage`; each stage is told at most once per run, in
    // order (a run that ends early skips the rest).
    virtual void stage_entered(RepairStage /*stage*/) {}
    // The run's last dialog, which tells its outcome.
    virtual void show_closing_dialog(DialogKind kind, const std::string& title, const std::string& text) {
        show_dialog(kind, title, text);
    }
};

enum class RepairOutcome {
    Repaired,               // repair and unmount succeeded
    RepairedUnmountFailed,  // repair succeeded, unmount failed
    RepairFailed,           // the repair failed (the target was unmounted)
    MountFailed,
    Unexpected,             // an unexpected failure; unmounted unless the unmount failed too
    Interrupted,            // stopped through RepairInterrupt; unmounted if it was mounted
    Refused,                // the pre-flight refused, or the user answered no to its question
};

// The backend calls of a run. The defaults are the real ones; tests may
// replace any of them.
struct RepairCalls {
    std::function<MountResult(const std::string& root, const std::optional<std::string>& boot,
                              const std::optional<std::string>& esp, const std::optional<std::string>& subvolume)>
        mount;
    std::function<std::string(const Target& target)> detect_distro;
    std::function<OpResult(Target& target, const RepairRequest& request, const std::string& distro,
                           const StopRequested& stop_requested)>
        repair;
    std::function<OpResult(const std::string& mount_point)> unmount;
    // Collects the pre-flight's facts (read-only) before the mount; empty:
    // no pre-flight.
    std::function<PreflightFacts(const RepairInputs& inputs)> preflight;
    // Makes the backup set before the repair's first write; null with
    // *error set when it cannot be made. Empty: no backup.
    std::function<std::shared_ptr<BackupSet>(Target& target, const RepairRequest& request, std::string* error)> backup;
    // The other systems a repair with these inputs leaves beside the target
    // (read-only), for the summary the front end shows before the run.
    // Empty: none are named.
    std::function<OtherSystems(const RepairInputs& inputs)> other_systems;

    static RepairCalls real();
};

// Lets another thread stop a run (the command line's answer to SIGINT,
// SIGTERM, SIGHUP and SIGQUIT). A stop never cuts the mount or the unmount
// short. request(0) only marks the run: the repair ends at its next stage
// boundary and the target is unmounted. A signal given to request() or
// repeat() also reaches the commands running inside the target.
class RepairInterrupt {
public:
    // Where the run is, as far as stopping it is concerned.
    enum class Checkpoint { Idle, Mounting, Working, CleaningUp, Done };

    // Any thread. Marks the run stopped and, while it works inside the
    // target, sends `sig` to the commands running now. Returns the
    // checkpoint the run was at: Idle means nothing was mounted and the run
    // will not mount any more.
    Checkpoint request(int sig);
    // Any thread: sends the stop again while the run still works inside the
    // target (a command started after the first request). Returns false
    // once the run no longer needs it.
    bool repeat(int sig);
    bool requested() const;
    Checkpoint checkpoint() const;

    // The run's side: passes a checkpoint; false when a stop was requested.
    bool enter(Checkpoint checkpoint);

private:
    mutable std::mutex mutex_;
    Checkpoint checkpoint_ = Checkpoint::Idle;
    bool requested_ = false;
};

// The start checks, in order; false when the run must not start (the
// reporter has shown why, or the user answered no).
bool check_repair_inputs(const RepairInputs& inputs, RepairReporter& reporter);

// The opening banner: 60 "=", "GRUB 引导修复过程开始", 60 "=" at "step".
void post_opening_banner(RepairReporter& reporter);

// The work of one run (the worker's body, less re-enabling the buttons).
RepairOutcome run_repair(const RepairInputs& inputs, RepairReporter& reporter,
                         RepairInterrupt* interrupt = nullptr);
RepairOutcome run_repair(const RepairInputs& inputs, RepairReporter& reporter, const RepairCalls& calls,
                         RepairInterrupt* interrupt = nullptr);

}  // namespace grub_repair
