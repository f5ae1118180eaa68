// What a repair will write where, told before anything is written: the
// window's confirmation dialog and the command line's question show it.
#pragma once

#include <string>
#include <vector>

#include "run/repair_run.h"
#include "storage/disk_facts.h"

namespace grub_repair {

inline constexpr const char* REPAIR_SUMMARY_TITLE = "确认修复";

// One line per place the run writes to, from the inputs and what the disks
// hold (the run has not mounted anything yet): a hybrid run with UEFI on
// says so when its disk cannot take BIOS boot code and that half is skipped.
std::string repair_summary_text(const RepairInputs& inputs, const std::vector<DiskFacts>& disks);
// The same, looking at the disk itself when it matters (hybrid with UEFI on).
std::string repair_summary_text(const RepairInputs& inputs);

}  // namespace grub_repair
