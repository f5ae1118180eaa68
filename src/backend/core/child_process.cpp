#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

#include "core/capped_output.h"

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

void drain(int& fd, CappedOutput& sink) {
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


// Options posix_spawn cannot carry: the child is forked and prepares itself.
bool needs_fork(const ChildOptions& options) {
    return !options.keep_fds.empty() || options.credentials || options.parent_death_signal != 0 ||
           options.max_file_bytes != 0 || options.kill_after.count() > 0;
}

// The program's path: as given when it has a slash, else the first
// executable of that name on PATH. No value when there is none.
std::optional<std::string> find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// The forked child until exec: only async-signal-safe calls (this program
// may run threads). A failure is reported as its errno through `report`.
[[noreturn]] void become_child(const ChildOptions& options, pid_t parent, int report, int in_fd, int out_fd,
                               int err_fd, const char* path, char* const* argv, char* const* envp) {
    auto fail = [report](int error) {
        while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    };
    if (options.own_group) ::setpgid(0, 0);
    if (options.default_signals) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    if (options.input == ChildInput::Null) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) fail(errno);
        if (null_fd != STDIN_FILENO) ::close(null_fd);
    } else if (in_fd >= 0 && ::dup2(in_fd, STDIN_FILENO) < 0) {
        fail(errno);
    }
    if (options.output == ChildOutput::File) {
        const int file = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0 || ::dup2(file, STDOUT_FILENO) < 0 || ::dup2(file, STDERR_FILENO) < 0) fail(errno);
    } else if (out_fd >= 0 && (::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(err_fd, STDERR_FILENO) < 0)) {
        fail(errno);
    }
    for (int fd : options.keep_fds)
        if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
    if (options.cwd && !options.cwd->empty() && ::chdir(options.cwd->c_str()) != 0) fail(errno);
    if (options.max_file_bytes != 0) {
        const rlimit limit{options.max_file_bytes, options.max_file_bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(errno);
    }
    if (options.credentials) {
        const ChildCredentials& who = *options.credentials;
        // Raw calls: only this thread exists in the child.
        if (::syscall(SYS_setgroups, who.groups.size(), who.groups.data()) != 0) fail(errno);
        if (::syscall(SYS_setresgid, who.gid, who.gid, who.gid) != 0) fail(errno);
        if (::syscall(SYS_setresuid, who.uid, who.uid, who.uid) != 0) fail(errno);
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail(errno);
    }
    // Set after the user change, which clears it; a parent that died
    // before it was set is seen as a changed parent.
    if (options.parent_death_signal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal, 0, 0, 0) != 0) fail(errno);
        if (::getppid() != parent) ::_exit(127);
    }
    ::execve(path, argv, envp);
    fail(errno);
    ::_exit(127);
}

// The timer of `kill_after`: joins the child's group, waits for the child's
// end or the deadline, then kills the group (itself included).
[[noreturn]] void run_timer(pid_t group, int child_pidfd, std::chrono::seconds after) {
    ::setpgid(0, group);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(sig, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        if (null_fd >= 0 && null_fd != fd) ::dup2(null_fd, fd);
    int watched = -1;
    if (child_pidfd >= 0) watched = child_pidfd == 3 ? 3 : ::dup2(child_pidfd, 3);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + after.count() * 1000LL;
    for (;;) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = deadline_ms - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        if (left <= 0) break;
        pollfd fd{watched, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (ready > 0) break;  // the child has ended
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
}

// The argument and environment arrays exec and posix_spawn take, pointing
// into the strings they were made from (which must outlive them).
class ExecArrays {
public:
    ExecArrays(const std::vector<std::string>& argv, const ChildOptions& options) : own_env_(options.env.has_value()) {
        for (const std::string& word : argv) argv_.push_back(const_cast<char*>(word.c_str()));
        argv_.push_back(nullptr);
        if (own_env_) {
            for (const std::string& entry : *options.env) env_.push_back(const_cast<char*>(entry.c_str()));
            env_.push_back(nullptr);
        }
    }
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return own_env_ ? env_.data() : environ; }

private:
    bool own_env_;
    std::vector<char*> argv_;
    std::vector<char*> env_;
};

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
    return {status, 0};
}

