#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

extern char** environ;

namespace grub_repair {
namespace {

constexpr auto GROUP_POLL = std::chrono::milliseconds(20);

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() {
        close_end(read_end);
        close_end(write_end);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        return true;
    }
    static void close_end(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int take_read() { return std::exchange(read_end, -1); }
    int take_write() { return std::exchange(write_end, -1); }
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Writes without a SIGPIPE for this process when the child has closed its
// end: the signal is blocked for the write and a SIGPIPE it raised is taken
// off again.
ssize_t write_quietly(int fd, const char* data, size_t size) {
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written = ::write(fd, data, size);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return written;
}

// The text on its way to the child's standard input.
struct InputFeed {
    int fd = -1;
    const std::string* text = nullptr;
    size_t sent = 0;

    void close() { Pipe::close_end(fd); }
    // Writes what the pipe takes now; closes it when all is written or the
    // child no longer reads.
    void write_some() {
        while (fd >= 0) {
            if (sent >= text->size()) return close();
            ssize_t n = write_quietly(fd, text->data() + sent, text->size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            return close();  // EPIPE or another error: the child has stopped reading
        }
    }
};

void drain(int& fd, std::string& sink) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            sink.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        Pipe::close_end(fd);  // end of file or a read error: this pipe is done
        return;
    }
}

// Waits for the child, retrying after a handled signal. Its wait status,
// or no value when it cannot be waited for.
std::optional<int> wait_status(pid_t pid, int flags) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, flags);
        if (r == pid) return status;
        if (r == 0) return std::nullopt;  // WNOHANG: still running
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
    return {status, 0};
}

ChildProcess::~ChildProcess() {
    if (running()) stop(std::chrono::milliseconds(0));
    close_fds();
}

void ChildProcess::close_fds() {
    Pipe::close_end(out_fd_);
    Pipe::close_end(err_fd_);
    Pipe::close_end(in_fd_);
}

int ChildProcess::start(const std::string& program, const std::vector<std::string>& argv,
                        const ChildOptions& options) {
    Pipe out_pipe, err_pipe, in_pipe;
    if (options.output == ChildOutput::Pipe && (!out_pipe.open() || !err_pipe.open())) return errno;
    if (options.input == ChildInput::Pipe && !in_pipe.open()) return errno;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // In a process group of its own a child that read the terminal would stop
    // on SIGTTIN: its input is /dev/null or a pipe unless it shares ours.
    if (options.input == ChildInput::Pipe) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe.read_end, STDIN_FILENO);
    } else if (options.input == ChildInput::Null) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.output == ChildOutput::Pipe) {
        posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end, STDERR_FILENO);
    } else if (options.output == ChildOutput::File) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (options.cwd && !options.cwd->empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    short flags = 0;
    if (options.own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (options.default_signals) {
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv_ptrs;
    for (const std::string& word : argv) argv_ptrs.push_back(const_cast<char*>(word.c_str()));
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    if (options.env) {
        for (const std::string& entry : *options.env) env_ptrs.push_back(const_cast<char*>(entry.c_str()));
        env_ptrs.push_back(nullptr);
    }
    char* const* envp = options.env ? env_ptrs.data() : environ;

    pid_t pid = -1;
    const bool search = program.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv_ptrs.data(), envp)
                          : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv_ptrs.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return rc;
    pid_ = pid;
    group_ = options.own_group ? pid : -1;
    out_fd_ = out_pipe.take_read();
    err_fd_ = err_pipe.take_read();
    in_fd_ = in_pipe.take_write();
    return 0;
}

ChildRun ChildProcess::communicate(const std::string& input_text, int timeout_seconds) {
    ChildRun run;
    InputFeed input;
    input.fd = std::exchange(in_fd_, -1);
    input.text = &input_text;
    if (input.fd >= 0) {
        ::fcntl(input.fd, F_SETFL, O_NONBLOCK);
        input.write_some();
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds);
    const int pidfd = pidfd_open(pid_);
    if (out_fd_ >= 0) ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    if (err_fd_ >= 0) ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
    bool exited = false;
    // Reads both pipes until the child ends (and the pipes reach their end,
    // or stay quiet for a moment once the child is gone: a grandchild may
    // hold them open), or until the deadline passes.
    while (true) {
        if (!exited) {
            if (auto status = try_wait()) {
                exited = true;
                run.status = *status;
                input.close();  // nobody reads it any more
            }
        }
        if (exited && out_fd_ < 0 && err_fd_ < 0) break;
        auto now = clock::now();
        if (now >= deadline) {
            run.timed_out = !exited;
            break;
        }
        int wait_ms;
        if (exited) {
            wait_ms = 50;  // grace for output still in flight
        } else {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            wait_ms = static_cast<int>(std::min<long long>(left + 1, pidfd >= 0 ? 60000 : 50));
        }
        pollfd fds[4];
        int n = 0;
        int out_slot = -1, err_slot = -1, in_slot = -1;
        if (out_fd_ >= 0) { out_slot = n; fds[n++] = {out_fd_, POLLIN, 0}; }
        if (err_fd_ >= 0) { err_slot = n; fds[n++] = {err_fd_, POLLIN, 0}; }
        if (!exited && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
        if (input.fd >= 0) { in_slot = n; fds[n++] = {input.fd, POLLOUT, 0}; }
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && exited) break;  // the child is gone and the pipes are quiet
        if (out_slot >= 0 && fds[out_slot].revents) drain(out_fd_, run.out);
        if (err_slot >= 0 && fds[err_slot].revents) drain(err_fd_, run.err);
        if (in_slot >= 0 && fds[in_slot].revents) input.write_some();
    }
    input.close();
    if (run.timed_out) {
        signal_group(SIGKILL);
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        wait();
        run.out.clear();
        run.err.clear();
    }
    close_fds();
    if (pidfd >= 0) ::close(pidfd);
    return run;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    if (pid_ <= 0) return std::nullopt;
    auto status = wait_status(pid_, WNOHANG);
    if (!status) return std::nullopt;
    pid_ = -1;
    return ExitStatus::from_wait_status(*status);
}

std::optional<ExitStatus> ChildProcess::wait() {
    if (pid_ <= 0) return std::nullopt;
    auto status = wait_status(pid_, 0);
    pid_ = -1;  // reaped, or never to be reaped by this process
    if (!status) return std::nullopt;
    return ExitStatus::from_wait_status(*status);
}

void ChildProcess::signal_group(int sig) const {
    if (group_ > 0) ::kill(-group_, sig);
    else if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::group_alive() const { return group_ > 0 && ::kill(-group_, 0) == 0; }

void ChildProcess::end_group(std::chrono::milliseconds grace) const {
    if (!group_alive()) return;
    ::kill(-group_, SIGTERM);
    for (auto waited = std::chrono::milliseconds(0); waited < grace && group_alive(); waited += GROUP_POLL)
        std::this_thread::sleep_for(GROUP_POLL);
    ::kill(-group_, SIGKILL);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return;
    signal_group(SIGTERM);
    for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += GROUP_POLL) {
        if (try_wait()) break;
        std::this_thread::sleep_for(GROUP_POLL);
    }
    signal_group(SIGKILL);
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

}  // namespace grub_repair
