// Putting a target back as a backup set found it: which set an undo takes,
// what it will restore, everything checked before the first write (the
// manifest, the named devices, the disk's partition layout, the copies'
// digests, links on the way) and the restore itself, every step logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bootloader/backup_manifest.h"
#include "core/op_result.h"
#include "installed_system/target.h"

namespace grub_repair {

struct BackupSetInfo {
    std::string stamp;
    std::optional<BackupManifest> manifest;  // no value: unreadable or refused
    std::string error;                       // why not
};

// Every set on the target, oldest first.
std::vector<BackupSetInfo> list_backup_sets(const TargetRoot& root);

// The set an undo takes: the named stamp, or else the newest set that is
// not undone yet and either changed something or never finished. Undo steps
// back one repair at a time and never past a newer set whose repair was cut
// off: that set is taken (and, when it changed nothing, only closed), and a
// named older set is refused while it waits. Sets that never finished must
// have been compared with the target first (settle_unfinished_sets).
struct UndoChoice {
    std::optional<BackupSetInfo> set;
    std::string refusal;       // the named set cannot be used
    bool nothing_left = false;  // no set waits for an undo
};
UndoChoice choose_backup_set(const std::vector<BackupSetInfo>& sets, const std::optional<std::string>& stamp);

// What the undo restores, removes or writes back, a line per item; disk
// items name `disk`, the device that will be written, when one is given.
// A directory the repair created is one line with the number of entries
// it removes with it ("删除 /boot/grub（连同其中 335 项）"), not a line each.
struct UndoListing {
    std::vector<std::string> lines;
    std::size_t items = 0;  // every item, those folded into their directory too
};
UndoListing undo_listing(const BackupManifest& manifest, const std::optional<std::string>& disk = std::nullopt);
// One line per set for `backups`: time, inputs, outcome.
std::string backup_set_line(const BackupSetInfo& set);

// The devices the user named for the undo.
struct UndoDevices {
    std::optional<std::string> disk;
    std::optional<std::string> esp;
};

// Fills in what the repairs of sets that never finished did, by comparing
// what each kept with what the target, the named disk and the firmware
// hold now. Sets that finished or are undone are left as they are.
void settle_unfinished_sets(const Target& target, std::vector<BackupSetInfo>& sets, const UndoDevices& devices);

// Why the undo must not start (nothing has been written then), or no value.
std::optional<std::string> undo_refusal(const Target& target, const BackupManifest& manifest,
                                        const UndoDevices& devices);

// Restores the set (after undo_refusal found nothing) and marks it undone.
// An item is restored or removed only while it holds what the repair left;
// one changed since is left as it is and named in *skipped ("已在修复后被
// 更改，未恢复: …"), as are boot variables saved on another machine.
OpResult apply_undo(const Target& target, const BackupManifest& manifest, const UndoDevices& devices,
                    std::vector<std::string>* skipped = nullptr);

}  // namespace grub_repair
