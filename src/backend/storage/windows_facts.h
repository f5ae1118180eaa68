// Windows installations on NTFS partitions: a partition whose top holds
// the boot manager "bootmgr" (the BIOS start of Windows, or its system
// partition) or the directory "Windows" (the system itself). Looked at
// through a read-only mount that is removed again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/target_path.h"
#include "storage/disk_facts.h"

namespace grub_repair {

struct WindowsFacts {
    std::string device;
    bool bootmgr = false;      // a regular file "bootmgr" at the top (any letter case)
    bool windows_dir = false;  // a directory "Windows" at the top (any letter case)
    bool found() const { return bootmgr || windows_dir; }
};

// What the file system at `root` shows of Windows.
WindowsFacts windows_marks_in(const TargetRoot& root);

// The NTFS drivers to look with, in order: the kernel's own ("ntfs3") when
// the running kernel has it (`proc_filesystems`, the text of
// /proc/filesystems, lists it, or it is a module of the kernel), then
// "ntfs-3g". Trying ntfs3 on a kernel without it (Debian 12's) only puts a
// failed mount in front of every look.
std::vector<std::string> ntfs_mount_types(std::string_view proc_filesystems, bool ntfs3_module);

// Every NTFS partition of the disks that holds Windows; partitions the
// running system has mounted are left alone. A partition that cannot be
// mounted read-only (no NTFS driver in the live kernel) is logged and skipped.
std::vector<WindowsFacts> find_windows_installations(const std::vector<DiskFacts>& disks);

}  // namespace grub_repair
