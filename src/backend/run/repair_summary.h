// What a repair will write where, told before anything is written: the
// window's confirmation dialog and the command line's question show it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run/other_systems.h"
#include "run/repair_run.h"
#include "storage/disk_facts.h"

namespace grub_repair {

inline constexpr const char* REPAIR_SUMMARY_TITLE = "确认修复";
// The summary's line when no backup set is kept (the window shows it in red).
inline constexpr const char* NO_BACKUP_LINE = "• 不备份：没有备份，无法撤销";
// The firmware entry line when the live system was started by BIOS.
// Under the other systems when they are to stay in the menu and the
// repaired system has no os-prober now.
inline constexpr const char* TARGET_WITHOUT_OS_PROBER_LINE =
    "• 目标系统中现在没有 os-prober：修复时用它的包管理器安装（需要网络）；"
    "装不上时 GRUB 菜单中不会有这些系统，修复结束时会说明";
inline constexpr const char* FIRMWARE_ENTRY_NOT_WRITTEN_BIOS = "• 固件启动项：不会写入：Live 系统以 BIOS 启动";

// One line per place the run writes to, from the inputs and what the disks
// hold (the run has not mounted anything yet): a hybrid run with UEFI on
// says so when its disk cannot take BIOS boot code and that half is skipped.
std::string repair_summary_text(const RepairInputs& inputs, const std::vector<DiskFacts>& disks);
// With the other systems found on the machine: they are named, with what
// happens to them (kept in GRUB's menu or not), and what the fallback image
// on the ESP is now when it is not ours (replaced, or skipped).
// `live_uefi`: how the live system was started, when known; the mode line
// then says why the mode fits (or what to make sure of), and the firmware
// entry line says definitely whether the entry is written.
std::string repair_summary_text(const RepairInputs& inputs, const std::vector<DiskFacts>& disks,
                                const OtherSystems& others, std::optional<bool> live_uefi = std::nullopt);
// The same, looking at the disk itself when it matters (hybrid with UEFI
// on), at the machine for other systems (read-only) and at the live
// system's firmware.
std::string repair_summary_text(const RepairInputs& inputs);
// The same with the other systems already looked for.
std::string repair_summary_with_others(const RepairInputs& inputs, const OtherSystems& others);

}  // namespace grub_repair
