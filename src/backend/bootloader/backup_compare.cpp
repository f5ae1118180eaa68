/*
 * Re-examines what a backup manifest lists and writes the verdict back into the same manifest.
 * Three passes handle paths, disk bytes and boot variables; each skips items of other origins, so
 * their order does not matter. A pass puts a description of the present state in `after` and
 * compares it with the one from before the repair. The path and variable passes then append an
 * item of kind None for whatever exists now but has no item yet.
 */
#include "bootloader/backup_compare.h"

#include <sys/stat.h>

#include <set>

#include "bootloader/backup_paths.h"
#include "core/log.h"
#include "core/sha256.h"
#include "platform/efi_variables.h"
#include "storage/boot_code.h"
#include "storage/esp_paths.h"

namespace grub_repair {
namespace {

std::set<std::string> keys_of(const BackupManifest& m) {
    std::set<std::string> keys;
    for (const auto& item : m.items) keys.insert(backup_item_key(item.origin, item.path));
    return keys;
}

}  // namespace

std::vector<std::string> kept_trees(bool esp_mounted) {
    std::vector<std::string> trees;
    if (esp_mounted) trees.push_back(ESP_EFI_DIR);
    for (const char* t : {"/boot/grub", "/boot/grub2", "/boot/loader/entries", "/etc/default/grub"}) trees.push_back(t);
    return trees;
}

void compare_kept_paths(const TargetRoot& root, bool esp_mounted, BackupManifest& m) {
    for (auto& item : m.items) {
        if (item.origin != BackupOrigin::Target && item.origin != BackupOrigin::Esp) continue;
        const std::string before = describe_before(item);
        item.after = describe_now(root, item);
        // A file that is gone has an empty `after`, which differs from its kept digest, so it
        // counts as Changed. An item of kind None has an empty `before`: it stays Left while the
        // path is absent and becomes Created once something is there.
        if (item.after == before)
            item.state = BackupItemState::Left;
        else
            item.state = item.kind == BackupItemKind::None ? BackupItemState::Created : BackupItemState::Changed;
    }
    std::set<std::string> known = keys_of(m);
    std::vector<std::string> created;
    for (const auto& tree : kept_trees(esp_mounted)) {
        walk_target_tree(root, tree, [&](const std::string& path) {
            if (!known.count(backup_item_key(origin_of_target_path(esp_mounted, path), path))) created.push_back(path);
            return true;
        }, nullptr);
    }
    // Looks at the direct entries of /boot only and passes over directories; the kept trees below
    // it were walked above.
    if (auto names = list_target_dir(root, "/boot")) {
        for (const auto& name : *names) {
            const std::string path = "/boot/" + name;
            auto st = stat_in_target(root, path, false);
            if (st && !S_ISDIR(st->st_mode) && !known.count(backup_item_key(BackupOrigin::Target, path))) created.push_back(path);
        }
    }
    for (const auto& path : created) {
        BackupItem item;
        item.kind = BackupItemKind::None;
        item.origin = origin_of_target_path(esp_mounted, path);
        item.path = path;
        // The same path can be collected twice: if /boot/grub is not a directory, the walk visits
        // it and the listing of /boot reports it as well. The second insert fails, so one item is
        // added, as manifest_refusal() rejects duplicates.
        if (!known.insert(backup_item_key(item.origin, path)).second) continue;
        item.after = describe_now(root, item);
        item.state = BackupItemState::Created;
        m.items.push_back(std::move(item));
    }
}

void compare_kept_disk(BackupManifest& m, const std::optional<std::string>& disk) {
    for (auto& item : m.items) {
        if (item.origin != BackupOrigin::Disk) continue;
        if (!disk) {
            item.after.clear();
            item.state = BackupItemState::Changed;
            continue;
        }
        std::string why;
        auto now = read_disk_bytes(*disk, item.offset, item.size, &why);
        // A failed read leaves `after` empty, which cannot equal a kept digest, so unreadable
        // bytes count as Changed.
        item.after = now ? sha256_hex(*now) : "";
        item.state = item.after == item.sha256 ? BackupItemState::Left : BackupItemState::Changed;
        if (!now) log_warning("无法读取磁盘 " + *disk + ": " + why);
    }
}

void compare_kept_variables(BackupManifest& m) {
    if (!efivars_present()) return;
    std::string why;
    auto variables = read_boot_variables(&why);
    if (!variables) {
        log_warning("无法读取 EFI 变量: " + why);
        return;
    }
    std::set<std::string> known;
    for (auto& item : m.items) {
        if (item.origin != BackupOrigin::Efivarfs) continue;
        known.insert(item.path);
        auto it = variables->find(item.path);
        item.after = it == variables->end() ? "" : sha256_hex(it->second);
        // An absent variable is described by the empty string on both sides, so one that was
        // missing before and is missing now compares equal and stays Left.
        const std::string before = item.kind == BackupItemKind::None ? "" : item.sha256;
        if (item.after == before)
            item.state = BackupItemState::Left;
        else
            item.state = item.kind == BackupItemKind::None ? BackupItemState::Created : BackupItemState::Changed;
    }
    for (const auto& [name, raw] : *variables) {
        if (known.count(name)) continue;
        BackupItem item;
        item.kind = BackupItemKind::None;
        item.origin = BackupOrigin::Efivarfs;
        item.path = name;
        item.after = sha256_hex(raw);
        item.state = BackupItemState::Created;
        m.items.push_back(std::move(item));
    }
}

// Unexpected gives false just as Running does: neither shows that the repair recorded its results.
bool repair_finished(const BackupManifest& m) {
    return m.outcome == ManifestOutcome::Repaired || m.outcome == ManifestOutcome::Failed ||
           m.outcome == ManifestOutcome::Interrupted;
}

}  // namespace grub_repair
