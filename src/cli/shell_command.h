// `grub-repair-cli shell`: mounts the target, runs a command (or a shell)
// inside it, and always unmounts again. The manual-repair door next to the
// automatic repair. Standard output is the command's own; the log lines go
// to standard error.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

// Adds the subcommand; when it runs, its exit status goes to `exit_code`:
// the command's own status (128 + the signal when a signal ended it),
// EXIT_MOUNT_FAILED when mounting failed, EXIT_UNMOUNT_FAILED when
// unmounting failed.
void add_shell_command(CLI::App& app, int& exit_code);

}  // namespace grub_repair::cli
