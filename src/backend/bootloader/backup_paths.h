// File helpers of the backup set and the undo: target paths in one plain
// spelling, walking a tree of the target without following its links,
// copying a file into the set while taking its digest, and the short
// description of a path's state that tells whether a repair changed it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "bootloader/backup_manifest.h"
#include "core/target_path.h"

namespace grub_repair {

// "/boot//grub/./x" -> "/boot/grub/x"; ".." takes the previous component
// off (never above "/"). Empty for an empty path.
std::string plain_target_path(const std::string& path);

// Calls `visit` for `top` and, when it is a real directory, for every entry
// below it, parents first; links are visited but not followed. Stops with
// false when `visit` does. A missing `top` visits nothing.
bool walk_target_tree(const TargetRoot& root, const std::string& top,
                      const std::function<bool(const std::string& path)>& visit, std::string* error);

// Copies a regular file of `src_root` to a new file `dst_path` of `store`
// (which must not exist), keeping permission bits and times; returns the
// copy's SHA-256, or no value with *error set.
std::optional<std::string> copy_into_set(const TargetRoot& src_root, const std::string& src_path,
                                         const TargetRoot& store, const std::string& dst_path, std::string* error);

// SHA-256 of a regular file of the target, not following a last link.
std::optional<std::string> target_file_sha256(const TargetRoot& root, const std::string& path);

// What the item was before the repair and what its path holds now, in one
// comparable form: "" absent, "dir", "link:<text>", a digest, or
// "fp:<size>:<time>" for files that were noted but not copied.
std::string describe_before(const BackupItem& item);
std::string describe_now(const TargetRoot& root, const BackupItem& item);

// blkid's UUID of a file system; empty when it has none or blkid fails.
std::string filesystem_uuid(const std::string& device);

}  // namespace grub_repair
