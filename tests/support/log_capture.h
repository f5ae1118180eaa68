// Collects the log channel's messages for assertions.
#pragma once

#include <string>
#include <vector>

#include "core/log.h"

namespace grub_repair::testing {

struct LoggedLine {
    std::string message;
    LogLevel level;
};

// Installs a callback that records every message while it lives, and
// removes it again at the end of its scope.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const std::vector<LoggedLine>& lines() const { return lines_; }
    std::vector<std::string> messages() const;
    // Messages at one level.
    std::vector<std::string> messages(LogLevel level) const;
    bool contains(const std::string& message) const;
    bool contains(const std::string& message, LogLevel level) const;
    // Every line as "[PREFIX] message", joined by line feeds: handy in
    // failure output (ASSERT_TRUE(...) << capture.dump()).
    std::string dump() const;
    void clear() { lines_.clear(); }

private:
    std::vector<LoggedLine> lines_;
};

}  // namespace grub_repair::testing
