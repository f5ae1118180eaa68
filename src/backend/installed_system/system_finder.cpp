/*
 * Searches the collected disks for installed systems by mounting each candidate file system
 * read-only and testing its root for two files. find_installed_systems filters partitions and
 * volumes and passes each on to look_into, which tests the root and, for Btrfs, each subvolume. A
 * hit goes to read_with_boot, which may mount a second file system for /boot. Results gather in
 * one vector in the order of the search, and each mount lasts only as long as its ReadOnlyMount
 * object. holds_installed_system applies the same test to a single file system.
 */
#include <algorithm>

#include "core/log.h"
#include "storage/filesystem_probes.h"
#include "storage/readonly_mount.h"
#include "installed_system/system_facts.h"

namespace grub_repair {
namespace {

bool looks_like_system(const TargetRoot& root) {
    return target_is_file(root, "/etc/os-release") || target_is_file(root, "/etc/fstab");
}

// Reads a system below `root`; a separate /boot from its fstab is mounted
// read-only for the time of the reading.
SystemFacts read_with_boot(const TargetRoot& root, const std::string& device, const std::string& subvolume,
                           const std::vector<DiskFacts>& disks) {
    // This first reading takes /boot as a directory on the root, because only the fstab it yields
    // can name a separate one. resolve_fstab must follow before the entry's device is of use.
    SystemFacts facts = read_system_facts(root);
    resolve_fstab(facts.fstab, disks);
    const FstabEntry* boot = boot_entry(facts);
    // An entry on the same device, such as a Btrfs subvolume for /boot, is no separate file system
    // and gets no second mount.
    if (boot && !boot->device.empty() && boot->device != device) {
        const PartitionFacts* part = find_partition(disks, boot->device);
        // When the partition is mounted already, or mounting it fails, the facts of the first
        // reading stand.
        if (part && part->mountpoint.empty()) {
            ReadOnlyMount mount(part->device, part->fstype);
            if (mount.ok()) {
                TargetRoot boot_root(mount.path());
                SystemFacts with_boot = read_system_facts(root, &boot_root);
                // The second reading parsed the fstab afresh, without devices; the resolved
                // entries are carried over.
                with_boot.fstab = facts.fstab;
                with_boot.boot_device = part->device;
                // boot points into the old facts.fstab and must not be used after this assignment.
                facts = std::move(with_boot);
            }
        }
    }
    // Set last, since the assignment above replaces the whole record.
    facts.device = device;
    facts.subvolume = subvolume;
    return facts;
}

void look_into(const PartitionFacts& part, const std::vector<DiskFacts>& disks, std::vector<SystemFacts>& out) {
    const bool btrfs = part.fstype == "btrfs";
    // subvolid=5 is the Btrfs top level, whichever subvolume is the default; the listed paths are
    // looked up from there.
    ReadOnlyMount mount(part.device, part.fstype, btrfs ? "subvolid=5" : "");
    if (!mount.ok()) return;
    {
        TargetRoot root(mount.path());
        if (looks_like_system(root)) out.push_back(read_with_boot(root, part.device, "", disks));
    }
    if (!btrfs) return;
    CommandResult listing = list_btrfs_subvolumes(part.device, "列出 btrfs 子卷: " + part.device, mount.path());
    // A failed listing loses only the subvolumes; a system found at the top level is already in
    // the result.
    if (!listing.success) return;
    TargetRoot top(mount.path());
    for (const std::string& name : parse_subvolume_list(listing.stdout_text)) {
        // The subvolume's path resolves inside the top level: a link in it
        // cannot lead out of the file system.
        std::optional<std::string> where = resolve_in_target(top, "/" + name);
        if (!where || !target_is_dir(top, "/" + name)) continue;
        // The subvolume becomes a root of its own, so /etc and the links in it are resolved from
        // there and not from the top level.
        TargetRoot root(*where);
        if (looks_like_system(root)) out.push_back(read_with_boot(root, part.device, name, disks));
    }
}

}  // namespace

std::vector<SystemFacts> find_installed_systems(const std::vector<DiskFacts>& disks) {
    std::vector<SystemFacts> systems;
    std::vector<std::string> seen;  // a volume group over several disks lists its volumes under each
    auto consider = [&](const PartitionFacts& part) {
        if (!read_only_mount_options(part.fstype)) return;
        if (std::find(seen.begin(), seen.end(), part.device) != seen.end()) return;
        // Recorded before the mount test, so a mounted volume listed under two disks is logged
        // once.
        seen.push_back(part.device);
        if (!part.mountpoint.empty()) {
            log_info("跳过已挂载的分区: " + part.device + " -> " + part.mountpoint);
            return;
        }
        look_into(part, disks, systems);
    };
    // Partitions first, then the opened mappings and active logical
    // volumes on them, looked into the same way.
    for (const DiskFacts& disk : disks)
        for (const PartitionFacts& part : disk.partitions) consider(part);
    for (const DiskFacts& disk : disks)
        for (const PartitionFacts& volume : disk.volumes) consider(volume);
    return systems;
}

std::optional<bool> holds_installed_system(const std::string& device, const std::string& fstype,
                                           const std::optional<std::string>& subvolume) {
    std::string extra;
    if (fstype == "btrfs") extra = subvolume ? "subvol=" + *subvolume : "";
    ReadOnlyMount mount(device, fstype, extra);
    // No value means "could not look", which callers must keep apart from false, "looked and found
    // none".
    if (!mount.ok()) return std::nullopt;
    TargetRoot root(mount.path());
    return looks_like_system(root);
}

std::vector<std::string> system_places(const std::vector<SystemFacts>& systems) {
    std::vector<std::string> places;
    for (const SystemFacts& s : systems) places.push_back(s.device + (s.subvolume.empty() ? "" : " 子卷 " + s.subvolume));
    return places;
}

}  // namespace grub_repair
