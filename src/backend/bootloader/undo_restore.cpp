/*
 * Reads the backup sets kept in the target and puts back what a repair changed in files, on the
 * ESP, in the disk's boot code and in EFI variables. list_backup_sets loads the manifests in
 * ascending order, which choose_backup_set relies on to find the newest set still waiting.
 * settle_unfinished_sets works out what a repair that was cut off really changed. undo_refusal
 * checks devices and stored copies without writing; apply_undo depends on it having passed, for
 * example for the named disk. apply_undo compares each item with the state the repair left and
 * skips those changed since.
 */
#include "bootloader/undo_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bootloader/backup_compare.h"
#include "bootloader/backup_paths.h"
#include "core/log.h"
#include "core/sha256.h"
#include "platform/efi_variables.h"
#include "platform/machine_identity.h"
#include "storage/boot_code.h"

namespace grub_repair {
namespace {

// 16 << 20 is 16,777,216 bytes (16 MiB), the limit given when a manifest is read.
constexpr size_t MAX_MANIFEST_BYTES = 16 << 20;

std::string set_dir(const BackupManifest& m) { return std::string(BACKUP_BASE) + "/" + m.stamp; }
std::string stored_path(const BackupManifest& m, const BackupItem& item) { return set_dir(m) + "/" + item.stored; }

bool changed(const BackupItem& item) { return item.state == BackupItemState::Changed; }
bool created(const BackupItem& item) { return item.state == BackupItemState::Created; }
// A path of the target's own file systems or of its ESP.
bool is_path_item(const BackupItem& item) {
    return item.origin == BackupOrigin::Target || item.origin == BackupOrigin::Esp;
}
// Items in state Left don't count, so a set that merely looked at a disk or the ESP doesn't
// require that device for the undo.
bool touches(const BackupManifest& m, BackupOrigin origin) {
    return std::any_of(m.items.begin(), m.items.end(),
                       [&](const BackupItem& i) { return i.origin == origin && i.state != BackupItemState::Left; });
}

std::string where(const BackupItem& item) {
    if (item.origin == BackupOrigin::Esp) return "ESP " + item.path;
    // Variable names end in a vendor GUID after the first hyphen; "Boot0001-<GUID>" is shown as
    // "Boot0001".
    if (item.origin == BackupOrigin::Efivarfs) return "EFI 变量 " + item.path.substr(0, item.path.find('-'));
    if (item.origin == BackupOrigin::Disk)
        return fmt::format("{} 的{}（{} 字节）", item.path,
                           item.kind == BackupItemKind::BootCode ? "引导代码" : "嵌入区域",
                           item.size);
    return item.path;
}

// A disk item on the disk the undo writes (the one the user named).
std::string where_on(const BackupItem& item, const std::string& disk) {
    // Works on a copy, so the manifest keeps the device path recorded at backup time.
    BackupItem named = item;
    named.path = disk;
    return where(named);
}

// A copy in the set holds exactly the bytes the manifest names.
std::optional<std::string> stored_bytes(const Target& target, const BackupManifest& m, const BackupItem& item,
                                        std::string* error) {
    const std::string path = stored_path(m, item);
    if (!target_dirs_are_plain(target.root(), path)) {
        if (error) *error = "备份目录中有符号链接: " + path;
        return std::nullopt;
    }
    std::string why;
    // Reads up to one byte more than recorded: for a 512-byte item the limit is 513, so a longer
    // file can't pass as its first 512 bytes.
    auto bytes = read_target_file(target.root(), path, &why, item.size + 1);
    if (!bytes) {
        if (error) *error = "无法读取备份 " + path + ": " + why;
        return std::nullopt;
    }
    if (bytes->size() != item.size || sha256_hex(*bytes) != item.sha256) {
        if (error) *error = "备份文件已损坏（校验和不符）: " + path;
        return std::nullopt;
    }
    return bytes;
}

// Says why a stored copy can't be used, or nothing when it can. undo_refusal calls this for each
// copy an undo would need, so that a damaged one is found before the first write.
std::optional<std::string> stored_file_refusal(const Target& target, const BackupManifest& m, const BackupItem& item) {
    const std::string path = stored_path(m, item);
    if (!target_dirs_are_plain(target.root(), path)) return "备份目录中有符号链接: " + path;
    auto st = stat_in_target(target.root(), path, false);
    // The entry itself is examined, so a symbolic link in place of the copy is refused like a
    // missing file.
    if (!st || !S_ISREG(st->st_mode)) return "备份文件缺失: " + path;
    // A file that can't be hashed yields an empty text and is thus reported as a checksum
    // mismatch.
    if (target_file_sha256(target.root(), path).value_or("") != item.sha256)
        return "备份文件已损坏（校验和不符）: " + path;
    return std::nullopt;
}

// An item the undo leaves alone: what is there now is not what the repair
// left, so someone (an installer, the system's own updates) changed it
// since, and putting the old state back would undo their work too.
void skip_changed_since(std::vector<std::string>& skipped, const BackupItem& item) {
    // The same text goes to the log and to the list that apply_undo hands its caller.
    const std::string text = "已在修复后被更改，未恢复: " + where(item);
    log_warning(text);
    skipped.push_back(text);
}

// Describes the path as it is now and compares that with the description recorded after the
// repair. Equality means the repair's own result is still in place and may be replaced.
bool unchanged_since(const Target& target, const BackupItem& item) {
    return describe_now(target.root(), item) == item.after;
}

// The disk to write must be the one the set was taken from, with the same
// layout, and each area to write back must be the one the disk has now:
// recomputed from its partition table, never taken from the manifest alone.
std::optional<std::string> disk_refusal(const BackupManifest& m, const std::string& disk) {
    std::string why;
    auto area = read_disk_boot_area(disk, &why);
    if (!area) return "无法读取磁盘 " + disk + ": " + why;
    // A set that recorded no disk identity skips this test; the layout comparison below applies to
    // each set.
    if (!m.disk_identity.empty() && area->identity != m.disk_identity)
        return "磁盘 " + disk + " 不是备份时的磁盘（备份时: " + m.disk_identity + "，现在: " + area->identity +
               "），拒绝写回（未做任何改动）";
    if (area->layout_sha256 != m.disk_layout_sha256)
        return "磁盘 " + disk + " 的分区布局与备份时不同，拒绝写回引导代码（未做任何改动）";
    for (const BackupItem* item : m.touched()) {
        // Only embedding areas need this comparison, as their place depends on the partition
        // table; boot code items are passed over.
        if (item->origin != BackupOrigin::Disk || item->kind != BackupItemKind::EmbeddingArea) continue;
        // Offset and size must both match the disk's present area, so an area recorded at the same
        // offset but with another length is refused. The kind is compared only if the manifest
        // recorded one.
        const bool same = !area->embedding_kind.empty() && (item->area.empty() || item->area == area->embedding_kind) &&
                          item->offset == area->embedding_offset && item->size == area->embedding.size();
        if (!same)
            return fmt::format("备份中的嵌入区域（偏移 {}，{} 字节）不是磁盘 {} 现在的嵌入区域，拒绝写回（未做任何改动）",
                               item->offset, item->size, disk);
    }
    return std::nullopt;
}

// Returns false so that a caller can report and fail in one statement. The undo steps here ignore
// the value and let the list grow, so one failed item doesn't stop the rest.
bool log_failure(std::vector<std::string>& failures, const std::string& text) {
    log_error("✗ " + text);
    failures.push_back(text);
    return false;
}

// Puts one changed path back according to the kind it had before the repair: directory, link or
// file. Each problem adds one failure and ends the work on this item only. The caller restores
// directories before links and files.
void restore_path(const Target& target, const BackupManifest& m, const BackupItem& item,
                  std::vector<std::string>& failures) {
    std::string why;
    // Looks at the entry itself, not at what a link points to, because a link found here has to be
    // replaced rather than followed.
    auto now = stat_in_target(target.root(), item.path, false);
    if (item.kind == BackupItemKind::Dir) {
        // A recorded mode of 0 counts as not known and becomes 0755.
        if (!make_target_dirs(target.root(), item.path, item.mode ? item.mode : 0755, &why))
            log_failure(failures, "无法恢复目录 " + where(item) + ": " + why);
        else
            log_success("✓ 已恢复目录 " + where(item));
        return;
    }
    // A directory now standing where a file or link belongs is reported and left alone, with its
    // contents.
    if (now && S_ISDIR(now->st_mode)) {
        log_failure(failures, "无法恢复 " + where(item) + ": 该处现在是目录");
        return;
    }
    const size_t slash = item.path.rfind('/');
    // Creates the parents first: "/boot/grub/grub.cfg" needs "/boot/grub", while "/vmlinuz" has
    // its slash at 0 and needs nothing.
    if (slash > 0 && !make_target_dirs(target.root(), item.path.substr(0, slash), 0755, &why)) {
        log_failure(failures, "无法创建 " + item.path.substr(0, slash) + ": " + why);
        return;
    }
    if (item.kind == BackupItemKind::Link) {
        // A symbolic link can't be created over an existing name, so whatever is there goes first.
        if (now && !remove_target_entry(target.root(), item.path, &why)) {
            log_failure(failures, "无法删除 " + where(item) + ": " + why);
            return;
        }
        if (!make_target_symlink(target.root(), item.link, item.path, &why))
            log_failure(failures, "无法恢复链接 " + where(item) + ": " + why);
        else
            log_success("✓ 已恢复链接 " + where(item) + " -> " + item.link);
        return;
    }
    // The manifest holds no copy of this file. That is a warning, not a failure, so the undo can
    // still complete.
    if (item.stored.empty()) {
        log_warning("修复前未复制此文件，无法恢复: " + where(item));
        return;
    }
    // With the link gone, the copy lands at this path and not in the file the link pointed to.
    if (now && S_ISLNK(now->st_mode)) remove_target_entry(target.root(), item.path);
    if (!copy_file_to_target(target.root(), stored_path(m, item), target.root(), item.path, &why)) {
        log_failure(failures, "无法恢复 " + where(item) + ": " + why);
        return;
    }
    // Hashes the restored file again, so success is reported only for content that matches the
    // manifest.
    if (target_file_sha256(target.root(), item.path).value_or("") != item.sha256) {
        log_failure(failures, "恢复后校验和不符: " + where(item));
        return;
    }
    log_success("✓ 已恢复 " + where(item) + " (sha256 " + item.sha256.substr(0, 12) + "…)");
}

void remove_created(const Target& target, const BackupItem& item, std::vector<std::string>& failures) {
    auto now = stat_in_target(target.root(), item.path, false);
    // Already gone is the desired result, so nothing is reported.
    if (!now) return;
    std::string why;
    const bool dir = S_ISDIR(now->st_mode);
    // The kind is taken from what is there now, since the manifest records none for created paths.
    // Directories depend on the caller having removed their contents first.
    bool ok = dir ? remove_target_dir(target.root(), item.path, &why) : remove_target_entry(target.root(), item.path, &why);
    if (!ok)
        log_failure(failures, "无法删除修复时创建的 " + where(item) + ": " + why);
    else
        log_success("✓ 已删除修复时创建的 " + where(item));
}

void restore_disk(const Target& target, const BackupManifest& m, const BackupItem& item, const std::string& disk,
                  std::vector<std::string>& failures) {
    std::string why;
    // The copy is read and its checksum verified before the first byte goes to the disk.
    auto bytes = stored_bytes(target, m, item, &why);
    if (!bytes) {
        log_failure(failures, why);
        return;
    }
    if (!write_disk_bytes(disk, item.offset, *bytes, &why)) {
        log_failure(failures, "无法写回 " + where_on(item, disk) + ": " + why);
        return;
    }
    // Reads the area back and compares it with the recorded checksum, so a write that reported
    // success but left other bytes counts as a failure.
    auto back = read_disk_bytes(disk, item.offset, item.size, &why);
    if (!back || sha256_hex(*back) != item.sha256) {
        log_failure(failures, "写回后校验和不符: " + where_on(item, disk));
        return;
    }
    log_success("✓ 已写回 " + where_on(item, disk));
}

void restore_variable(const Target& target, const BackupManifest& m, const BackupItem& item,
                      std::vector<std::string>& failures) {
    std::string why;
    // Kind None means the variable didn't exist before the repair, so undoing means deleting it;
    // otherwise the stored bytes are verified and written back.
    if (item.kind == BackupItemKind::None) {
        if (!remove_efi_variable(item.path, &why))
            log_failure(failures, "无法删除修复时创建的 " + where(item) + ": " + why);
        else
            log_success("✓ 已删除修复时创建的 " + where(item));
        return;
    }
    auto bytes = stored_bytes(target, m, item, &why);
    if (!bytes) {
        log_failure(failures, why);
        return;
    }
    if (!write_efi_variable(item.path, *bytes, &why))
        log_failure(failures, "无法写回 " + where(item) + ": " + why);
    else
        log_success("✓ 已写回 " + where(item));
}

std::string utc_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    // The format yields 20 characters for a four-digit year, which fits in the 32-byte buffer with
    // its terminator.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

// Returns one entry per stamp-named directory. A set whose manifest can't be read or is invalid
// stays in the list with an error text instead of a manifest, so callers must test `manifest`
// before using it. An unreadable or missing base directory gives an empty list.
std::vector<BackupSetInfo> list_backup_sets(const TargetRoot& root) {
    std::vector<BackupSetInfo> out;
    // The appended "/x" makes BACKUP_BASE itself one of the directories checked for symbolic
    // links.
    if (!target_dirs_are_plain(root, std::string(BACKUP_BASE) + "/x")) return out;
    auto names = list_target_dir(root, BACKUP_BASE);
    if (!names) return out;
    // choose_backup_set depends on this order: it treats later elements as newer and searches from
    // the end.
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (!is_stamp_name(name)) continue;
        BackupSetInfo info;
        info.stamp = name;
        const std::string path = std::string(BACKUP_BASE) + "/" + name + "/" + MANIFEST_NAME;
        std::string why;
        auto text = read_target_file(root, path, &why, MAX_MANIFEST_BYTES);
        if (!text) {
            info.error = "无法读取清单: " + why;
        } else if (auto m = manifest_from_json(*text, &why); !m) {
            info.error = why;
        } else if (auto refusal = manifest_refusal(*m)) {
            // Paths to the copies are built from the manifest's stamp, so a stamp differing from
            // the directory name would lead to another set's files.
            info.error = "清单无效: " + *refusal;
        } else if (m->stamp != name) {
            info.error = "清单无效: 名称与目录不符";
        } else {
            info.manifest = std::move(*m);
        }
        out.push_back(std::move(info));
    }
    return out;
}

// Selects the set to undo, either the named one or the newest with something left. Exactly one of
// three results is set: a refusal, `nothing_left` or the chosen set. `sets` must be sorted from
// oldest to newest.
UndoChoice choose_backup_set(const std::vector<BackupSetInfo>& sets, const std::optional<std::string>& stamp) {
    UndoChoice choice;
    // A waiting set is readable and not yet undone; a cut-off one is also waiting, but its repair
    // never reached a finished outcome.
    auto waiting = [](const BackupSetInfo& s) { return s.manifest && s.manifest->undone.empty(); };
    auto cut_off = [&](const BackupSetInfo& s) { return waiting(s) && !repair_finished(*s.manifest); };
    if (stamp) {
        auto it = std::find_if(sets.begin(), sets.end(), [&](const BackupSetInfo& s) { return s.stamp == *stamp; });
        if (it == sets.end()) {
            choice.refusal = "没有名为 " + *stamp + " 的备份";
            return choice;
        }
        if (!it->manifest) {
            choice.refusal = "备份 " + *stamp + " 不可用: " + it->error;
            return choice;
        }
        // Looks only at the sets after the named one. With A, B and C in order and C cut off,
        // naming A or B is refused until C has been undone.
        for (auto newer = it + 1; newer != sets.end(); ++newer) {
            if (cut_off(*newer)) {
                choice.refusal = "较新的修复 " + newer->stamp + " 未正常结束，请先撤销它";
                return choice;
            }
        }
        // A finished repair that touched nothing needs no undo. A cut-off one is chosen even with
        // no touched items, because its list may not be complete.
        if (!waiting(*it) || (repair_finished(*it->manifest) && it->manifest->touched().empty()))
            choice.nothing_left = true;
        else
            choice.set = *it;
        return choice;
    }
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        // An unreadable set met on the way back ends the search: it can't be told whether it still
        // needs undoing, so no older set is picked in its place.
        if (!it->manifest) {
            choice.refusal = "最新的备份 " + it->stamp + " 不可用: " + it->error;
            return choice;
        }
        if (!waiting(*it)) continue;
        if (repair_finished(*it->manifest) && it->manifest->touched().empty()) continue;
        choice.set = *it;
        return choice;
    }
    choice.nothing_left = true;
    return choice;
}

