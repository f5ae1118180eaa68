#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/text_util.h"

namespace grub_repair {
namespace {

MarkedLogCallback _log_callback;
int console_fd = STDOUT_FILENO;
std::mutex console_mutex;

// One write per line so that concurrent lines never interleave; loop over
// short writes, give up quietly on a closed or broken output (EPIPE once
// the reader of a pipe has gone: the command line ignores SIGPIPE).
// The caller holds console_mutex.
void write_whole(int fd, const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void write_console_line(int fd, const std::string& line) {
    std::lock_guard<std::mutex> lock(console_mutex);
    write_whole(fd, line);
}

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "debug";
        case LogLevel::INFO: return "info";
        case LogLevel::WARNING: return "warning";
        case LogLevel::ERROR: return "error";
        case LogLevel::SUCCESS: return "success";
        case LogLevel::STEP: return "step";
    }
    return "info";
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
    for (LogLevel level : ALL_LOG_LEVELS)
        if (log_level_name(level) == name) return level;
    return std::nullopt;
}

std::string_view log_level_prefix(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "[DEBUG]";
        case LogLevel::INFO: return "[INFO]";
        case LogLevel::WARNING: return "[WARN]";
        case LogLevel::ERROR: return "[ERROR]";
        case LogLevel::SUCCESS: return "[SUCCESS]";
        case LogLevel::STEP: return "[STEP]";
    }
    return "[INFO]";
}

void set_log_callback(LogCallback callback) {
    if (!callback) {
        _log_callback = nullptr;
        return;
    }
    _log_callback = [plain = std::move(callback)](const std::string& message, LogLevel level, LogMark) {
        plain(message, level);
    };
}

void set_marked_log_callback(MarkedLogCallback callback) { _log_callback = std::move(callback); }

void set_log_console_fd(int fd) {
    std::lock_guard<std::mutex> lock(console_mutex);
    console_fd = fd;
}

int log_console_fd() {
    std::lock_guard<std::mutex> lock(console_mutex);
    return console_fd;
}

std::string format_console_line(const std::string& message, LogLevel level) {
    // Messages carry text of the target (file names, os-release values,
    // command output): on the console its control characters are shown
    // escaped, so they cannot drive the terminal. Line feeds stay.
    std::string line;
    line.reserve(message.size() + 12);
    line.append(log_level_prefix(level));
    line.push_back(' ');
    line.append(escape_control_characters(message));
    line.push_back('\n');
    return line;
}

void log_at(const std::string& message, LogLevel level) { log_at(message, level, LogMark::Plain); }

void log_at(const std::string& message, LogLevel level, LogMark mark) {
    const std::string line = format_console_line(message, level);
    {
        std::lock_guard<std::mutex> lock(console_mutex);
        write_whole(console_fd, line);
    }
    if (_log_callback) {
        try {
            _log_callback(message, level, mark);
        } catch (...) {
            // A failing callback must never reach the backend's caller.
        }
    }
}

void log_debug(const std::string& msg) { log_at(msg, LogLevel::DEBUG); }
void log_info(const std::string& msg) { log_at(msg, LogLevel::INFO); }
void log_warning(const std::string& msg) { log_at(msg, LogLevel::WARNING); }
void log_error(const std::string& msg) { log_at(msg, LogLevel::ERROR); }
void log_success(const std::string& msg) { log_at(msg, LogLevel::SUCCESS); }

void log_step(const std::string& step_name, const std::string& detail) {
    const std::string separator(60, '=');
    log_at(separator, LogLevel::STEP);
    log_at(step_name, LogLevel::STEP);
    if (!detail.empty()) log_at("详情: " + detail, LogLevel::STEP);
    log_at(separator, LogLevel::STEP);
}

std::string format_text_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    out += "]";
    return out;
}

}  // namespace grub_repair
