// The command line program (CLI_BINARY) as a child of a test: its standard
// output and standard error read apart (or together), its input from a
// pipe, a descriptor (a terminal) or /dev/null, its environment changed as
// asked. How it ended is told as a shell tells it: the exit code, or 128
// plus the signal's number (ExitStatus::shell_code); -1 when it was killed
// at the test's limit.
//
//   CliResult r = run_cli({"scan", "--json"});
//   CliProcess cli({"repair", ...});  cli.wait_for_log("[y/N]");  cli.signal(SIGINT);  cli.finish();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace grub_repair::testing {

struct CliResult {
    int status = -1;
    std::string out, err;
    double seconds = 0;  // from start to end
};

struct CliOptions {
    std::optional<std::string> input;  // written to a pipe on standard input, which is then closed
    int stdin_fd = -1;                 // standard input (a terminal); /dev/null when neither is given
    bool stderr_on_terminal = false;   // standard error on a pseudo terminal (read as `err`); a pipe otherwise
    bool outputs_together = false;     // standard error on standard output's pipe: `out` holds both
    // "NAME=value" set, "NAME" alone taken out, in order, on a copy of ours.
    std::vector<std::string> env;
};

class CliProcess {
public:
    // `args` follow CLI_BINARY. Throws when it cannot start.
    explicit CliProcess(const std::vector<std::string>& args, const CliOptions& options = {});
    // Kills and reaps it when it still runs.
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // Reads until `text` has appeared on standard error (the log) or on
    // standard output; false when the outputs ended or `limit` passed first.
    bool wait_for_log(const std::string& text, std::chrono::seconds limit = std::chrono::minutes(3));
    bool wait_for_output(const std::string& text, std::chrono::seconds limit);
    // Reads whatever comes for a while; the program keeps running.
    void read_for(std::chrono::milliseconds span);
    // Like a pager that quits: nobody reads either output any more.
    void close_outputs();
    const CliResult& so_far() const { return result_; }
    // False once both outputs have ended (or were closed here).
    bool outputs_open() const { return out_fd_ >= 0 || err_fd_ >= 0; }
    // Reads both outputs to their end (or until they stay quiet once the
    // program has ended: a process it left may hold them) and reaps it;
    // kills it (status -1) when it has not ended within `limit`.
    const CliResult& finish(std::chrono::seconds limit = std::chrono::hours(1));

private:
    bool wait_for(const std::string& text, const std::string& in, std::chrono::seconds limit);
    // Reads what comes within `timeout_ms`; false when nothing came.
    bool pump(int timeout_ms);
    std::chrono::steady_clock::time_point start_;
    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    CliResult result_;
};

inline CliResult run_cli(const std::vector<std::string>& args, const CliOptions& options = {}) {
    return CliProcess(args, options).finish();
}

}  // namespace grub_repair::testing