// For each cut-off set not yet undone, compares the kept items with the present state, so that the
// manifest says what the repair changed. The manifests in `sets` are updated in memory and nothing
// is written back here. Finished, undone and unreadable sets are skipped.
void settle_unfinished_sets(const Target& target, std::vector<BackupSetInfo>& sets, const UndoDevices& devices) {
    for (auto& set : sets) {
        if (!set.manifest || !set.manifest->undone.empty() || repair_finished(*set.manifest)) continue;
        BackupManifest& m = *set.manifest;
        log_info("备份 " + m.stamp + " 的修复未正常结束，正在与目标系统现在的状态比较");
        compare_kept_paths(target.root(), target.layout().esp_device.has_value(), m);
        // Without a named disk its items count as changed, so the undo asks
        // for it; the disk's identity is checked before anything is written.
        compare_kept_disk(m, devices.disk);
        compare_kept_variables(m);
    }
}

// Builds the text lines that announce an undo, without touching the target. Entries inside a
// created directory are folded into that directory's line: a created "/x/GRUB" followed by
// "/x/GRUB/a.efi" and "/x/GRUB/b.efi" gives one line with a note of 2 and an item count of 3.
// Folding works only if the directory comes before its contents.
UndoListing undo_listing(const BackupManifest& m, const std::optional<std::string>& disk) {
    UndoListing out;
    // Paths the repair created, by what they are shown as, with the line
    // that removes them and how many entries below them go with it.
    struct Folded {
        std::string prefix;
        std::size_t line = 0, inside = 0;
    };
    std::vector<Folded> created_dirs;
    for (const BackupItem* item : m.touched()) {
        if (is_path_item(*item) && created(*item)) {
            const std::string shown = where(*item);
            auto within = std::find_if(created_dirs.begin(), created_dirs.end(), [&](const Folded& d) {
                // The prefix ends in a slash, so "/x/GRUB" takes in "/x/GRUB/a.efi" but not
                // "/x/GRUB2".
                return shown.compare(0, d.prefix.size(), d.prefix) == 0;
            });
            if (within != created_dirs.end()) {
                ++within->inside;
                ++out.items;
                continue;
            }
            // What was created holds no kind of its own: any created path
            // may turn out to be a directory that later items lie in.
            created_dirs.push_back({shown + "/", out.lines.size(), 0});
        }
        if (item->origin == BackupOrigin::Disk) {
            // Shows the disk the user named, or the recorded path as long as none was given.
            out.lines.push_back("写回 " + where_on(*item, disk.value_or(item->path)));
        } else if (item->origin == BackupOrigin::Efivarfs) {
            out.lines.push_back((created(*item) ? "删除 " : "写回 ") + where(*item));
        } else if (created(*item)) {
            out.lines.push_back("删除 " + where(*item));
        } else if (item->kind == BackupItemKind::None) {
            // A changed path with no earlier kind has nothing to put back, so it gets neither a
            // line nor a place in the count.
            continue;
        } else {
            out.lines.push_back((item->kind == BackupItemKind::Dir ? "恢复目录 " : "恢复 ") + where(*item));
        }
        ++out.items;
    }
    for (const Folded& d : created_dirs)
        if (d.inside > 0) out.lines[d.line] += fmt::format("（连同其中 {} 项）", d.inside);
    return out;
}

