/*
 * Redirects the log's console descriptor into a pipe that a thread drains into a string until
 * finish() is called.
 */
#include "console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "core/log.h"

namespace grub_repair::testing {

ConsoleCapture::ConsoleCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // A reader thread keeps the pipe drained, so large logs never block the writer.
    reader_ = std::thread([this] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
    set_log_console_fd(write_fd_);
}

std::string ConsoleCapture::finish() {
    if (!finished_) {
        finished_ = true;
        // Logging leaves the pipe before its write end closes. That close gives the reader its end
        // of file, and only after the join may text_ be read here.
        set_log_console_fd(STDOUT_FILENO);
        ::close(write_fd_);
        reader_.join();
        ::close(read_fd_);
    }
    return text_;
}

ConsoleCapture::~ConsoleCapture() { finish(); }

}  // namespace grub_repair::testing
