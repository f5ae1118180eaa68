// The kept log of one repair: every line of the run, at every level, in
// /var/log/grub-repair/<UTC time stamp>.log on the live system, whether the
// window or the command line ran it.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"

namespace grub_repair {

inline constexpr const char* RUN_LOG_DIRECTORY = "/var/log/grub-repair";
// Tests point the kept logs at a directory of their own with this variable.
inline constexpr const char* RUN_LOG_DIRECTORY_VARIABLE = "GRUB_REPAIR_LOG_DIR";

// RUN_LOG_DIRECTORY, or the directory the variable names.
std::string run_log_directory();
// "20261215T114501Z.log" for that moment in UTC.
std::string run_log_file_name(std::time_t when);

class RunLogFile {
public:
    // Creates a new file in `directory` (made when missing) named after the
    // UTC time now; a second run in the same second gets "-2", "-3"... An
    // existing file or link is never opened. On failure is_open() is false
    // and error() says why.
    static std::unique_ptr<RunLogFile> create(const std::string& directory = run_log_directory());
    ~RunLogFile();
    RunLogFile(const RunLogFile&) = delete;
    RunLogFile& operator=(const RunLogFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

    // Any thread: "[HH:MM:SS] [INFO] message" (local time, the console's
    // level prefix, control characters escaped) and a line end.
    void write_line(const std::string& message, LogLevel level);
    // Any thread: `text` as it is, escaped the same way, with a line end.
    void write_text(const std::string& text);

private:
    RunLogFile() = default;
    void write_all(const std::string& text);

    int fd_ = -1;
    std::string path_;
    std::string error_;
    std::mutex mutex_;
};

}  // namespace grub_repair
