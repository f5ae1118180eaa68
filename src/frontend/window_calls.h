// The backend calls the window's operations make, handed to each
// operation's controller when the window builds it. The program takes the
// real ones; tests put in their own.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/op_result.h"
#include "installed_system/btrfs_root_choice.h"
#include "run/boot_checks.h"
#include "run/other_systems.h"
#include "run/repair_run.h"
#include "run/run_log_file.h"
#include "run/undo_run.h"
#include "run/verify/verify_run.h"
#include "storage/luks_unlock.h"
#include "storage/partition_scan.h"

namespace grub_repair {

// The block devices the lists offer (GUI thread).
using ScanSource = std::function<ScanResult()>;
// Lists a Btrfs root's subvolumes and picks the one holding the system
// (device, its mount point when mounted). Runs on a worker thread.
using SubvolumeLookSource =
    std::function<BtrfsRootLook(const std::string& device, const std::optional<std::string>& mount_point)>;
// Looks for other systems (Windows, other Linux) on the disks a scan found;
// mounts read-only, so it runs on a worker thread.
using OtherSystemsLook = std::function<OtherSystems(const std::vector<std::string>& disks)>;
// Opens a LUKS container (worker thread).
using UnlockCall =
    std::function<UnlockResult(UnlockedContainers& unlocked, const std::string& device, const std::string& passphrase)>;
// The undo run (worker thread).
using UndoCall = std::function<UndoOutcome(const UndoInputs&, RepairReporter&)>;
// The boot check in a virtual machine (worker thread).
using VerifyRunner = std::function<VerifyOutcome(const VerifyInputs&, const VerifyCalls&, const VerifyProgress&,
                                                 const std::atomic<bool>*)>;
// Activates the machine's LVM volume groups (GUI thread; vgchange -ay).
using ActivateCall = std::function<OpResult()>;
// The boot report as the window shows it: its text, and its findings for
// the list above it.
struct WindowReport {
    std::string text;
    std::vector<Finding> findings;
};
// Produces the boot report (worker thread).
using ReportSource = std::function<WindowReport()>;
// The window's default: the boot report of every disk.
ReportSource default_report_source();

struct WindowCalls {
    ScanSource scan = scan_partitions;
    SubvolumeLookSource subvolume_look = [](const std::string& device, const std::optional<std::string>& mount_point) {
        return look_at_btrfs_root(device, mount_point);
    };
    OtherSystemsLook other_systems = collect_other_systems_on;
    UnlockCall unlock = [](UnlockedContainers& unlocked, const std::string& device, const std::string& passphrase) {
        return unlocked.unlock(device, passphrase);
    };
    RepairCalls repair = RepairCalls::real();
    // Where each repair's log is kept.
    std::string log_directory = run_log_directory();
    UndoCall undo = run_undo;
    VerifyRunner verify = run_verify;
    VerifyCalls verify_calls = VerifyCalls::real();
    ReportSource report = default_report_source();
    ActivateCall activate_volume_groups = [] {
        CommandResult result = run_command({"vgchange", "-ay"}, "激活 LVM 卷组");
        return OpResult{result.success, result.stderr_text};
    };
};

}  // namespace grub_repair
