#include "run/repair_backup.h"

#include <cctype>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "core/command_runner.h"
#include "core/log.h"

#ifndef GRUB_REPAIR_VERSION
#define GRUB_REPAIR_VERSION "unknown"
#endif

namespace grub_repair {
namespace {

// Device paths are checked before a run and need no quotes; a subvolume may.
std::string word(const std::string& text) {
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("/_.:@+-=,").find(c) == std::string_view::npos)
            return shell_quote(text);
    return text;
}

}  // namespace

std::shared_ptr<BackupSet> make_repair_backup(Target& target, const RepairInputs& in, std::string* error) {
    BackupRunInfo info;
    info.root = in.root.value_or("");
    info.boot = in.boot;
    info.esp = in.uefi ? in.esp : std::nullopt;  // the ESP is mounted in UEFI mode only
    info.disk = in.disk;
    info.subvolume = in.subvolume;
    info.uefi = in.uefi;
    info.hybrid = in.hybrid;
    info.fallback = in.fallback;
    info.firmware_entry = in.firmware_entry;
    info.bootloader_id = in.bootloader_id;
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<BackupSet> set = BackupSet::create(target, info, GRUB_REPAIR_VERSION, error);
    if (!set) return nullptr;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    size_t copies = 0;
    std::uint64_t bytes = 0;
    for (const auto& item : set->manifest().items) {
        if (item.stored.empty()) continue;
        ++copies;
        bytes += item.size;
    }
    log_info(fmt::format("备份完成: {} 个文件/区域, {:.1f} MiB, 用时 {:.2f} 秒 -> {}", copies, bytes / 1048576.0, seconds,
                         set->dir()));
    return std::shared_ptr<BackupSet>(std::move(set));
}

std::string undo_command_line(const RepairInputs& in) {
    std::string line = "grub-repair-cli undo --root " + word(in.root.value_or(""));
    if (in.boot) line += " --boot " + word(*in.boot);
    if (in.uefi && in.esp) line += " --esp " + word(*in.esp);
    if (in.disk) line += " --disk " + word(*in.disk);
    if (in.subvolume) line += " --subvol " + word(*in.subvolume);
    return line;
}

std::string backup_closing_note(const BackupSet& set, const RepairInputs& inputs) {
    return "修复前的备份: " + set.dir() + "（在目标系统上）\n撤销本次修复: " + undo_command_line(inputs);
}

}  // namespace grub_repair
