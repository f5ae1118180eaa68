/*
 * Turns the result of a repair run into the JSON object that scripts read. The outcome text comes
 * from one of two places: a fixed name table when the run left an outcome, or the exit status when
 * it did not. Empty paths become null instead of empty strings.
 */
#include "repair_record.h"

#include "cli_app.h"
#include "core/enum_names.h"

namespace grub_repair::cli {
namespace {

constexpr EnumName<RepairOutcome> OUTCOME_NAMES[] = {
    {RepairOutcome::Repaired, "repaired"},
    {RepairOutcome::RepairedUnmountFailed, "repaired_unmount_failed"},
    {RepairOutcome::RepairFailed, "repair_failed"},
    {RepairOutcome::MountFailed, "mount_failed"},
    {RepairOutcome::Unexpected, "unexpected"},
    {RepairOutcome::Interrupted, "interrupted"},
    {RepairOutcome::Refused, "refused"},
};

// A status of EXIT_OK without a dry run still gives "refused", as does any status not listed, so
// the field always holds a name.
std::string_view not_started_name(const RepairRecord& record, int exit_status) {
    switch (exit_status) {
        case EXIT_OK: return record.dry_run ? "dry_run_passed" : "refused";
        case EXIT_DECLINED: return "declined";
        case EXIT_NO_TERMINAL: return "no_terminal";
        case EXIT_INTERRUPTED: return "interrupted";
        default: return "refused";
    }
}

nlohmann::ordered_json text_or_null(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

}  // namespace

std::string_view repair_outcome_name(RepairOutcome outcome) { return name_in(OUTCOME_NAMES, outcome); }

nlohmann::ordered_json repair_record_json(const RepairRecord& record, int exit_status) {
    nlohmann::ordered_json j;
    // The questions of a run are answered before the first write: a
    // refusal after one is said as the answer was given.
    const bool answered_no = record.outcome == RepairOutcome::Refused &&
                             (exit_status == EXIT_DECLINED || exit_status == EXIT_NO_TERMINAL);
    // Refused with EXIT_DECLINED therefore prints "declined", while Refused with another status
    // keeps "refused". Testing the optional first keeps the dereference valid.
    j["outcome"] = record.outcome && !answered_no ? std::string(repair_outcome_name(*record.outcome))
                                                  : std::string(not_started_name(record, exit_status));
    j["exit_status"] = exit_status;
    j["backup_set"] = text_or_null(record.backup_set);
    j["log_file"] = text_or_null(record.log_file);
    j["commands"] = record.commands;
    return j;
}

}  // namespace grub_repair::cli
