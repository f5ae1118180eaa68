// `grub-repair-cli undo` puts a target back as the last repair's backup set
// found it; `grub-repair-cli backups` lists the sets on a target.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

void add_undo_command(CLI::App& app, int& exit_code);
void add_backups_command(CLI::App& app, int& exit_code);

}  // namespace grub_repair::cli
