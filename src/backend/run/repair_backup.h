// The backup step of a repair run: the backup set made before the first
// write, and the closing note that names it and the command that undoes
// the repair.
#pragma once

#include <memory>
#include <string>

#include "bootloader/backup_set.h"
#include "run/repair_run.h"

namespace grub_repair {

// Makes the backup set of a run on its mounted target (RepairCalls::backup).
std::shared_ptr<BackupSet> make_repair_backup(Target& target, const RepairRequest& request, std::string* error);

// "grub-repair-cli undo --root /dev/sda2 --disk /dev/sda": the devices of
// the run, as an undo needs them.
std::string undo_command_line(const RepairRequest& request);

// The lines that close a run with a backup: where the set lies and how to undo.
std::string backup_closing_note(const BackupSet& set, const RepairRequest& request);

}  // namespace grub_repair
