// What is mounted where, as findmnt reports it, for tests that check a
// mount layout.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace grub_repair::testing {

struct MountRow {
    std::string target;
    std::string source;
    std::string fstype;
    std::string fsroot;  // the directory of the file system that is mounted ("/@" for a subvolume)
};

// The mount at `path` and everything mounted below it, in mounting order.
std::vector<MountRow> mounts_under(const std::string& path);

// The file system type of the mount that holds `path` on the running system.
std::string fstype_of(const std::string& path);

// Whether the device is mounted anywhere.
bool device_is_mounted(const std::string& device);

// The temporary mount points a run's log announced ("创建临时挂载点: ...").
// Other tests on this machine make their own meanwhile: a run is judged,
// and cleaned up after, by what it named itself.
std::set<std::string> announced_mount_points(const std::string& log);

}  // namespace grub_repair::testing
