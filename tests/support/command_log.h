// The commands a piece of backend code ran, read back from the runner's own
// log lines: the command line, its time-out and its description.
#pragma once

#include <string>
#include <vector>

#include "log_capture.h"

namespace grub_repair::testing {

struct LoggedRun {
    std::string command;      // as "执行命令: ..." shows it
    int timeout = -1;         // seconds
    std::string description;  // from "✓ 命令成功: ..." or "✗ 命令失败: ..."
};

std::vector<LoggedRun> logged_runs(const LogCapture& log);

// The first run whose command line ends with `suffix`; nullptr when none.
const LoggedRun* find_run(const std::vector<LoggedRun>& runs, const std::string& suffix);

}  // namespace grub_repair::testing
