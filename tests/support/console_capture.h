// Sends the log channel's console lines into a pipe for the duration of a
// scope, so a test can read exactly what a terminal would have shown.
#pragma once

#include <string>
#include <thread>

namespace grub_repair::testing {

class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;
    // Everything written so far; stops the capture (the channel goes back to stdout).
    std::string finish();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::string text_;
    std::thread reader_;
    bool finished_ = false;
};

}  // namespace grub_repair::testing