ChildProcess::~ChildProcess() {
    if (running()) stop(std::chrono::milliseconds(0));
    reap_timer();
    close_fds();
}

void ChildProcess::reap_timer() {
    if (timer_ <= 0) return;
    ::kill(timer_, SIGKILL);
    while (::waitpid(timer_, nullptr, 0) < 0 && errno == EINTR) {
    }
    timer_ = -1;
}

void ChildProcess::close_fds() {
    Pipe::close_end(out_fd_);
    Pipe::close_end(err_fd_);
    Pipe::close_end(in_fd_);
}

int ChildProcess::start(const std::string& program, const std::vector<std::string>& argv,
                        const ChildOptions& options) {
    if (needs_fork(options)) return start_forked(program, argv, options);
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

    const ExecArrays arrays(argv, options);

    pid_t pid = -1;
    const bool search = program.find('/') == std::string::npos;
    const int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, arrays.argv(), arrays.envp())
                          : ::posix_spawn(&pid, program.c_str(), &actions, &attr, arrays.argv(), arrays.envp());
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

int ChildProcess::start_forked(const std::string& program, const std::vector<std::string>& argv,
                               const ChildOptions& options) {
    const std::optional<std::string> path = find_program(program);
    if (!path) return ENOENT;
    if (options.kill_after.count() > 0 && !options.own_group) return EINVAL;
    Pipe out_pipe, err_pipe, in_pipe, report;
    if (options.output == ChildOutput::Pipe && (!out_pipe.open() || !err_pipe.open())) return errno;
    if (options.input == ChildInput::Pipe && !in_pipe.open()) return errno;
    if (!report.open()) return errno;
    // Everything the child needs is made before the fork.
    const ExecArrays arrays(argv, options);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0)
        become_child(options, parent, report.write_end, in_pipe.read_end, out_pipe.write_end, err_pipe.write_end,
                     path->c_str(), arrays.argv(), arrays.envp());
    if (options.own_group) ::setpgid(pid, pid);  // also here: no race with a signal to the group
    report.close_end(report.write_end);
    int child_error = 0;
    ssize_t n;
    while ((n = ::read(report.read_end, &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return child_error != 0 ? child_error : ECHILD;
    }
    pid_ = pid;
    group_ = options.own_group ? pid : -1;
    out_fd_ = out_pipe.take_read();
    err_fd_ = err_pipe.take_read();
    in_fd_ = in_pipe.take_write();
    if (options.kill_after.count() > 0) {
        const int pidfd = pidfd_open(pid);
        const pid_t timer = ::fork();
        if (timer == 0) run_timer(pid, pidfd, options.kill_after);
        if (pidfd >= 0) ::close(pidfd);
        if (timer < 0) {
            const int error = errno;
            stop(std::chrono::milliseconds(0));
            return error;
        }
        timer_ = timer;
    }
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
    CappedOutput out, err;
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
        if (out_slot >= 0 && fds[out_slot].revents) drain(out_fd_, out);
        if (err_slot >= 0 && fds[err_slot].revents) drain(err_fd_, err);
        if (in_slot >= 0 && fds[in_slot].revents) input.write_some();
    }
    input.close();
    if (run.timed_out) {
        signal_group(SIGKILL);
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        wait();
    } else {
        run.out = out.text();
        run.err = err.text();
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
    reap_timer();
    return ExitStatus::from_wait_status(*status);
}

std::optional<ExitStatus> ChildProcess::wait() {
    if (pid_ <= 0) return std::nullopt;
    auto status = wait_status(pid_, 0);
    pid_ = -1;  // reaped, or never to be reaped by this process
    reap_timer();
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
