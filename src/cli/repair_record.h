// What `repair --json` prints on standard output: one object with the
// outcome, the exit status, the backup set, the kept log file and the
// commands the repair ran inside the target.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/repair_run.h"

namespace grub_repair::cli {

struct RepairRecord {
    // No value when the run never started (refused input, no answer, a stop
    // before anything was mounted, a dry run).
    std::optional<RepairOutcome> outcome;
    bool dry_run = false;
    std::string backup_set;  // target path of the set; empty: none was made
    std::string log_file;    // empty: none was kept
    std::vector<std::string> commands;
};

// "repaired", "repaired_unmount_failed", "repair_failed", "mount_failed",
// "unexpected", "interrupted", "refused".
std::string_view repair_outcome_name(RepairOutcome outcome);

// The object for scripts. A run that never started is named after how it
// ended: "refused" (the input or a check), "declined", "no_terminal",
// "interrupted", "dry_run_passed".
nlohmann::ordered_json repair_record_json(const RepairRecord& record, int exit_status);

}  // namespace grub_repair::cli
