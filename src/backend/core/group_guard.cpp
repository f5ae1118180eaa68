#include "core/group_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace grub_repair {
namespace {

constexpr int MAX_GROUPS = 512;
// The goodbye of a program that ends normally: its groups have been dealt with.
constexpr std::int32_t GOODBYE = 0;

std::mutex guard_mutex;
int guard_socket = -1;
pid_t guard_pid = -1;
// The process that started the watcher: a copy of this program made by
// fork() inherits the socket but needs a watcher of its own, and must not
// say goodbye to its parent's.
pid_t guard_owner = -1;

// Forgets a watcher inherited through fork().
void forget_inherited() {
    if (guard_socket < 0 || guard_owner == ::getpid()) return;
    ::close(guard_socket);
    guard_socket = -1;
    guard_pid = -1;
}

// The watcher: only async-signal-safe calls from here on (it is the child
// of a fork in a program that may run threads). Never returns.
[[noreturn]] void watch(int sock) {
    // Terminal signals are meant for the program, which ends its groups itself.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(sig, &ignore, nullptr);
    // Holds no descriptor of the program: not its outputs (a reader would
    // wait for their end) and no lock or file of the target.
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        if (null_fd >= 0 && null_fd != fd) ::dup2(null_fd, fd);
    if (sock != 3) {
        ::dup2(sock, 3);
        sock = 3;
    }
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    if (null_fd > 3) ::close(null_fd);

    pid_t groups[MAX_GROUPS];
    int count = 0;
    for (;;) {
        std::int32_t message = 0;
        const ssize_t n = ::read(sock, &message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        if (n == static_cast<ssize_t>(sizeof message) && message == GOODBYE) ::_exit(0);
        if (n != static_cast<ssize_t>(sizeof message)) break;  // the program is gone
        if (message > 0 && count < MAX_GROUPS) {
            groups[count++] = message;
        } else if (message < 0) {
            for (int i = 0; i < count; ++i)
                if (groups[i] == -message) {
                    groups[i] = groups[--count];
                    break;
                }
        }
    }
    for (int i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

void tell(std::int32_t message) {
    if (guard_socket < 0) return;
    ::send(guard_socket, &message, sizeof message, MSG_NOSIGNAL);
}

// At a normal end the watcher is told goodbye and reaped.
void say_goodbye() {
    std::lock_guard<std::mutex> lock(guard_mutex);
    forget_inherited();
    if (guard_socket < 0) return;
    tell(GOODBYE);
    ::close(guard_socket);
    guard_socket = -1;
    int status = 0;
    while (::waitpid(guard_pid, &status, 0) < 0 && errno == EINTR) {
    }
    guard_pid = -1;
}

}  // namespace

bool watch_command_groups() {
    std::lock_guard<std::mutex> lock(guard_mutex);
    forget_inherited();
    if (guard_socket >= 0) return true;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (pid == 0) watch(pair[1]);
    ::close(pair[1]);
    guard_socket = pair[0];
    guard_pid = pid;
    guard_owner = ::getpid();
    static const bool registered = [] { return std::atexit(say_goodbye) == 0; }();
    (void)registered;
    return true;
}

void command_group_started(pid_t group) {
    std::lock_guard<std::mutex> lock(guard_mutex);
    forget_inherited();
    if (group > 0) tell(static_cast<std::int32_t>(group));
}

void command_group_ended(pid_t group) {
    std::lock_guard<std::mutex> lock(guard_mutex);
    forget_inherited();
    if (group > 0) tell(-static_cast<std::int32_t>(group));
}

pid_t command_group_watcher() {
    std::lock_guard<std::mutex> lock(guard_mutex);
    forget_inherited();
    return guard_pid;
}

}  // namespace grub_repair
