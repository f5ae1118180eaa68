// `grub-repair-cli repair`: the window's repair run on the command line.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

class ConsoleLog;

// Adds the subcommand; when it runs, its exit status goes to `exit_code`.
// Its progress line and kept log file go through `console`.
void add_repair_command(CLI::App& app, int& exit_code, ConsoleLog& console);

}  // namespace grub_repair::cli
