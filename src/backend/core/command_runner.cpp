#include "core/command_runner.h"

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/text_util.h"

extern char** environ;

namespace grub_repair {
namespace {

constexpr size_t LOGGED_OUTPUT_CHARS = 500;

// Process groups of the commands running now, for signal_running_commands.
std::mutex running_mutex;
std::set<pid_t> running_groups;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() { close_both(); }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read_end = fds[0];
        write_end = fds[1];
        return true;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    void close_both() {
        close_write();
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
};

std::string format_env(const EnvEntries& env) {
    std::string out = "{";
    for (size_t i = 0; i < env.size(); ++i) {
        if (i) out += ", ";
        out += "'" + env[i].first + "': '" + env[i].second + "'";
    }
    return out + "}";
}

// The child's environment: ours, with `extra` added or replacing entries.
std::vector<std::string> build_environment(const std::optional<EnvEntries>& extra) {
    std::map<std::string, size_t> index;
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        index[entry.substr(0, eq)] = entries.size();
        entries.push_back(std::move(entry));
    }
    if (extra) {
        for (const auto& [name, value] : *extra) {
            auto it = index.find(name);
            if (it != index.end()) {
                entries[it->second] = name + "=" + value;
            } else {
                index[name] = entries.size();
                entries.push_back(name + "=" + value);
            }
        }
    }
    return entries;
}

std::string lookup_env(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    }
    return {};
}

// Finds the program on the child's search path; empty when it is nowhere.
std::string find_program(const std::string& name, const std::vector<std::string>& env) {
    if (name.find('/') != std::string::npos) {
        return ::access(name.c_str(), F_OK) == 0 ? name : std::string();
    }
    if (name.empty()) return {};
    std::string path = lookup_env(env, "PATH");
    if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    std::string fallback;
    while (start <= path.size()) {
        size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            if (fallback.empty()) fallback = candidate;  // exists but cannot run
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return fallback;
}

int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Writes without a SIGPIPE for this process when the command has closed
// its end: the signal is blocked for the write and a SIGPIPE it raised is
// taken off again.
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

// The text on its way to the command's standard input.
struct InputFeed {
    int fd = -1;
    const std::string* text = nullptr;
    size_t sent = 0;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Writes what the pipe takes now; closes it when all is written or the
    // command no longer reads.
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
            return close();  // EPIPE or another error: the command has stopped reading
        }
    }
};

struct ChildRun {
    bool timed_out = false;
    int status = 0;
    std::string out;
    std::string err;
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
        ::close(fd);  // end of file or a read error: this pipe is done
        fd = -1;
        return;
    }
}

// Reads both pipes until the child ends (and the pipes reach their end, or
// stay quiet for a moment once the child is gone: a grandchild may hold
// them open), or until the deadline passes.
ChildRun wait_child(pid_t pid, int out_fd, int err_fd, InputFeed& input, int timeout_seconds) {
    ChildRun run;
    if (input.fd >= 0) {
        ::fcntl(input.fd, F_SETFL, O_NONBLOCK);
        input.write_some();
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds);
    int pidfd = pidfd_open(pid);
    ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd, F_SETFL, O_NONBLOCK);
    bool exited = false;
    while (true) {
        if (!exited) {
            int st = 0;
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                exited = true;
                run.status = st;
                input.close();  // nobody reads it any more
            }
        }
        if (exited && out_fd < 0 && err_fd < 0) break;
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
        int out_slot = -1, err_slot = -1, pid_slot = -1, in_slot = -1;
        if (out_fd >= 0) { out_slot = n; fds[n++] = {out_fd, POLLIN, 0}; }
        if (err_fd >= 0) { err_slot = n; fds[n++] = {err_fd, POLLIN, 0}; }
        if (!exited && pidfd >= 0) { pid_slot = n; fds[n++] = {pidfd, POLLIN, 0}; }
        if (input.fd >= 0) { in_slot = n; fds[n++] = {input.fd, POLLOUT, 0}; }
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && exited) break;  // the child is gone and the pipes are quiet
        if (out_slot >= 0 && fds[out_slot].revents) drain(out_fd, run.out);
        if (err_slot >= 0 && fds[err_slot].revents) drain(err_fd, run.err);
        if (in_slot >= 0 && fds[in_slot].revents) input.write_some();
        (void)pid_slot;
    }
    input.close();
    if (run.timed_out) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        run.out.clear();
        run.err.clear();
    }
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    if (pidfd >= 0) ::close(pidfd);
    return run;
}

// Ends what the command left behind in its process group once the command
// itself has been reaped: a daemon started by a package's maintainer script
// would keep the target busy and make every unmount fail. Only a process
// that left the group (a new session) keeps running. Polite first, then
// for sure.
void end_left_over_group(pid_t group) {
    if (::kill(-group, 0) != 0) return;  // nothing is left
    log_debug(fmt::format("结束命令遗留的进程组: {}", group));
    ::kill(-group, SIGTERM);
    for (int i = 0; i < 50 && ::kill(-group, 0) == 0; ++i) ::usleep(20 * 1000);
    ::kill(-group, SIGKILL);
}

// Masks a secret input in texts that are logged or returned.
class SecretMask {
public:
    explicit SecretMask(const RunOptions& options) {
        if (!options.secret_input || !options.input || options.input->empty()) return;
        secrets_.push_back(*options.input);
        std::string bare = *options.input;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        if (!bare.empty() && bare != *options.input) secrets_.push_back(bare);
    }
    std::string operator()(std::string text) const {
        for (const std::string& secret : secrets_) {
            const size_t mask_size = std::strlen(SECRET_MASK);
            for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask_size)) {
                text.replace(at, secret.size(), SECRET_MASK);
            }
        }
        return text;
    }

