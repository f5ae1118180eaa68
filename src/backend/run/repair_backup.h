// The backup step of a repair run: the backup set made before the first
// write, the removal of old sets once it is complete, and the closing note
// that names it and the command that undoes the repair.
#pragma once

#include <memory>
#include <string>

#include "bootloader/backup_set.h"
#include "run/repair_run.h"

namespace grub_repair {

// Makes the backup set of a run on its mounted target (RepairCalls::backup).
std::shared_ptr<BackupSet> make_repair_backup(Target& target, const RepairRequest& request, std::string* error);

// After the run's set was finished and written: removes the oldest sets of
// finished repairs beyond the newest KEPT_BACKUP_SETS (never one that was
// cut off, nor the one an undo would take) and tells the reporter which.
// Nothing when the run's own repair did not finish.
void prune_old_backups(const Target& target, const BackupSet& set, RepairReporter& reporter);

// "grub-repair-cli undo --root /dev/sda2 --disk /dev/sda": the devices of
// the run, as an undo needs them.
std::string undo_command_line(const RepairRequest& request);

// The lines that close a run with a backup: where the set lies and how to undo.
std::string backup_closing_note(const BackupSet& set, const RepairRequest& request);

}  // namespace grub_repair
