// Removing old backup sets after a repair, so the target's disk does not
// fill up with them: the newest KEPT_BACKUP_SETS sets of finished repairs
// stay, and so do every set whose repair never finished ("running"), every
// set that cannot be read, the set an undo would take now and the newest
// set. The sets lie on the target, which is outside input: a set directory
// that is a symbolic link, or links inside one, never lead the removal out
// of the set.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bootloader/undo_restore.h"
#include "core/target_path.h"

namespace grub_repair {

inline constexpr size_t KEPT_BACKUP_SETS = 5;

// The stamps of the sets that may be removed, oldest first, given every set
// on the target (oldest first, as list_backup_sets() gives them) and the
// stamp of the set of the repair that just finished. Nothing when that set
// is missing or its repair did not finish.
std::vector<std::string> backup_sets_to_prune(const std::vector<BackupSetInfo>& sets, const std::string& own_stamp,
                                              size_t keep = KEPT_BACKUP_SETS);

// Removes one set's directory and everything in it, links as links (never
// what they point to), staying on the set's own file system. A set
// directory that is no real directory is left as it is. False with *error
// when something could not be removed.
bool remove_backup_set(const TargetRoot& root, const std::string& stamp, std::string* error);

struct PruneResult {
    std::vector<std::string> removed;   // stamps, oldest first
    std::vector<std::string> problems;  // one text per set that could not be removed
};

// Lists the sets on the target, and removes what backup_sets_to_prune() names.
PruneResult prune_backup_sets(const TargetRoot& root, const std::string& own_stamp, size_t keep = KEPT_BACKUP_SETS);

}  // namespace grub_repair
