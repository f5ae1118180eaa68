#include "core/command_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>

#include "core/child_process.h"
#include "core/group_guard.h"
#include "core/log.h"
#include "core/text_util.h"

extern char** environ;

namespace grub_repair {
namespace {

constexpr size_t LOGGED_OUTPUT_CHARS = 500;
constexpr auto LEFT_OVER_GRACE = std::chrono::seconds(1);

// Process groups of the commands running now, for signal_running_commands.
std::mutex running_mutex;
std::set<pid_t> running_groups;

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

CommandResult fail(const std::string& log_line, const std::string& stderr_text, LogMark mark = LogMark::Plain) {
    log_at(log_line, LogLevel::ERROR, mark);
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
    log_info("执行命令: " + join(command, " "));
    const std::string cwd_text = options.cwd && !options.cwd->empty() ? *options.cwd : "当前目录";
    log_debug(fmt::format("工作目录: {}, 超时: {}秒", cwd_text, timeout));
    const bool extra_env = options.env && !options.env->empty();
    if (extra_env) log_debug("环境变量: " + format_env(*options.env));

    // A probe that is missing or says "no" is marked as such; a time-out or
    // an unreadable answer is a fault whoever asked.
    const LogMark no_result = options.probe ? LogMark::ProbeFailed : LogMark::Plain;
    const LogMark detail = options.probe ? LogMark::ProbeDetail : LogMark::Plain;
    const std::string first = command.empty() ? std::string() : command[0];
    const std::vector<std::string>& argv_words = command;
    if (argv_words.empty()) return fail("✗ 命令未找到: ", "命令未找到: ");

    std::vector<std::string> env_entries = build_environment(options.env);
    std::string program = find_program(argv_words[0], env_entries);
    if (program.empty()) return fail("✗ 命令未找到: " + first, "命令未找到: " + first, no_result);

    ChildOptions child_options;
    child_options.input = options.input ? ChildInput::Pipe : ChildInput::Null;
    child_options.cwd = options.cwd;
    child_options.env = std::move(env_entries);
    ChildProcess child;
    int rc;
    // Watched before it starts: a group must not outlive this program.
    watch_command_groups();
    {
        std::lock_guard<std::mutex> lock(running_mutex);
        rc = child.start(program, argv_words, child_options);
        if (rc == 0) {
            running_groups.insert(child.pid());
            command_group_started(child.pid());
        }
    }
    if (rc != 0) {
        if (rc == ENOENT && !(options.cwd && ::access(options.cwd->c_str(), F_OK) != 0))
            return fail("✗ 命令未找到: " + first, "命令未找到: " + first, no_result);
        std::string e = fmt::format("{}: {}", std::strerror(rc), program);
        return fail("✗ 发生未知错误: " + e, e);
    }
    const pid_t group = child.pid();
    // The input by reference: no copy of a secret is made here.
    static const std::string no_input;
    ChildRun run = child.communicate(options.input ? *options.input : no_input, timeout);
    // Ends what the command left behind in its process group once the
    // command itself has been reaped: a daemon started by a package's
    // maintainer script would keep the target busy and make every unmount
    // fail. Only a process that left the group (a new session) keeps
    // running. Polite first, then for sure.
    if (!run.timed_out && child.group_alive()) {
        log_debug(fmt::format("结束命令遗留的进程组: {}", group));
        child.end_group(LEFT_OVER_GRACE);
    }
    {
        std::lock_guard<std::mutex> lock(running_mutex);
        running_groups.erase(group);
        command_group_ended(group);
    }

    if (run.timed_out) {
        return fail(fmt::format("✗ 命令超时（超过 {} 秒）: {}", timeout, description), "命令执行超时");
    }
    if (!is_valid_utf8(run.out) || !is_valid_utf8(run.err)) {
        std::string e = fmt::format("命令输出不是有效的 UTF-8 文本: {}", first);
        return fail("✗ 发生未知错误: " + e, e);
    }
    std::string out = fold_line_ends(run.out);
    std::string err = fold_line_ends(run.err);
    const bool log_outputs = !options.secret_input;
    if (!run.status.success()) {
        // The log line names a signal by its number negated ("返回码: -9"),
        // as it always has; the caller gets the shell's form.
        const int logged = run.status.signal != 0 ? -run.status.signal : run.status.code;
        log_at("✗ 命令失败: " + description, LogLevel::ERROR, no_result);
        log_at("返回码: " + std::to_string(logged), LogLevel::ERROR, detail);
        if (log_outputs) {
            log_at("stdout: " + out, LogLevel::ERROR, detail);
            log_at("stderr: " + err, LogLevel::ERROR, detail);
        }
        return {false, out, err, run.status.shell_code()};
    }
    if (log_outputs && !out.empty()) log_debug("stdout: " + utf8_prefix(out, LOGGED_OUTPUT_CHARS));
    if (log_outputs && !err.empty()) log_debug("stderr: " + utf8_prefix(err, LOGGED_OUTPUT_CHARS));
    log_success("✓ 命令成功: " + description);
    return {true, out, err, 0};
}

}  // namespace grub_repair
