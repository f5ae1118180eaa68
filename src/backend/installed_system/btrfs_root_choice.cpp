/*
 * Finds which subvolumes a Btrfs device has and, when a plain mount would not reach a system,
 * picks one that would. The device's top level is mounted read-only, each listed subvolume is
 * probed through that mount, and the default subvolume is queried from the same path. The choice
 * is then made from the collected flags alone, without touching the disk. A device that is already
 * mounted gets the listing but no pick.
 */
#include "installed_system/btrfs_root_choice.h"

#include <algorithm>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "storage/filesystem_probes.h"
#include "storage/readonly_mount.h"
#include "installed_system/fstab_root.h"

namespace grub_repair {
namespace {

constexpr int GET_DEFAULT_TIMEOUT = 30;  // seconds

// A subvolume's look from the top level's root; `name` "" is the top level.
SubvolumeLook look_into(const TargetRoot& top, const std::string& name) {
    SubvolumeLook look{name};
    const std::string base = name.empty() ? "" : "/" + name;
    // Both flags stay false for a listed path that is no directory here, so it cannot be picked.
    if (!name.empty() && !target_is_dir(top, base)) return look;
    look.holds_system = target_is_file(top, base + "/etc/os-release") || target_is_file(top, base + "/etc/fstab");
    if (auto fstab = read_target_file(top, base + "/etc/fstab")) {
        const std::optional<std::string> mounted = fstab_root_subvolume(*fstab);
        // A snapshot "snap/1" of "@" carries an fstab that still names "@", so its flag stays
        // false while that of "@" becomes true.
        look.fstab_names_itself = mounted && !name.empty() && *mounted == name;
    }
    return look;
}

std::vector<std::string> names_of(const std::vector<const SubvolumeLook*>& looks) {
    std::vector<std::string> names;
    for (const SubvolumeLook* l : looks) names.push_back(l->name);
    return names;
}

}  // namespace

SubvolumePick pick_system_subvolume(bool default_holds_system, const std::vector<SubvolumeLook>& looks) {
    if (default_holds_system) return {};
    std::vector<const SubvolumeLook*> holding;
    for (const SubvolumeLook& l : looks)
        if (l.holds_system) holding.push_back(&l);
    if (holding.size() == 1) {
        return {holding.front()->name, "默认子卷中没有系统，只有子卷 " + holding.front()->name + " 含有系统"};
    }
    std::vector<const SubvolumeLook*> own;
    for (const SubvolumeLook* l : holding)
        if (l->fstab_names_itself) own.push_back(l);
    // With "@" and "snap/1" both holding a system, only "@" is left here; none or several leave
    // the pick empty.
    if (own.size() == 1) {
        return {own.front()->name, "默认子卷中没有系统；含有系统的子卷有 " + join(names_of(holding), "、") + "，其中只有 " +
                                       own.front()->name + " 的 /etc/fstab 把它挂载为 /"};
    }
    return {};
}

std::optional<std::string> parse_default_subvolume(const std::string& output) {
    const std::string line = trim(output);
    // The blank after the 5 keeps IDs such as 50 or 512 from being taken for the top level.
    if (starts_with(line, "ID 5 ") || line == "ID 5") return std::string();
    const size_t at = line.find(" path ");
    if (!starts_with(line, "ID ") || at == std::string::npos) return std::nullopt;
    // "ID 256 gen 12 top level 5 path @" gives "@": the 6 is the length of " path ".
    std::string path = line.substr(at + 6);
    // A path outside the mounted subvolume is shown from the top level.
    if (starts_with(path, "<FS_TREE>/")) path.erase(0, 10);
    // look_into puts its own slash in front, and the result is compared with the listed names.
    path.erase(0, path.find_first_not_of('/'));
    if (path.empty() || path.find('\n') != std::string::npos) return std::nullopt;
    return path;
}

BtrfsRootLook look_at_btrfs_root(const std::string& device, const std::optional<std::string>& mount_point) {
    BtrfsRootLook out;
    if (mount_point) {
        CommandResult listing = list_btrfs_subvolumes(device, "列出 btrfs 子卷: " + device, mount_point);
        out.listed = listing.success;
        if (listing.success) out.subvolumes = parse_subvolume_list(listing.stdout_text);
        return out;
    }
    // Subvolume id 5 is the Btrfs top level, where the listed paths start; the mount has to
    // outlive every look below.
    ReadOnlyMount top_mount(device, "btrfs", "subvolid=5");
    if (!top_mount.ok()) {
        log_warning("获取 btrfs 子卷失败: " + top_mount.error());
        return out;
    }
    CommandResult listing = list_btrfs_subvolumes(device, "列出 btrfs 子卷: " + device, top_mount.path());
    if (!listing.success) return out;
    out.listed = true;
    out.subvolumes = parse_subvolume_list(listing.stdout_text);

    TargetRoot top(top_mount.path());
    std::vector<SubvolumeLook> looks;
    for (const std::string& name : out.subvolumes) looks.push_back(look_into(top, name));

    // The default subvolume is what a mount without "subvol=" gets.
    std::optional<std::string> default_name;
    try {
        CommandResult def = run_command({"btrfs", "subvolume", "get-default", top_mount.path()},
                                        "查询 btrfs 默认子卷: " + device, GET_DEFAULT_TIMEOUT);
        if (def.success) default_name = parse_default_subvolume(def.stdout_text);
    } catch (const std::exception& e) {
        log_debug(std::string("查询 btrfs 默认子卷失败: ") + e.what());
    }
    // Unknown default: choose nothing for the user.
    if (!default_name) return out;
    // The top level ("") may be missing from the listing, so a default that is not found there is
    // probed directly.
    auto listed = std::find_if(looks.begin(), looks.end(), [&](const SubvolumeLook& l) { return l.name == *default_name; });
    const bool default_holds = listed != looks.end() ? listed->holds_system : look_into(top, *default_name).holds_system;
    out.pick = pick_system_subvolume(default_holds, looks);
    return out;
}

}  // namespace grub_repair
