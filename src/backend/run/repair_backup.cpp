/*
 * Wraps the backup set of a repair run: it makes the set and logs its size and time, removes older
 * sets, and words the undo command. The set has to exist before the repair's first write, and
 * pruning follows once its manifest is finished, while the target is still mounted.
 */
#include "run/repair_backup.h"

#include <chrono>

#include <fmt/format.h>

#include "bootloader/backup_compare.h"
#include "bootloader/backup_prune.h"
#include "core/log.h"
#include "core/text_util.h"

#ifndef GRUB_REPAIR_VERSION
#define GRUB_REPAIR_VERSION "unknown"
#endif

namespace grub_repair {

std::shared_ptr<BackupSet> make_repair_backup(Target& target, const RepairRequest& request, std::string* error) {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<BackupSet> set = BackupSet::create(target, request, GRUB_REPAIR_VERSION, error);
    // Null tells the run that it has no backup, and the repair is then not started.
    if (!set) return nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t copies = 0;
    std::uint64_t bytes = 0;
    for (const auto& item : set->manifest().items) {
        // Items without a stored copy are left out of both count and size: three items, one of
        // them not stored, are logged as two.
        if (item.stored.empty()) continue;
        ++copies;
        bytes += item.size;
    }
    log_info(fmt::format("备份完成: {} 个文件/区域, {:.1f} MiB, 用时 {:.2f} 秒 -> {}", copies, bytes / 1048576.0, seconds,
                         set->dir()));
    return std::shared_ptr<BackupSet>(std::move(set));
}

void prune_old_backups(const Target& target, const BackupSet& set, RepairReporter& reporter) {
    // Reads the outcome from the manifest, so the set's finish() must have run before.
    if (!repair_finished(set.manifest())) return;
    const TargetRoot root(target.mount_point());  // no write watch: the removal is no change of the repair
    const PruneResult pruned = prune_backup_sets(root, set.manifest().stamp);
    if (!pruned.removed.empty())
        reporter.post_line(fmt::format("已删除较旧的备份（保留最近 {} 个）: {}", KEPT_BACKUP_SETS, join(pruned.removed, ", ")),
                           LogLevel::INFO);
    // Problems with the removal are only warnings and do not change the result of the repair.
    for (const std::string& problem : pruned.problems) reporter.post_line(problem, LogLevel::WARNING);
}

// Optional devices appear only when set, and each value goes through shell_word so that it stays
// one argument when pasted into a shell.
std::string undo_command_line(const RepairRequest& request) {
    const MountLayout& devices = request.devices;
    std::string line = "grub-repair-cli undo --root " + shell_word(devices.root_device);
    if (devices.boot_device) line += " --boot " + shell_word(*devices.boot_device);
    if (devices.esp_device) line += " --esp " + shell_word(*devices.esp_device);
    if (request.disk) line += " --disk " + shell_word(*request.disk);
    if (devices.subvolume) line += " --subvol " + shell_word(*devices.subvolume);
    return line;
}

std::string backup_closing_note(const BackupSet& set, const RepairRequest& request) {
    return "修复前的备份: " + set.dir() + "（在目标系统上）\n撤销本次修复: " + undo_command_line(request);
}

}  // namespace grub_repair
