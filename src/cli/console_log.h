// The command line's log on standard error, like other system tools: a
// level threshold (-q: warnings and errors, default: INFO and up, -v: also
// DEBUG), level colours on a terminal unless NO_COLOR is set, and during a
// repair a one-line progress indicator at the bottom of a terminal. The
// repair's kept log file gets every line whatever the threshold.
#pragma once

#include <mutex>
#include <string>

#include "core/log.h"
#include "core/repair_stage.h"

namespace grub_repair {
class RunLogFile;
}

namespace grub_repair::cli {

enum class Verbosity { Quiet, Normal, Verbose };

class ConsoleLog {
public:
    // Lines go to `fd`; colour and the progress line only when `terminal`.
    ConsoleLog(int fd, Verbosity verbosity, bool terminal, bool colour);
    // Standard error as this process has it: terminal from isatty, colour
    // unless NO_COLOR is set to a non-empty value.
    static ConsoleLog for_stderr(Verbosity verbosity);

    void set_verbosity(Verbosity verbosity) { verbosity_ = verbosity; }
    bool shows(LogLevel level) const;
    // One log line: to the file, and to the console when the threshold lets it.
    void line(const std::string& message, LogLevel level);
    // Text the user must see whatever the threshold (a question and what it
    // is about); also kept in the file.
    void always(const std::string& text);
    // The progress line: "[3/6] 准备"; only on a terminal and not with -q.
    void stage(RepairStage stage);
    // Clears the progress line for good.
    void end_progress();
    // A log line with its mark: a probe that found nothing ("no Secure Boot
    // state from mokutil") is shown only with -v and otherwise counted.
    void marked_line(const std::string& message, LogLevel level, LogMark mark);
    // How many probes found nothing without being shown (since they were
    // last told).
    int hidden_probes() const;
    // "（另有 3 项检查无结果，加 -v 查看）" on the console when probes were
    // hidden and the threshold is the default one; nothing otherwise. Also
    // told before each warning or error, so that one stays the last line.
    void tell_hidden_probes();
    // Every later line also goes to `file` (nullptr: none).
    void keep_in(RunLogFile* file);

    // The console text of a line: prefix (coloured when asked), blank, the
    // message with control characters escaped, line end.
    static std::string render(const std::string& message, LogLevel level, bool colour);

private:
    void write_locked(const std::string& text);

    int fd_;
    Verbosity verbosity_;
    bool terminal_;
    bool colour_;
    std::string progress_;  // shown at the bottom while not empty
    RunLogFile* file_ = nullptr;
    int hidden_probes_ = 0;
    void tell_hidden_probes_locked();
    mutable std::mutex mutex_;
};

// Makes `console` the one place log lines go: the log channel's own console
// line is switched off and the callback hands every message, with its mark,
// to `console`.
void route_log_to(ConsoleLog& console);

}  // namespace grub_repair::cli
