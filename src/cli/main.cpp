// grub-repair-cli: the repair tool's command line.
#include <signal.h>

#include <CLI/CLI.hpp>

#include "cli_app.h"
#include "repair_command.h"
#include "report_command.h"
#include "info_command.h"
#include "scan_command.h"
#include "shell_command.h"

int main(int argc, char** argv) {
    using namespace grub_repair::cli;
    // `grub-repair-cli repair ... | less` and quitting less: a log line to
    // the closed pipe is dropped (the log channel ignores EPIPE) instead of
    // killing the program with the target mounted.
    ::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Linux GRUB 引导修复工具 v2.0 — 命令行", "grub-repair-cli"};
    app.require_subcommand(1);
    int exit_code = EXIT_OK;
    // Subcommands register here.
    add_info_command(app, exit_code);
    add_scan_command(app, exit_code);
    add_shell_command(app, exit_code);
    add_repair_command(app, exit_code);
    add_report_command(app, exit_code);
    (void)exit_code;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    return exit_code;
}
