// Log channel: every backend message becomes one console line and, once the
// front end has installed its callback, one callback call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grub_repair {

enum class LogLevel { DEBUG, INFO, WARNING, ERROR, SUCCESS, STEP };

inline constexpr LogLevel ALL_LOG_LEVELS[] = {LogLevel::DEBUG,   LogLevel::INFO,    LogLevel::WARNING,
                                              LogLevel::ERROR,   LogLevel::SUCCESS, LogLevel::STEP};

// "debug", "info", "warning", "error", "success", "step": the style names of
// the log view.
std::string_view log_level_name(LogLevel level);
std::optional<LogLevel> parse_log_level(std::string_view name);
// "[DEBUG]", "[INFO]", "[WARN]", ... : the console prefixes.
std::string_view log_level_prefix(LogLevel level);

// What a line is beside its level. A probe's failure only means "no"
// (mokutil on a BIOS boot, blkid on a device without a file system): its
// lines keep their level, and a front end decides whether to show them.
enum class LogMark {
    Plain,
    ProbeFailed,  // the first line of a probe that found nothing ("✗ 命令失败: ...")
    ProbeDetail,  // the lines after it (return code, outputs)
};

using LogCallback = std::function<void(const std::string& message, LogLevel level)>;
using MarkedLogCallback = std::function<void(const std::string& message, LogLevel level, LogMark mark)>;

// Installs the callback, replacing any earlier one (of either kind). Logs nothing.
void set_log_callback(LogCallback callback);
// The same with each line's mark.
void set_marked_log_callback(MarkedLogCallback callback);

// Where console lines go: standard output by default; -1 writes none (the
// command line writes its own lines on standard error from the callback).
void set_log_console_fd(int fd);
int log_console_fd();

// The console line of a message as log_at writes it: prefix, blank, the
// message with control characters escaped, line end.
std::string format_console_line(const std::string& message, LogLevel level);
// Writes one whole line to `fd`; a closed or broken output drops it quietly.
void write_console_line(int fd, const std::string& line);

// The console line shows the message with its control characters other
// than tab and line feed escaped ("\x1b"); the callback gets it unchanged.
void log_at(const std::string& message, LogLevel level = LogLevel::INFO);
void log_at(const std::string& message, LogLevel level, LogMark mark);

void log_debug(const std::string& msg);
void log_info(const std::string& msg);
void log_warning(const std::string& msg);
void log_error(const std::string& msg);
void log_success(const std::string& msg);
// Banner: 60 "=", the step name, "详情: {detail}" when detail is not empty, 60 "=".
void log_step(const std::string& step_name, const std::string& detail = "");

// Formats a list of texts the way messages show lists: ['a', 'b'].
std::string format_text_list(const std::vector<std::string>& items);

}  // namespace grub_repair
