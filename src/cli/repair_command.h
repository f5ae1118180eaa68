// `grub-repair-cli repair`: the window's repair run on the command line.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

// Adds the subcommand; when it runs, its exit status goes to `exit_code`.
void add_repair_command(CLI::App& app, int& exit_code);

}  // namespace grub_repair::cli