// Sums up one set on a single line. An unusable set shows its stamp and error only, because the
// other fields come from the manifest.
std::string backup_set_line(const BackupSetInfo& set) {
    if (!set.manifest) return set.stamp + "  不可用: " + set.error;
    const BackupManifest& m = *set.manifest;
    const MountLayout& devices = m.inputs.devices;
    const RepairOptions& options = m.inputs.options;
    std::string inputs = "根分区 " + devices.root_device;
    if (devices.boot_device) inputs += ", /boot " + *devices.boot_device;
    if (devices.esp_device) inputs += ", ESP " + *devices.esp_device;
    if (m.inputs.disk) inputs += ", 磁盘 " + *m.inputs.disk;
    // The main mode comes first: a hybrid repair reads "UEFI+BIOS" if UEFI was chosen and
    // "BIOS+UEFI" if not.
    inputs += options.uefi ? (options.hybrid ? ", UEFI+BIOS" : ", UEFI") : (options.hybrid ? ", BIOS+UEFI" : ", BIOS");
    std::string state = m.undone.empty() ? fmt::format("{} 项已改动", m.touched().size()) : "已于 " + m.undone + " 撤销";
    return fmt::format("{}  {}  {}  结果: {}  {}", m.stamp, m.created, inputs, manifest_outcome_name(m.outcome), state);
}

