/*
 * Records log messages through the log channel's single callback and answers queries by scanning
 * them in order of arrival.
 */
#include "log_capture.h"

namespace grub_repair::testing {

LogCapture::LogCapture() {
    // The callback holds `this`, so the destructor has to remove it before lines_ goes away.
    set_log_callback([this](const std::string& message, LogLevel level) { lines_.push_back({message, level}); });
}

LogCapture::~LogCapture() { set_log_callback(nullptr); }

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
}

std::vector<std::string> LogCapture::messages(LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (l.level == level) out.push_back(l.message);
    return out;
}

// The whole message must be equal; a part of it does not match.
bool LogCapture::contains(const std::string& message) const {
    for (const auto& l : lines_)
        if (l.message == message) return true;
    return false;
}

bool LogCapture::contains(const std::string& message, LogLevel level) const {
    for (const auto& l : lines_)
        if (l.message == message && l.level == level) return true;
    return false;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& l : lines_) {
        // The prefix is appended as it comes from the log module, and each line, the last
        // included, ends in a line feed.
        out.append(log_level_prefix(l.level));
        out += " " + l.message + "\n";
    }
    return out;
}

}  // namespace grub_repair::testing
