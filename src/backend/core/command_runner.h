// Runs one outside command, captures both outputs, logs what happens and
// reports the outcome. Never fails towards its caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace grub_repair {

inline constexpr int COMMAND_TIMEOUT = 300;  // seconds

struct CommandResult {
    bool success = false;
    std::string stdout_text;
    std::string stderr_text;
    // The exit status of a command that ran to its end, as a shell gives it
    // (128 plus the signal's number when a signal ended it; see ExitStatus);
    // no value after a time-out or when it could not start.
    std::optional<int> return_code;
};

// Extra environment entries, in the order they are logged.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
    std::optional<std::string> cwd;    // no value: the program's own directory
    std::optional<EnvEntries> env;     // added to a copy of the environment
    // Written to the command's standard input through a pipe, which is then
    // closed; without it standard input is /dev/null. Never logged. A command
    // that ends or closes its input before reading all of it is no failure
    // of the runner (and never a SIGPIPE for the caller).
    std::optional<std::string> input;
    // The input is a secret (a passphrase). The input is never logged in
    // any case; with this, the command's outputs are not logged either (a
    // program may echo what it read), only returned. No text is searched
    // for the secret: a search would mark where a passphrase that also
    // occurs in a command line or a message stands. The runner keeps no copy
    // of the input; the caller wipes its own (core/secret_memory.h).
    bool secret_input = false;
    // The command is a probe: its failure only means "no" (mokutil on a BIOS
    // boot, blkid on a device without a file system). Its failure lines keep
    // their level and are marked LogMark::ProbeFailed / ProbeDetail, so a
    // front end can count them instead of showing each.
    bool probe = false;
};

// Options of a probe: nothing but `probe` set.
inline RunOptions probe_options() {
    RunOptions options;
    options.probe = true;
    return options;
}

// The command runs in a process group of its own with standard input on
// /dev/null (or the pipe of `input`) and every signal at its default. Processes it leaves behind in
// that group are ended after it has ended (logged at DEBUG).
CommandResult run_command(const std::vector<std::string>& command,
                          const std::string& description = "执行命令",
                          int timeout = COMMAND_TIMEOUT,
                          const RunOptions& options = {});

// Something that runs a command as run_command does: run_command itself, or
// a test's table of replies.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& command,
                                                  const std::string& description, int timeout,
                                                  const RunOptions& options)>;

// Sends `sig` to the process groups of every command running right now.
// Used by the command line to pass SIGINT/SIGTERM on to a running repair.
void signal_running_commands(int sig);

// Quotes one word so that /bin/sh reads it back unchanged.
std::string shell_quote(const std::string& word);

}  // namespace grub_repair
