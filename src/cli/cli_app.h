// The command line's subcommands. Each adds itself to the application and
// stores its exit status in `exit_code` when it runs.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

// Exit statuses shared by the subcommands.
enum ExitCode {
    EXIT_OK = 0,
    EXIT_FAILED = 1,
    EXIT_USAGE = 2,        // refused input or a usage error
    EXIT_MOUNT_FAILED = 3,
    EXIT_UNMOUNT_FAILED = 4,
    EXIT_UNEXPECTED = 5,
    EXIT_INTERRUPTED = 130,
};

}  // namespace grub_repair::cli