// Returns the first reason not to undo, or nothing when apply_undo may start. Devices are demanded
// only for the origins the set touched, so a set with files alone needs neither disk nor ESP.
// Nothing is written here, so a refusal leaves the machine as it was.
std::optional<std::string> undo_refusal(const Target& target, const BackupManifest& m, const UndoDevices& devices) {
    if (auto why = manifest_refusal(m)) return "备份清单无效: " + *why;
    if (!m.undone.empty()) return "该备份已于 " + m.undone + " 撤销";
    if (touches(m, BackupOrigin::Disk)) {
        if (!devices.disk)
            return "该备份包含磁盘 " + *m.inputs.disk + " 的引导代码，请指定该磁盘 (--disk)";
        if (auto why = disk_refusal(m, *devices.disk)) return *why;
    }
    if (touches(m, BackupOrigin::Esp)) {
        // The ESP must be both named and part of the target's mount layout, since its files are
        // reached through the target.
        if (!devices.esp || !target.layout().esp_device)
            return "该备份包含 ESP 上的文件，请指定 EFI 系统分区 (--esp)";
        // Compares the file system UUID, because a device name can belong to another partition
        // after a reboot.
        if (filesystem_uuid(*devices.esp) != m.esp_uuid)
            return "ESP " + *devices.esp + " 不是备份时的 ESP (UUID " + m.esp_uuid + ")";
    }
    if (touches(m, BackupOrigin::Efivarfs) && !efivars_present()) return "该备份包含 EFI 启动项变量，但当前系统没有 EFI 变量";
    for (const BackupItem* item : m.touched()) {
        if (is_path_item(*item)) {
            if (!target_dirs_are_plain(target.root(), item->path)) return "路径经过符号链接，拒绝: " + item->path;
        }
        // Created items are only deleted and need no copy. Verifying the copies of changed ones
        // now keeps a damaged copy from surfacing halfway through the undo.
        if (changed(*item) && !item->stored.empty()) {
            if (auto why = stored_file_refusal(target, m, *item)) return *why;
        }
    }
    return std::nullopt;
}

