/*
 * Turns captured log lines back into a list of the commands that ran. A start line opens a record,
 * a time-out line fills in its seconds, and a success or failure line adds the description and
 * closes it. Matching is by the literal marker texts, so these must stay equal to what the runner
 * logs.
 */
#include "command_log.h"

#include <string_view>

namespace grub_repair::testing {
namespace {

bool take_prefix(const std::string& line, std::string_view prefix, std::string& rest) {
    if (line.compare(0, prefix.size(), prefix) != 0) return false;
    rest = line.substr(prefix.size());
    return true;
}

}  // namespace

std::vector<LoggedRun> logged_runs(const LogCapture& log) {
    std::vector<LoggedRun> runs;
    LoggedRun* open = nullptr;
    for (const auto& line : log.lines()) {
        std::string rest;
        if (take_prefix(line.message, "执行命令: ", rest)) {
            runs.push_back({rest, -1, ""});
            // A later push_back may move the records, so the pointer is taken afresh after each
            // one.
            open = &runs.back();
        } else if (open && open->timeout < 0 && line.message.find("超时: ") != std::string::npos) {
            auto at = line.message.rfind("超时: ") + std::string("超时: ").size();
            // stoi stops at the first non-digit after the number, so a unit may follow it.
            open->timeout = std::stoi(line.message.substr(at));
        } else if (open && (take_prefix(line.message, "✓ 命令成功: ", rest) ||
                            take_prefix(line.message, "✗ 命令失败: ", rest))) {
            open->description = rest;
            open = nullptr;
        }
    }
    return runs;
}

const LoggedRun* find_run(const std::vector<LoggedRun>& runs, const std::string& suffix) {
    for (const auto& run : runs) {
        if (run.command.size() >= suffix.size() &&
            run.command.compare(run.command.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return &run;
        }
    }
    return nullptr;
}

}  // namespace grub_repair::testing
