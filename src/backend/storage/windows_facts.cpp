/*
 * Finds Windows by mounting unmounted NTFS partitions read-only, one at a time, and checking the
 * names in their top directory. The driver list is worked out at the first partition that needs it
 * and reused for the rest. Drivers are tried in order until one mounts, and the marks are read
 * through that mount while it is still in scope. Failures end in a log line, and the search goes
 * on with the next partition.
 */
#include "storage/windows_facts.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>
#include <iterator>

#include "core/log.h"
#include "core/text_util.h"
#include "platform/system_root.h"
#include "storage/readonly_mount.h"

namespace grub_repair {
namespace {

// A whole small file of the running system ("" when it cannot be read).
std::string read_system_file(const std::string& path) {
    std::ifstream in(system_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ntfs3 as a module of the running kernel (loaded by the mount itself).
bool kernel_has_ntfs3_module() {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    const std::string dir = std::string("/lib/modules/") + name.release;
    struct stat st {};
    if (::stat(system_path(dir + "/kernel/fs/ntfs3").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    // A driver built into the kernel is listed in modules.builtin instead, for example as
    // kernel/fs/ntfs3/ntfs3.ko. An unreadable list comes back as "" and so counts as no driver.
    return read_system_file(dir + "/modules.builtin").find("/ntfs3.ko") != std::string::npos;
}

}  // namespace

WindowsFacts windows_marks_in(const TargetRoot& root) {
    WindowsFacts facts;
    auto names = list_target_dir(root, "/");
    if (!names) return facts;
    for (const std::string& name : *names) {
        const std::string lower = to_lower_ascii(name);
        if (lower != "bootmgr" && lower != "windows") continue;
        // Uses the name as listed, not the lower-case copy, because the mount may tell letter
        // cases apart. Links are not followed, so a link called "Windows" sets no mark.
        auto st = stat_in_target(root, "/" + name, false);
        if (!st) continue;
        if (lower == "bootmgr" && S_ISREG(st->st_mode)) facts.bootmgr = true;
        if (lower == "windows" && S_ISDIR(st->st_mode)) facts.windows_dir = true;
    }
    return facts;
}

std::vector<std::string> ntfs_mount_types(std::string_view proc_filesystems, bool ntfs3_module) {
    bool listed = false;
    // On a line without blanks find_last_of gives npos, and npos + 1 wraps to 0, so the whole line
    // is the name.
    for (const std::string& line : split_lines(proc_filesystems)) {
        // "\tntfs3" or "nodev\tname": the name is the last field.
        const std::string name = trim(line.substr(line.find_last_of(" \t") + 1));
        if (name == "ntfs3") listed = true;
    }
    if (listed || ntfs3_module) return {"ntfs3", "ntfs-3g"};
    return {"ntfs-3g"};
}

std::vector<WindowsFacts> find_windows_installations(const std::vector<DiskFacts>& disks) {
    std::vector<WindowsFacts> found;
    std::vector<std::string> types;
    for (const DiskFacts& disk : disks) {
        for (const PartitionFacts& part : disk.partitions) {
            if (part.fstype != "ntfs" || !part.mountpoint.empty()) continue;
            // The list always holds at least ntfs-3g once computed, so empty means not yet asked.
            if (types.empty()) types = ntfs_mount_types(read_system_file("/proc/filesystems"), kernel_has_ntfs3_module());
            // The kernel's own driver first; ntfs-3g where the live system has it instead.
            std::string error;
            for (const std::string& type : types) {
                ReadOnlyMount mount(part.device, type);
                if (!mount.ok()) {
                    error = mount.error();
                    continue;
                }
                // Drops the first driver's error once the second one mounts; otherwise a partition
                // that was read would be logged as unreadable.
                error.clear();
                WindowsFacts facts = windows_marks_in(TargetRoot(mount.path()));
                facts.device = part.device;
                if (facts.found()) found.push_back(facts);
                // The first driver that mounts settles the partition, even when it shows no marks.
                break;
            }
            if (!error.empty()) log_info("无法只读查看 NTFS 分区 " + part.device + ": " + error);
        }
    }
    return found;
}

}  // namespace grub_repair
