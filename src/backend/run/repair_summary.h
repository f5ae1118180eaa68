// What a repair will write where, told before anything is written: the
// window's confirmation dialog and the command line's question show it.
#pragma once

#include <string>

#include "run/repair_run.h"

namespace grub_repair {

inline constexpr const char* REPAIR_SUMMARY_TITLE = "确认修复";

// One line per place the run writes to, from the inputs alone (the run has
// not mounted anything yet).
std::string repair_summary_text(const RepairInputs& inputs);

}  // namespace grub_repair
