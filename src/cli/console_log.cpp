/*
 * Writes log lines to a descriptor under a verbosity threshold, keeps a progress line below them
 * and copies lines to a kept log file. Messages from the log channel enter through marked_line,
 * which passes them to line or holds them back and counts failed probes. One mutex guards the
 * progress text, file pointer and counter. The helpers ending in _locked need it held by their
 * caller, and it is not recursive.
 */
#include "console_log.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "core/text_util.h"
#include "run/run_log_file.h"

namespace grub_repair::cli {

namespace {

// Returns to the first column, then erases to the end of the line.
const char* const CLEAR_LINE = "\r\x1b[K";
const char* const RESET = "\x1b[0m";

const char* colour_of(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "\x1b[2m";       // dim
        case LogLevel::INFO: return "";
        case LogLevel::WARNING: return "\x1b[33m";    // yellow
        case LogLevel::ERROR: return "\x1b[1;31m";    // bold red
        case LogLevel::SUCCESS: return "\x1b[32m";    // green
        case LogLevel::STEP: return "\x1b[1;34m";     // bold blue
    }
    return "";
}

std::string progress_text(RepairStage stage) {
    const int number = repair_stage_number(stage);
    std::string bar;
    // With a count of 6, stage 3 draws "■■■□□□" followed by "3/6".
    for (int i = 1; i <= REPAIR_STAGE_COUNT; ++i) bar += i <= number ? "■" : "□";
    return "修复进度 " + bar + " " + std::to_string(number) + "/" + std::to_string(REPAIR_STAGE_COUNT) + " " +
           std::string(repair_stage_name(stage));
}

}  // namespace

ConsoleLog::ConsoleLog(int fd, Verbosity verbosity, bool terminal, bool colour)
    : fd_(fd), verbosity_(verbosity), terminal_(terminal), colour_(colour) {}

ConsoleLog ConsoleLog::for_stderr(Verbosity verbosity) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set.
    const bool colour = terminal && !(no_colour && *no_colour);
    return ConsoleLog(STDERR_FILENO, verbosity, terminal, colour);
}

bool ConsoleLog::shows(LogLevel level) const {
    switch (verbosity_) {
        case Verbosity::Quiet: return level == LogLevel::WARNING || level == LogLevel::ERROR;
        case Verbosity::Normal: return level != LogLevel::DEBUG;
        case Verbosity::Verbose: return true;
    }
    return true;
}

std::string ConsoleLog::render(const std::string& message, LogLevel level, bool colour) {
    std::string prefix(log_level_prefix(level));
    const char* start = colour_of(level);
    // Only the prefix is coloured. INFO has an empty colour and gets no codes, not even the reset.
    if (colour && *start) prefix = start + prefix + RESET;
    // Escapes the message alone; escaping the joined text would also break the colour codes in the
    // prefix.
    return prefix + " " + escape_control_characters(message) + "\n";
}

void ConsoleLog::write_locked(const std::string& text) {
    // The progress line stays the last line of the terminal: cleared before
    // the text, drawn again after it.
    if (progress_.empty()) {
        write_console_line(fd_, text);
    } else {
        // The text has to end with a line end, as each caller makes sure, or the progress would be
        // drawn on the same line. Everything goes out in one call.
        write_console_line(fd_, CLEAR_LINE + text + progress_);
    }
}

void ConsoleLog::line(const std::string& message, LogLevel level) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Written before the threshold is looked at, so the file also gets lines the console hides.
    if (file_) file_->write_line(message, level);
    // A warning, a question or an error stays the last thing said: the
    // count of quiet probes comes before it.
    if (level == LogLevel::WARNING || level == LogLevel::ERROR) tell_hidden_probes_locked();
    if (shows(level)) write_locked(render(message, level, colour_));
}

void ConsoleLog::marked_line(const std::string& message, LogLevel level, LogMark mark) {
    if (mark == LogMark::Plain || verbosity_ == Verbosity::Verbose) {
        // line takes the mutex itself, so this call has to come before the lock below; locking
        // first would deadlock.
        line(message, level);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) file_->write_line(message, level);
    if (mark == LogMark::ProbeFailed) ++hidden_probes_;
}

int ConsoleLog::hidden_probes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hidden_probes_;
}

void ConsoleLog::tell_hidden_probes() {
    std::lock_guard<std::mutex> lock(mutex_);
    tell_hidden_probes_locked();
}

void ConsoleLog::tell_hidden_probes_locked() {
    // Reset even when nothing is shown: with Quiet the count is dropped, not saved for later.
    const int count = std::exchange(hidden_probes_, 0);
    if (count == 0 || verbosity_ != Verbosity::Normal) return;
    write_locked(render("（另有 " + std::to_string(count) + " 项检查无结果，加 -v 查看）", LogLevel::INFO, colour_));
}

void ConsoleLog::always(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) file_->write_text(text);
    write_locked(escape_control_characters(text) + "\n");
}

void ConsoleLog::stage(RepairStage stage) {
    std::lock_guard<std::mutex> lock(mutex_);
    // progress_ stays empty in these cases, which also keeps write_locked from drawing a progress
    // line.
    if (!terminal_ || verbosity_ == Verbosity::Quiet) return;
    progress_ = progress_text(stage);
    write_console_line(fd_, CLEAR_LINE + progress_);
}

void ConsoleLog::end_progress() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (progress_.empty()) return;
    // Emptied so that later lines are written without redrawing it.
    progress_.clear();
    write_console_line(fd_, CLEAR_LINE);
}

void ConsoleLog::keep_in(RunLogFile* file) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer is borrowed: the file has to outlive its use here, or be detached with nullptr
    // first.
    file_ = file;
}

void route_log_to(ConsoleLog& console) {
    // Without this each message would reach the console twice, once from the channel and once from
    // the callback.
    set_log_console_fd(-1);
    // Holds `console` by reference, so it must live as long as the callback stays set.
    set_marked_log_callback([&console](const std::string& message, LogLevel level, LogMark mark) {
        console.marked_line(message, level, mark);
    });
}

}  // namespace grub_repair::cli
