// Mount points that a run left behind when it was killed (SIGKILL, a
// crash, the machine's power kept on but the window gone): the target
// still mounted below "/mnt_grub_repair_<seconds>", with its binds and
// ESP. A new run on the same devices finds them and takes them down before
// it mounts the target itself; nothing else of the live system is touched.
//
// The same for the read-only looks of the checks before a repair
// ("/tmp/grub_repair_look_*"): left mounted, they keep the file system's
// journal from being replayed and make the next mount read-only.
//
// A run marks each mount point it makes as its own with a lock file in
// /run/lock ("/run/lock/mnt_grub_repair_<seconds>.lock"), locked for as
// long as the program lives: a mount point whose lock is free (or that has
// none) belongs to no running program.
#pragma once

#include <string>
#include <vector>

namespace grub_repair {

// Marks a mount point just made as this program's own.
void hold_mount_point(const std::string& mount_point);
// Drops the mark once the mount point directory is gone (does nothing while
// it is still there: the program still owns what is left of it).
void release_mount_point(const std::string& mount_point);

// Takes down the mount points of dead runs that hold any of `devices`
// (device paths as named by the user), innermost mount first, and removes
// their directories; removes empty mount point directories of dead runs.
// Logs what it found and did. Returns the mount points it took down.
std::vector<std::string> take_down_leftover_mounts(const std::vector<std::string>& devices);

}  // namespace grub_repair
