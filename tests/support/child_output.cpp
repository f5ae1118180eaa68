/*
 * Drains a child's two pipes in one poll loop until both have ended, and only then waits for the
 * child and turns its wait status into one number.
 */
#include "child_output.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace grub_repair::testing {

ChildOutput collect_child_output(pid_t pid, int out_fd, int err_fd) {
    ChildOutput result;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int open_fds = 2; open_fds > 0;) {
        // A poll broken off by a signal is tried again.
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the ended pipe drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by SIGKILL (9) gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace grub_repair::testing
