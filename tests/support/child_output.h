// What a started test program wrote on its two output pipes, and how it
// ended.
#pragma once

#include <sys/types.h>

#include <string>

namespace grub_repair::testing {

struct ChildOutput {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + the signal that ended it
};

// Reads `out_fd` and `err_fd` side by side to their end (so neither pipe
// can fill up and stall the program), closes them and reaps `pid`.
ChildOutput collect_child_output(pid_t pid, int out_fd, int err_fd);

}  // namespace grub_repair::testing
