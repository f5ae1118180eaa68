/*
 * Runs CLI_BINARY as a child process and gathers its output while a test watches it. The
 * constructor sets up the descriptors and forks; pump() is the one place that reads, appending to
 * the result's texts, and the waiting methods call it until their condition or deadline is met.
 * finish() reaps the child, drains what is left and closes the outputs. The pid and both
 * descriptors become -1 once they are done with, which later calls and the destructor rely on.
 */
#include "cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/child_process.h"

extern char** environ;

namespace grub_repair::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int QUIET_MS = 100;  // pipes silent this long after the end: done

// "NAME=value" replaces every entry of that name, while a bare "NAME" only removes it. Changes
// apply in order, so the last one for a name wins.
std::vector<std::string> changed_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(env, [&](const std::string& entry) { return entry.substr(0, entry.find('=')) == name; });
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// Takes the descriptor by reference and marks it closed, so a second call does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& args, const CliOptions& options) : start_(Clock::now()) {
    int out[2], err[2] = {-1, -1}, in[2] = {-1, -1};
    // With O_CLOEXEC the pipe ends vanish at exec; the copies dup2 puts on 0, 1 and 2 do not
    // inherit the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const bool err_pipe = !options.outputs_together;
    if (options.stderr_on_terminal) {
        // openpty takes no close-on-exec flag, so it is set afterwards on both ends.
        if (::openpty(&err[0], &err[1], nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (err_pipe && ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    if (options.input && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> words{CLI_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env = changed_environment(options.env);
    // These arrays point into the strings of words and env, which must not change before exec.
    // They are built before the fork, leaving the child only a few system calls.
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        const int in_fd = options.input ? in[0] : options.stdin_fd >= 0 ? options.stdin_fd : ::open("/dev/null", O_RDONLY);
        ::dup2(in_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(err_pipe ? err[1] : out[1], 2);
        ::execve(CLI_BINARY, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has to drop its writing ends, or the outputs would never report their end.
    if (err_pipe) ::close(err[1]);
    if (pid_ < 0) throw std::runtime_error("cannot start " CLI_BINARY);
    out_fd_ = out[0];
    err_fd_ = err_pipe ? err[0] : -1;
    if (options.input) {
        ::close(in[0]);
        // Small inputs only: the pipe takes them whole before the program reads.
        if (::write(in[1], options.input->data(), options.input->size()) != static_cast<ssize_t>(options.input->size()))
            throw std::runtime_error("write");
        ::close(in[1]);
    }
}

CliProcess::~CliProcess() {
    // After finish() the pid is -1, so a number the system may have given to another process is
    // not signalled.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_outputs();
}

void CliProcess::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

// Makes at most one read per open output. True means poll reported something, which includes an
// output's end; false means a time-out, a failed poll or nothing left open.
bool CliProcess::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return false;
    for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& text = fds[i].fd == out_fd_ ? result_.out : result_.err;
        char buf[4096];
        const ssize_t got = ::read(fd, buf, sizeof buf);
        // A Linux terminal's master side fails with EIO once the other side is closed, so errors
        // other than EINTR count as the end.
        if (got > 0) text.append(buf, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR) close_fd(fd);
    }
    return true;
}

bool CliProcess::wait_for(const std::string& text, const std::string& in, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    // `in` refers to one of the result's texts, which pump() extends during the loop. It is
    // searched before the deadline is checked, so text that has already arrived succeeds even with
    // both outputs closed.
    while (in.find(text) == std::string::npos) {
        if ((out_fd_ < 0 && err_fd_ < 0) || Clock::now() > until) return false;
        pump(200);
    }
    return true;
}

bool CliProcess::wait_for_log(const std::string& text, std::chrono::seconds limit) {
    return wait_for(text, result_.err, limit);
}

bool CliProcess::wait_for_output(const std::string& text, std::chrono::seconds limit) {
    return wait_for(text, result_.out, limit);
}

void CliProcess::read_for(std::chrono::milliseconds span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until && (out_fd_ >= 0 || err_fd_ >= 0)) pump(50);
}

void CliProcess::close_outputs() {
    close_fd(out_fd_);
    close_fd(err_fd_);
}

const CliResult& CliProcess::finish(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    bool ended = pid_ <= 0;
    int status = 0;
    while (!ended) {
        // WNOHANG keeps this from blocking, so the outputs are still read while the program runs
        // and a full pipe cannot stall it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended = true;
            result_.status = ExitStatus::from_wait_status(status).shell_code();
            break;
        }
        if (Clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // -1 marks a program that had to be killed at the limit.
            result_.status = -1;
            break;
        }
        // With both outputs closed pump() returns at once, so the short sleep keeps the loop from
        // spinning.
        if (!pump(50) && out_fd_ < 0 && err_fd_ < 0) ::usleep(20 * 1000);
    }
    pid_ = -1;
    // Taken before the final drain, so the wait for silence does not count as run time.
    result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    // Collects output still in the pipes. Stopping after a silent span, and not only at the end,
    // keeps a surviving grandchild that holds a pipe open from blocking this.
    while (pump(QUIET_MS)) {
    }
    close_outputs();
    return result_;
}

}  // namespace grub_repair::testing
