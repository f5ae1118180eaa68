/*
 * Creates one new log file for a run and appends escaped lines to it. create() settles either an
 * open descriptor or an error text before handing the object out, and a file that failed to open
 * silently swallows later writes. write_line and write_text each build their complete line first
 * and pass it to write_all, whose mutex keeps lines from different threads from mixing.
 */
#include "run/run_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/text_util.h"

namespace grub_repair {

namespace {

// Names tried within one second: the plain one, then "-2" up to "-100"; after that create()
// reports an error.
constexpr int MAX_SAME_SECOND = 100;

// The reentrant time functions matter because write_line formats its time before write_all takes
// the lock. A result that does not fit the 64 bytes makes strftime return 0, which gives an empty
// string.
std::string time_text(std::time_t when, const char* format, bool utc) {
    std::tm parts{};
    if (utc) {
        ::gmtime_r(&when, &parts);
    } else {
        ::localtime_r(&when, &parts);
    }
    char buffer[64];
    size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
    return std::string(buffer, n);
}

// "20261215T114501Z.log" with number 2 becomes "20261215T114501Z-2.log". The name must end in a
// four-character suffix, which is cut off unchecked.
std::string numbered(const std::string& name, int number) {
    if (number == 1) return name;
    const std::string stem = name.substr(0, name.size() - 4);  // without ".log"
    return stem + "-" + std::to_string(number) + ".log";
}

}  // namespace

std::string run_log_directory() {
    const char* configured = std::getenv(RUN_LOG_DIRECTORY_VARIABLE);
    // A variable that is set but empty counts as unset.
    return configured && *configured ? std::string(configured) : std::string(RUN_LOG_DIRECTORY);
}

std::string run_log_file_name(std::time_t when) { return time_text(when, "%Y%m%dT%H%M%SZ", true) + ".log"; }

std::unique_ptr<RunLogFile> RunLogFile::create(const std::string& directory) {
    std::unique_ptr<RunLogFile> file(new RunLogFile);
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        file->error_ = "无法创建日志目录 " + directory + ": " + ec.message();
        return file;
    }
    ::chmod(directory.c_str(), 0750);  // a directory the tool made; a failure changes nothing that matters
    const std::string name = run_log_file_name(std::time(nullptr));
    for (int number = 1; number <= MAX_SAME_SECOND; ++number) {
        const std::string path = directory + "/" + numbered(name, number);
        // O_EXCL makes the existence check and the creation one step, so two runs started together
        // cannot end up sharing a file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0640);
        if (fd >= 0) {
            file->fd_ = fd;
            file->path_ = path;
            return file;
        }
        // Only a taken name is worth another number; a full or read-only file system would fail
        // the same way each time.
        if (errno != EEXIST) {
            file->error_ = "无法创建日志文件 " + path + ": " + std::strerror(errno);
            return file;
        }
    }
    file->error_ = "无法创建日志文件: " + directory + " 中同名文件过多";
    return file;
}

RunLogFile::~RunLogFile() {
    if (fd_ >= 0) {
        ::fsync(fd_);
        ::close(fd_);
    }
}

void RunLogFile::write_all(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a full disk loses the rest of the line, not the repair
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void RunLogFile::write_line(const std::string& message, LogLevel level) {
    std::string line = "[" + time_text(std::time(nullptr), "%H:%M:%S", false) + "] ";
    line += log_level_prefix(level);
    line += ' ';
    line += escape_control_characters(message);
    // Added after the escaping, so it reaches the file as a real line end.
    line += '\n';
    write_all(line);
}

void RunLogFile::write_text(const std::string& text) { write_all(escape_control_characters(text) + "\n"); }

}  // namespace grub_repair
