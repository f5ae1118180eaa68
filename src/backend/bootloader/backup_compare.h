// What a repair did, found by comparing what its backup set kept with what
// is there now: the state and after-state of every kept item, and the
// files, disk bytes and boot variables that are new. A finishing repair
// compares at its end; an undo compares a set whose repair never finished
// (killed, crashed, the power gone), whose manifest still says "left"
// for everything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bootloader/backup_manifest.h"
#include "core/target_path.h"

namespace grub_repair {

// The trees kept whole: every file copied, every entry listed, so files
// that the target's own tools create there are found afterwards.
std::vector<std::string> kept_trees(bool esp_mounted);

// Target and ESP items, and the new entries of the kept trees and /boot.
void compare_kept_paths(const TargetRoot& root, bool esp_mounted, BackupManifest& manifest);
// Disk items, read from `disk`; with no disk to read they count as changed,
// so an undo asks for the disk instead of passing them over.
void compare_kept_disk(BackupManifest& manifest, const std::optional<std::string>& disk);
// Boot variables, and the ones that are new. Nothing when there is no efivarfs.
void compare_kept_variables(BackupManifest& manifest);

// Whether the repair of a set ended and recorded what it did ("repaired",
// "failed", "interrupted"); a set still "running" was cut off.
bool repair_finished(const BackupManifest& manifest);

}  // namespace grub_repair