// Undoes a set in the order paths, disk areas, EFI variables. Failures are collected and the
// remaining items still run; the result is false if there was one. Items changed since the repair
// are skipped, returned through `skipped_out` if given, and don't make the undo fail.
OpResult apply_undo(const Target& target, const BackupManifest& m, const UndoDevices& devices,
                    std::vector<std::string>* skipped_out) {
    log_step("撤销修复", "备份: " + set_dir(m));
    std::vector<std::string> failures, skipped;
    std::vector<const BackupItem*> touched;
    for (const BackupItem* item : m.touched()) {
        // Only paths are compared here, before the first write, so the undo's own work can't look
        // like a later change. Disk areas and variables pass through and are compared in their own
        // loops below.
        if (is_path_item(*item) && !unchanged_since(target, *item))
            skip_changed_since(skipped, *item);
        else
            touched.push_back(item);
    }
    // Directories the repair removed first, then files and links, then what
    // it created, deepest first so directories are empty when their turn comes.
    for (const BackupItem* item : touched)
        if (is_path_item(*item) && changed(*item) && item->kind == BackupItemKind::Dir)
            restore_path(target, m, *item, failures);
    for (const BackupItem* item : touched)
        if (is_path_item(*item) && changed(*item) && item->kind != BackupItemKind::Dir)
            restore_path(target, m, *item, failures);
    std::vector<const BackupItem*> removals;
    for (const BackupItem* item : touched)
        if (is_path_item(*item) && created(*item)) removals.push_back(item);
    std::sort(removals.begin(), removals.end(),
              [](const BackupItem* a, const BackupItem* b) { return a->path > b->path; });
    for (const BackupItem* item : removals) remove_created(target, *item, failures);
    for (const BackupItem* item : touched) {
        if (item->origin != BackupOrigin::Disk) continue;
        // Dereferences the named disk without a test: undo_refusal turns down a set with disk
        // items when no disk is given.
        auto now = read_disk_bytes(*devices.disk, item->offset, item->size);
        // A failed read counts as changed, so an area whose present content is unknown is not
        // overwritten.
        if (!now || sha256_hex(*now) != item->after)
            skip_changed_since(skipped, *item);
        else
            restore_disk(target, m, *item, *devices.disk, failures);
    }
    // Entries before the order that names them; entries the repair added last.
    std::vector<const BackupItem*> variables;
    // Variables saved on another machine never go into this one's NVRAM. A
    // format 1 set recorded no machine: nothing to compare.
    const bool another_machine = m.format >= 2 && machine_identity() != m.machine;
    std::optional<std::map<std::string, std::string>> present;
    // The firmware variables are read once, and only if the set has such items; otherwise
    // `present` stays empty and the loop below has nothing to compare.
    if (std::any_of(touched.begin(), touched.end(), [](const BackupItem* i) { return i->origin == BackupOrigin::Efivarfs; }))
        present = read_boot_variables();
    for (const BackupItem* item : touched) {
        if (item->origin != BackupOrigin::Efivarfs) continue;
        if (another_machine) {
            const std::string text = "备份来自另一台电脑，未恢复: " + where(*item);
            log_warning(text);
            skipped.push_back(text);
            continue;
        }
        std::string now;
        if (present) {
            auto it = present->find(item->path);
            if (it != present->end()) now = sha256_hex(it->second);
        }
        // If the variables couldn't be read at all, each item is skipped, because its present
        // state can't be compared with the one the repair left.
        if (!present || now != item->after)
            skip_changed_since(skipped, *item);
        else
            variables.push_back(item);
    }
    std::stable_sort(variables.begin(), variables.end(), [](const BackupItem* a, const BackupItem* b) {
        auto rank = [](const BackupItem* i) {
            // Rank 0 is an entry to write back, 1 is BootOrder and 2 is a variable to delete.
            // Boot0003 (added), BootOrder and Boot0001 (changed) thus run as Boot0001, BootOrder,
            // Boot0003, so the restored order doesn't name an entry not yet written, and an added
            // one goes only after the order is back.
            return i->kind == BackupItemKind::None ? 2 : i->path.rfind("BootOrder", 0) == 0 ? 1 : 0;
        };
        return rank(a) < rank(b);
    });
    for (const BackupItem* item : variables) restore_variable(target, m, *item, failures);

    BackupManifest done = m;
    done.undone = utc_now();
    std::string why;
    // The set is marked as undone only if nothing failed, so it can be tried again after a
    // failure. On that second run, items already restored no longer match the state the repair
    // left and are skipped. Skipped items alone don't prevent the mark.
    if (failures.empty() &&
        !write_target_file(target.root(), set_dir(m) + "/" + MANIFEST_NAME, manifest_to_json(done), 0600, &why))
        log_failure(failures, "无法标记备份为已撤销: " + why);
    if (skipped_out) *skipped_out = skipped;
    if (!failures.empty()) return {false, fmt::format("{} 项未能恢复:\n{}", failures.size(), fmt::join(failures, "\n"))};
    // Each skipped item adds one text to the list, so 12 touched items with 2 skipped are reported
    // as 10.
    const size_t restored = m.touched().size() - skipped.size();
    if (skipped.empty())
        log_success(fmt::format("✓ 撤销完成: {} 项已恢复", restored));
    else
        log_success(fmt::format("✓ 撤销完成: {} 项已恢复，{} 项保持现状", restored, skipped.size()));
    return {true, ""};
}

}  // namespace grub_repair
