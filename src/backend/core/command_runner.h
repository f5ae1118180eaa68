// Runs one outside command, captures both outputs, logs what happens and
// reports the outcome. Never fails towards its caller.
#pragma once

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
};

// Extra environment entries, in the order they are logged.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
    std::optional<std::string> cwd;    // no value: the program's own directory
    bool shell = false;                // run the words through /bin/sh -c
    std::optional<EnvEntries> env;     // added to a copy of the environment
};

// The command runs in a process group of its own with standard input on
// /dev/null and every signal at its default. Processes it leaves behind in
// that group are ended after it has ended (logged at DEBUG).
CommandResult run_command(const std::vector<std::string>& command,
                          const std::string& description = "执行命令",
                          int timeout = COMMAND_TIMEOUT,
                          const RunOptions& options = {});

// Sends `sig` to the process groups of every command running right now.
// Used by the command line to pass SIGINT/SIGTERM on to a running repair.
void signal_running_commands(int sig);

// Quotes one word so that /bin/sh reads it back unchanged.
std::string shell_quote(const std::string& word);

}  // namespace grub_repair
