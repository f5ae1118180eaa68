// Undoing a repair, shared by the window and the command line: mount the
// target like a repair, pick the backup set, list what it restores, check
// everything before the first write, ask, restore, unmount. And the listing
// of the sets on a target.
#pragma once

#include <optional>
#include <string>

#include "bootloader/backup_manifest.h"
#include "run/repair_run.h"

namespace grub_repair {

// The devices as a repair takes them; the ESP is mounted whenever chosen
// (the set may hold files of the ESP).
struct UndoInputs : DeviceChoices {
    std::optional<std::string> stamp;  // absent: the newest set waiting for an undo
    bool list_only = false;            // show what would be restored, change nothing
};

enum class UndoOutcome {
    Undone,
    NothingLeft,  // no set waits for an undo
    Listed,       // list_only
    Declined,     // the user answered no
    Refused,      // bad input, an unusable set, or a check before writing failed
    MountFailed,
    Failed,       // some items could not be restored (the log names them)
};

// The confirmation question: what the undo restores, item by item, with
// disk items on `disk`, the device that will be written.
std::string undo_question_text(const BackupManifest& manifest, const std::optional<std::string>& disk = std::nullopt);

UndoOutcome run_undo(const UndoInputs& inputs, RepairReporter& reporter);

// Posts one line per backup set on the target (time, inputs, outcome).
UndoOutcome list_backup_sets_run(const UndoInputs& inputs, RepairReporter& reporter);

}  // namespace grub_repair
