// The command line's subcommands. Each adds itself to the application and
// stores its exit status in `exit_code` when it runs.
#pragma once

#include <CLI/CLI.hpp>

namespace grub_repair::cli {

// Exit statuses shared by the subcommands; each means one thing in every
// subcommand (the manual page lists them in one table).
enum ExitCode {
    EXIT_OK = 0,
    EXIT_FAILED = 1,           // the work failed (verify: the boot did not reach its goal)
    EXIT_USAGE = 2,            // refused input or a usage error
    EXIT_MOUNT_FAILED = 3,
    EXIT_UNMOUNT_FAILED = 4,
    EXIT_UNEXPECTED = 5,
    EXIT_DECLINED = 6,         // the user answered no at a question
    EXIT_NO_TERMINAL = 7,      // a question needed an answer, but standard input is no terminal (no --yes)
    EXIT_MISSING_TOOLS = 8,    // a program the subcommand needs is not installed (verify: QEMU, OVMF)
    EXIT_INTERRUPTED = 130,
};

}  // namespace grub_repair::cli
