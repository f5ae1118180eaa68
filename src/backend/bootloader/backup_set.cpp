/*
 * Builds the backup set of one repair and keeps it up to date while the repair runs. Creation
 * copies the known trees, disk areas and firmware variables, flushes them to disk, and only then
 * installs callbacks on the target. From there each write to a path not yet kept adds an item, and
 * each command adds a line, with the manifest rewritten each time. The manifest's item list is the
 * shared state; index_ tells which paths are already in it. Finishing removes the callbacks,
 * compares the kept state with the present one and writes the manifest a last time.
 */
#include "bootloader/backup_set.h"

#include "core/owned_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/text_util.h"
#include "platform/efi_variables.h"
#include "platform/machine_identity.h"
#include "storage/boot_code.h"
#include "bootloader/backup_compare.h"
#include "bootloader/backup_paths.h"

namespace grub_repair {
namespace {

std::string utc_text(std::time_t when, const char* format) {
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

bool starts_with_any(const std::string& name, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes)
        if (name.rfind(p, 0) == 0) return true;
    return false;
}

bool is_kernel_name(const std::string& name) { return starts_with_any(name, {"vmlinuz", "vmlinux", "kernel-"}); }
bool is_initramfs_name(const std::string& name) { return starts_with_any(name, {"initrd", "initramfs"}); }

// Size, then seconds and nanoseconds of the modification time. The nanoseconds are padded to nine
// digits: 1024 bytes changed at 5 s and 7 ns gives "1024:5.000000007".
std::string fingerprint_of(const struct stat& st) {
    return fmt::format("{}:{}.{:09}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

std::string backup_stamp(std::time_t when) { return utc_text(when, "%Y%m%dT%H%M%SZ"); }

BackupSet::BackupSet(Target& target, TargetRoot store) : target_(target), store_(std::move(store)) {}

// The callbacks hold a plain pointer to this object, so they must be gone before it is. After
// finish() the flag is false and the target is not touched again.
BackupSet::~BackupSet() {
    if (watching_) {
        target_.set_write_watch({});
        target_.set_command_watch({});
    }
}

std::string BackupSet::dir() const { return std::string(BACKUP_BASE) + "/" + manifest_.stamp; }

std::unique_ptr<BackupSet> BackupSet::create(Target& target, const RepairRequest& inputs,
                                             const std::string& tool_version, std::string* error) {
    std::unique_ptr<BackupSet> set(new BackupSet(target, TargetRoot(target.mount_point())));
    BackupManifest& m = set->manifest_;
    m.tool_version = tool_version;
    m.inputs = inputs;
    const std::time_t now = std::time(nullptr);
    m.created = utc_text(now, "%Y-%m-%dT%H:%M:%SZ");
    m.stamp = backup_stamp(now);
    // Stamps count whole seconds. When the directory is already there, the name gets "-2", then
    // "-3", until a free one is found, so an existing set is never written into.
    for (int n = 2; target_exists(set->store_, set->dir()); ++n) m.stamp = backup_stamp(now) + "-" + std::to_string(n);
    // The added "/x" makes the set's own directory one of the parents to be checked, not just the
    // directories above it.
    if (!target_dirs_are_plain(set->store_, set->dir() + "/x")) {
        if (error) *error = std::string(BACKUP_BASE) + " 的路径中有符号链接或不是目录的部分";
        return nullptr;
    }
    std::string why;
    bool ok = make_target_dirs(set->store_, BACKUP_BASE, 0755, &why) &&
              make_target_dirs(set->store_, set->dir() + "/files", 0700, &why);
    if (!ok) {
        if (error) *error = "无法创建备份目录 " + set->dir() + ": " + why;
        return nullptr;
    }
    if (target.layout().esp_device) m.esp_uuid = filesystem_uuid(*target.layout().esp_device);
    // The steps run in this order and stop at the first failure. The first manifest goes out
    // before any copying, so a run cut off midway still leaves one; the second names all items
    // kept by the three steps.
    ok = set->write_manifest(&why) && set->keep_trees(&why) && set->keep_disk(&why) &&
         set->keep_efi_variables(&why) && set->write_manifest(&why);
    if (ok) {
        // Flushes the whole file system that holds the set, so the copies are on disk before the
        // repair changes anything. A negative descriptor carries the error number with its sign
        // turned.
        Fd dir(open_in_target(set->store_, set->dir(), O_RDONLY | O_DIRECTORY));
        if (dir.fd < 0 || ::syncfs(dir.fd) != 0) {
            why = std::strerror(dir.fd < 0 ? -dir.fd : errno);
            ok = false;
        }
    }
    if (!ok) {
        set->remove_partial();
        if (error) *error = why;
        return nullptr;
    }
    // The callbacks capture the object's address, not the unique_ptr. The address stays the same
    // when the pointer is handed to the caller.
    BackupSet* self = set.get();
    target.set_write_watch([self](const std::string& path) { self->on_write(path); });
    target.set_command_watch([self](const std::vector<std::string>& words) {
        self->manifest_.commands.push_back(join(words, " "));
        std::string why;
        // A manifest that cannot be written is only logged here; the command is not held back.
        if (!self->write_manifest(&why)) log_warning(why);
    });
    set->watching_ = true;
    return set;
}

bool BackupSet::keep_trees(std::string* error) {
    const bool esp = target_.layout().esp_device.has_value();
    for (const auto& tree : kept_trees(esp)) {
        if (!walk_target_tree(target_.root(), tree, [&](const std::string& path) {
                return keep_path(path, true, error);
            }, error))
            return false;
    }
    // /boot itself: kernels and initramfs files are copied when the kernel
    // stage will regenerate them (one of the two kinds is missing); the rest
    // is only noted, so files created there are found.
    auto names = list_target_dir(target_.root(), "/boot");
    // A /boot that cannot be listed counts as nothing to note, not as a failure.
    if (!names) return true;
    const bool any_kernel = std::any_of(names->begin(), names->end(), is_kernel_name);
    const bool any_initramfs = std::any_of(names->begin(), names->end(), is_initramfs_name);
    // With vmlinuz-6.1 present and no initramfs file, any_initramfs is false and the kernel is
    // copied. With both kinds present, each file gets only a fingerprint.
    const bool kernel_stage_acts = !any_kernel || !any_initramfs;
    for (const auto& name : *names) {
        const std::string path = "/boot/" + name;
        auto st = stat_in_target(target_.root(), path, false);
        // Directories are left out, since only the entries directly in /boot are of interest here;
        // an entry that vanished after the listing is passed over as well.
        if (!st || S_ISDIR(st->st_mode)) continue;
        const bool copy = kernel_stage_acts && (is_kernel_name(name) || is_initramfs_name(name));
        if (!keep_path(path, copy, error)) return false;
    }
    return true;
}

// Turns the present state of one path into a manifest item. Success does not always mean an item
// was added: links whose text cannot be read and special files are passed over. On a failed copy
// neither the index nor the item list is changed.
bool BackupSet::keep_path(const std::string& path, bool copy_contents, std::string* error) {
    BackupItem item;
    item.origin = origin_of(path);
    item.path = path;
    auto st = stat_in_target(target_.root(), path, false);
    if (!st) {
        // Absence is recorded too, so a file the repair creates at this path can later be told
        // from one that was there before.
        item.kind = BackupItemKind::None;
    } else if (S_ISDIR(st->st_mode)) {
        item.kind = BackupItemKind::Dir;
        // Drops the file type and keeps the permission bits with setuid, setgid and sticky.
        item.mode = st->st_mode & 07777;
    } else if (S_ISLNK(st->st_mode)) {
        item.kind = BackupItemKind::Link;
        item.link = read_target_link(target_.root(), path).value_or("");
        if (item.link.empty()) return true;
    } else if (S_ISREG(st->st_mode)) {
        item.kind = BackupItemKind::File;
        item.mode = st->st_mode & 07777;
        item.size = static_cast<std::uint64_t>(st->st_size);
        if (copy_contents) {
            // Copies get running numbers, "files/00001" first, so files of the same name from
            // different directories cannot collide and no subdirectories are needed.
            item.stored = fmt::format("files/{:05}", ++copies_);
            auto digest = copy_into_set(target_.root(), path, store_, dir() + "/" + item.stored, error);
            if (!digest) {
                if (error) *error = "备份 " + path + " 失败: " + *error;
                return false;
            }
            item.sha256 = *digest;
        } else {
            item.fingerprint = fingerprint_of(*st);
        }
    } else {
        return true;  // a device or FIFO: nothing a repair writes
    }
    // Must come before push_back: the size now is the position the new item is about to take.
    index_[backup_item_key(item.origin, path)] = manifest_.items.size();
    manifest_.items.push_back(std::move(item));
    return true;
}

bool BackupSet::keep_disk(std::string* error) {
    const RepairRequest& in = manifest_.inputs;
    // The disk matters for a BIOS installation, alone or beside UEFI. For uefi without hybrid, or
    // with no disk named, nothing is read and the step succeeds.
    const bool bios_stage = !in.options.uefi || in.options.hybrid;
    if (!bios_stage || !in.disk) return true;
    std::string why;
    auto area = read_disk_boot_area(*in.disk, &why);
    if (!area) {
        if (error) *error = "无法读取磁盘 " + *in.disk + " 的引导区: " + why;
        return false;
    }
    manifest_.disk_table = area->table;
    manifest_.disk_layout_sha256 = area->layout_sha256;
    manifest_.disk_identity = area->identity;
    // Writes one area to a file named after its kind. The item is added only once the bytes are
    // written, so the manifest never names an area whose file failed.
    auto keep = [&](BackupItemKind kind, std::uint64_t offset, const std::string& bytes) {
        BackupItem item;
        item.kind = kind;
        item.origin = BackupOrigin::Disk;
        item.path = *in.disk;
        item.offset = offset;
        item.size = bytes.size();
        item.sha256 = sha256_hex(bytes);
        item.stored = "disk/" + std::string(backup_item_kind_name(kind));
        if (item.kind == BackupItemKind::EmbeddingArea) item.area = area->embedding_kind;
        if (!write_target_file(store_, dir() + "/" + item.stored, bytes, 0600, &why)) {
            if (error) *error = "无法保存磁盘引导区: " + why;
            return false;
        }
        manifest_.items.push_back(std::move(item));
        return true;
    };
    if (!make_target_dirs(store_, dir() + "/disk", 0700, &why)) {
        if (error) *error = why;
        return false;
    }
    if (!keep(BackupItemKind::BootCode, 0, area->boot_code)) return false;
    // An empty kind means the disk has no embedding area; the boot code is then kept alone.
    if (!area->embedding_kind.empty() &&
        !keep(BackupItemKind::EmbeddingArea, area->embedding_offset, area->embedding))
        return false;
    return true;
}

bool BackupSet::keep_efi_variables(std::string* error) {
    if (!efivars_present()) {
        log_debug("没有 EFI 变量 (" + efivars_dir() + ")，不备份固件启动项");
        return true;
    }
    std::string why;
    auto variables = read_boot_variables(&why);
    if (!variables) {
        if (error) *error = "无法读取 EFI 变量: " + why;
        return false;
    }
    if (!make_target_dirs(store_, dir() + "/efivars", 0700, &why)) {
        if (error) *error = why;
        return false;
    }
    // The bytes are stored exactly as read, and the digest is taken over those same bytes.
    for (const auto& [name, raw] : *variables) {
        BackupItem item;
        item.kind = BackupItemKind::EfiVariable;
        item.origin = BackupOrigin::Efivarfs;
        item.path = name;
        item.size = raw.size();
        item.sha256 = sha256_hex(raw);
        item.stored = "efivars/" + name;
        if (!write_target_file(store_, dir() + "/" + item.stored, raw, 0600, &why)) {
            if (error) *error = "无法保存 EFI 变量 " + name + ": " + why;
            return false;
        }
        index_[backup_item_key(BackupOrigin::Efivarfs, name)] = manifest_.items.size();
        manifest_.items.push_back(std::move(item));
    }
    // The identity is recorded only together with variables, which belong to this machine's
    // firmware and not to the target's disk.
    manifest_.machine = machine_identity();
    log_info(fmt::format("已备份 {} 个固件启动项变量", variables->size()));
    return true;
}

void BackupSet::on_write(const std::string& raw_path) {
    // One spelling per path is needed for the lookup: "/boot//grub/x" and "/boot/grub/x" must give
    // the same key.
    const std::string path = plain_target_path(raw_path);
    if (path.empty() || !is_plain_target_path(path)) return;
    // Only the first write to a path counts. Keeping it again would save what the repair itself
    // wrote, not the state before it.
    if (index_.count(backup_item_key(origin_of(path), path))) return;
    std::string why;
    if (!keep_path(path, true, &why)) {
        log_warning("备份失败，撤销时无法恢复此文件: " + why);
        return;
    }
    // Written ahead of the write itself: a repair cut off after it still
    // leaves a manifest that names the path and its copy.
    if (!write_manifest(&why)) log_warning(why);
}

BackupOrigin BackupSet::origin_of(const std::string& path) const {
    return origin_of_target_path(target_.layout().esp_device.has_value(), path);
}

// The watches go first, then the comparison fills in the manifest, and only then is it written, so
// the file on disk holds the results and the outcome. The store is closed even when that write
// fails, so nothing can be added to the set afterwards.
bool BackupSet::finish(ManifestOutcome outcome, std::string* error) {
    if (watching_) {
        target_.set_write_watch({});
        target_.set_command_watch({});
        watching_ = false;
    }
    const bool esp = target_.layout().esp_device.has_value();
    compare_kept_paths(target_.root(), esp, manifest_);
    compare_kept_disk(manifest_, manifest_.inputs.disk);
    compare_kept_variables(manifest_);
    manifest_.outcome = outcome;
    const bool written = write_manifest(error);
    store_.close();  // it would keep the root file system busy
    return written;
}

// Writes the whole manifest anew each time, so the cost of a call grows with the number of items
// and commands.
bool BackupSet::write_manifest(std::string* error) {
    std::string why;
    if (!write_target_file(store_, dir() + "/" + MANIFEST_NAME, manifest_to_json(manifest_), 0600, &why)) {
        if (error) *error = "无法写入备份清单: " + why;
        return false;
    }
    return true;
}

void BackupSet::remove_partial() {
    for (const auto& item : manifest_.items)
        if (!item.stored.empty()) remove_target_entry(store_, dir() + "/" + item.stored);
    remove_target_entry(store_, dir() + "/" + MANIFEST_NAME);
    // The empty string stands for the set's own directory and must come last, after its
    // subdirectories are gone. Results are ignored, as a failure may have come before "/disk" or
    // "/efivars" was made.
    for (const char* sub : {"/files", "/disk", "/efivars", ""}) remove_target_dir(store_, dir() + sub);
}

}  // namespace grub_repair
