// Stand-ins for the mount tools, for tests that inject failures into
// mounting and unmounting. While an instance lives, its own directory comes
// first on PATH with:
//   sudo   - runs its arguments (the real sudo resets PATH: secure_path);
//   mount  - records its arguments, then runs the real /usr/bin/mount, unless
//            the call is the one chosen to fail, to pretend, or to mount
//            read-only;
//   umount - records its arguments, then runs the real /usr/bin/umount,
//            unless its target matches the pattern chosen to fail.
// Only programs started through the environment's PATH see them (the
// command runner does; LoopImage's clean-up does not).
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

namespace grub_repair::testing {

class MountToolWrappers {
public:
    MountToolWrappers();
    ~MountToolWrappers();
    MountToolWrappers(const MountToolWrappers&) = delete;
    MountToolWrappers& operator=(const MountToolWrappers&) = delete;

    // The nth mount call (1-based) prints injected_mount_error(n) on
    // standard error and exits with 32.
    void fail_mount_call(int n);
    // The nth mount call mounts, then reports a failure like call n of
    // fail_mount_call: a mount that landed although its command failed or
    // was given up on.
    void land_then_fail_mount_call(int n);
    // The nth mount call exits 0 and mounts nothing.
    void pretend_mount_call(int n);
    // The nth mount call mounts read-only.
    void read_only_mount_call(int n);
    // umount of a path that matches the shell pattern (a plain path matches
    // itself; "/mnt_grub_repair_*/run" any mount point's /run) fails `times`
    // times (negative: always), printing injected_umount_error(path).
    void fail_umount(const std::string& pattern, int times);

    // One entry per call: the arguments joined by blanks.
    std::vector<std::string> mount_calls() const;
    std::vector<std::string> umount_calls() const;

    static std::string injected_mount_error(int n);
    static std::string injected_umount_error(const std::string& path);

private:
    TempDir dir_;
    std::string old_path_;
    bool had_path_ = false;
};

// Entries named "mnt_grub_repair_*" directly below "/", sorted.
std::vector<std::string> grub_repair_mount_dirs();

// Clean-up after a test: unmounts everything at or below the directory
// (innermost first, lazily when busy) with the system's own umount, then
// removes the directory if it is empty. Does nothing for an empty path.
void take_down_mount_point(const std::string& mount_point);

}  // namespace grub_repair::testing
