/*
 * Chooses which old backup sets can go and deletes them from the target. The choice works on the
 * listing alone; the deletion then treats each chosen stamp by itself, so a set that fails is
 * reported and the next one is still tried. Deleting collects a set's whole tree first and then
 * removes it from the leaves up, looking at each entry again just before it goes.
 */
#include "bootloader/backup_prune.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "bootloader/backup_compare.h"
#include "bootloader/backup_manifest.h"
#include "bootloader/backup_paths.h"

namespace grub_repair {
namespace {

bool finished(const BackupSetInfo& set) { return set.manifest && repair_finished(*set.manifest); }

std::string set_path(const std::string& stamp) { return std::string(BACKUP_BASE) + "/" + stamp; }

}  // namespace

std::vector<std::string> backup_sets_to_prune(const std::vector<BackupSetInfo>& sets, const std::string& own_stamp,
                                              size_t keep) {
    auto own = std::find_if(sets.begin(), sets.end(), [&](const BackupSetInfo& s) { return s.stamp == own_stamp; });
    // An empty list also returns here, because the search then ends at end(); sets.back() below
    // relies on that.
    if (own == sets.end() || !finished(*own) || sets.empty()) return {};

    std::set<std::string> kept = {own_stamp, sets.back().stamp};
    const UndoChoice next_undo = choose_backup_set(sets, std::nullopt);
    if (next_undo.set) kept.insert(next_undo.set->stamp);

    std::vector<std::string> out;
    size_t newer_finished = 0;
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        if (!finished(*it)) continue;  // cut off, or unreadable: never removed
        // The count goes up for protected sets too. With keep = 5 the five newest finished sets
        // see 0 to 4 and stay; the sixth sees 5 and goes on to the next test.
        if (newer_finished++ < keep) continue;
        if (!kept.count(it->stamp) && is_stamp_name(it->stamp)) out.push_back(it->stamp);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

bool remove_backup_set(const TargetRoot& root, const std::string& stamp, std::string* error) {
    const std::string top = set_path(stamp);
    if (!is_stamp_name(stamp) || !target_dirs_are_plain(root, top)) {
        if (error) *error = std::string(BACKUP_BASE) + " 的路径中有符号链接或不是目录的部分";
        return false;
    }
    const auto top_stat = stat_in_target(root, top, false);
    if (!top_stat) return true;  // already gone
    // The check above covers the directories on the way to the set; the set's own entry is judged
    // here, without following a link.
    if (!S_ISDIR(top_stat->st_mode)) {
        if (error) *error = S_ISLNK(top_stat->st_mode) ? "是符号链接，未删除" : "不是目录，未删除";
        return false;
    }
    std::vector<std::string> paths;
    std::string why;
    if (!walk_target_tree(root, top, [&](const std::string& path) { paths.push_back(path); return true; }, &why)) {
        if (error) *error = why;
        return false;
    }
    // Children before their parents; every directory on the way is checked
    // again right before, so a link put in the way is never passed through.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        const std::string& path = *it;
        const auto st = stat_in_target(root, path, false);
        if (!st) continue;
        // A different device number means another file system is mounted inside the set, so the
        // removal stops there.
        if (!target_dirs_are_plain(root, path) || st->st_dev != top_stat->st_dev) {
            if (error) *error = "无法安全删除 " + path;
            return false;
        }
        const bool done = S_ISDIR(st->st_mode) ? remove_target_dir(root, path, &why) : remove_target_entry(root, path, &why);
        if (!done) {
            if (error) *error = "无法删除 " + path + ": " + why;
            return false;
        }
    }
    return true;
}

PruneResult prune_backup_sets(const TargetRoot& root, const std::string& own_stamp, size_t keep) {
    PruneResult result;
    for (const std::string& stamp : backup_sets_to_prune(list_backup_sets(root), own_stamp, keep)) {
        std::string why;
        if (remove_backup_set(root, stamp, &why))
            result.removed.push_back(stamp);
        else
            result.problems.push_back("无法删除旧备份 " + stamp + ": " + why);
    }
    return result;
}

}  // namespace grub_repair