private:
    std::vector<std::string> secrets_;  // longest first
};

CommandResult fail(const std::string& log_line, const std::string& stderr_text) {
    log_error(log_line);
    return {false, "", stderr_text, std::nullopt};
}

}  // namespace

std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

void signal_running_commands(int sig) {
    std::lock_guard<std::mutex> lock(running_mutex);
    for (pid_t group : running_groups) ::kill(-group, sig);
}

namespace {

#ifdef GRUB_REPAIR_TEST_KNOBS
// Test builds only (never the installed program): the environment entry
// GRUB_REPAIR_TEST_TIMEOUT_CAP=<seconds> shortens every longer time-out, so
// that a test can let a long command hang into its time-out quickly.
int effective_timeout(int timeout) {
    const char* cap_text = std::getenv("GRUB_REPAIR_TEST_TIMEOUT_CAP");
    if (!cap_text) return timeout;
    char* end = nullptr;
    const long cap = std::strtol(cap_text, &end, 10);
    if (end == cap_text || *end != '\0' || cap <= 0) return timeout;
    return cap < timeout ? static_cast<int>(cap) : timeout;
}
#else
int effective_timeout(int timeout) { return timeout; }
#endif

}  // namespace

CommandResult run_command(const std::vector<std::string>& command, const std::string& description,
                          int requested_timeout, const RunOptions& options) {
    const int timeout = effective_timeout(requested_timeout);
    const SecretMask mask(options);
    const std::string cmd_str = mask(join(command, " "));
    log_info("执行命令: " + cmd_str);
    const std::string cwd_text = options.cwd && !options.cwd->empty() ? *options.cwd : "当前目录";
    log_debug(mask(fmt::format("工作目录: {}, 超时: {}秒", cwd_text, timeout)));
    const bool extra_env = options.env && !options.env->empty();
    if (extra_env) log_debug(mask("环境变量: " + format_env(*options.env)));
    auto fail = [&mask](const std::string& log_line, const std::string& stderr_text) {
        return grub_repair::fail(mask(log_line), mask(stderr_text));
    };

    const std::string first = command.empty() ? std::string() : command[0];
    std::vector<std::string> argv_words;
    if (options.shell) {
        std::vector<std::string> quoted;
        for (const auto& w : command) quoted.push_back(shell_quote(w));
        argv_words = {"/bin/sh", "-c", join(quoted, " ")};
    } else {
        argv_words = command;
    }
    if (argv_words.empty()) return fail("✗ 命令未找到: ", "命令未找到: ");

    std::vector<std::string> env_entries = build_environment(options.env);
    std::string program = find_program(argv_words[0], env_entries);
    if (program.empty()) return fail("✗ 命令未找到: " + first, "命令未找到: " + first);

    std::vector<char*> argv;
    for (auto& w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe out_pipe, err_pipe, in_pipe;
    if (!out_pipe.open() || !err_pipe.open() || (options.input && !in_pipe.open())) {
        std::string e = std::strerror(errno);
        return fail("✗ 发生未知错误: " + e, e);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Never the terminal: in a process group of its own a command that read
    // it would stop on SIGTTIN until its time-out.
    if (options.input) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe.read_end, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end, STDERR_FILENO);
    if (options.cwd && !options.cwd->empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    // Own process group, so a time-out or a signal reaches everything it starts;
    // default signal dispositions and mask, whatever the caller has blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc;
    {
        std::lock_guard<std::mutex> lock(running_mutex);
        rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
        if (rc == 0) running_groups.insert(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (rc == ENOENT && !(options.cwd && ::access(options.cwd->c_str(), F_OK) != 0))
            return fail("✗ 命令未找到: " + first, "命令未找到: " + first);
        std::string e = fmt::format("{}: {}", std::strerror(rc), program);
        return fail("✗ 发生未知错误: " + e, e);
    }
    out_pipe.close_write();
    err_pipe.close_write();
    InputFeed input;
    if (options.input) {
        ::close(in_pipe.read_end);  // the command's end
        in_pipe.read_end = -1;
        input.fd = in_pipe.write_end;
        input.text = &*options.input;
        in_pipe.write_end = -1;
    }
    int out_fd = out_pipe.read_end, err_fd = err_pipe.read_end;
    out_pipe.read_end = err_pipe.read_end = -1;
    ChildRun run = wait_child(pid, out_fd, err_fd, input, timeout);
    if (!run.timed_out) end_left_over_group(pid);
    {
        std::lock_guard<std::mutex> lock(running_mutex);
        running_groups.erase(pid);
    }

    if (run.timed_out) {
        return fail(fmt::format("✗ 命令超时（超过 {} 秒）: {}", timeout, description), "命令执行超时");
    }
    if (!is_valid_utf8(run.out) || !is_valid_utf8(run.err)) {
        std::string e = fmt::format("命令输出不是有效的 UTF-8 文本: {}", first);
        return fail("✗ 发生未知错误: " + e, e);
    }
    std::string out = mask(fold_line_ends(run.out));
    std::string err = mask(fold_line_ends(run.err));
    bool ok = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
    if (!ok) {
        log_error(mask("✗ 命令失败: " + description));
        log_error("返回码: " + std::to_string(status_code(run.status)));
        log_error("stdout: " + out);
        log_error("stderr: " + err);
        return {false, out, err, status_code(run.status)};
    }
    if (!out.empty()) log_debug("stdout: " + utf8_prefix(out, LOGGED_OUTPUT_CHARS));
    if (!err.empty()) log_debug("stderr: " + utf8_prefix(err, LOGGED_OUTPUT_CHARS));
    log_success(mask("✓ 命令成功: " + description));
    return {true, out, err, 0};
}

}  // namespace grub_repair
