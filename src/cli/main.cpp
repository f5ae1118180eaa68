// grub-repair-cli: the repair tool's command line.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <iostream>

#include "cli_app.h"
#include "console_log.h"
#include "help_format.h"
#include "repair_command.h"
#include "report_command.h"
#include "info_command.h"
#include "scan_command.h"
#include "shell_command.h"
#include "undo_command.h"
#include "unlock_command.h"
#include "usage_error.h"
#include "verify_command.h"

int main(int argc, char** argv) {
    using namespace grub_repair::cli;
    // `grub-repair-cli repair ... | less` and quitting less: a log line to
    // the closed pipe is dropped (the log channel ignores EPIPE) instead of
    // killing the program with the target mounted.
    ::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Linux GRUB 引导修复工具 v2.0 — 命令行", "grub-repair-cli"};
    app.formatter(std::make_shared<HelpFormatter>());
    // Before any option or subcommand is added: each takes these over.
    app.option_defaults()->group(OPTIONS_GROUP);
    app.group(SUBCOMMANDS_GROUP);
    app.set_help_flag("-h,--help", "显示帮助并退出");
    app.require_subcommand(1);
    app.set_version_flag("--version", "grub-repair-cli " GRUB_REPAIR_VERSION, "显示版本并退出");
    int exit_code = EXIT_OK;
    // Every subcommand: its result alone on standard output, the log on
    // standard error at the chosen level.
    ConsoleLog console = ConsoleLog::for_stderr(Verbosity::Normal);
    bool quiet = false, verbose = false;
    CLI::Option* quiet_flag = app.add_flag("-q,--quiet", quiet, "只在标准错误显示警告和错误");
    app.add_flag("-v,--verbose", verbose, "在标准错误也显示调试信息 (DEBUG)")->excludes(quiet_flag);
    app.fallthrough();  // also after the subcommand: grub-repair-cli info -v
    app.parse_complete_callback([&console, &quiet, &verbose] {
        console.set_verbosity(quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal);
        route_log_to(console);
    });
    // Subcommands register here.
    add_info_command(app, exit_code);
    add_scan_command(app, exit_code);
    add_shell_command(app, exit_code);
    add_unlock_command(app, exit_code);
    add_repair_command(app, exit_code, console);
    add_report_command(app, exit_code);
    add_undo_command(app, exit_code);
    add_backups_command(app, exit_code);
    add_verify_command(app, exit_code);
    // A subcommand makes its help flag before it takes over the option
    // group's name: made again, it is listed under 选项 too.
    for (CLI::App* sub : app.get_subcommands({})) sub->set_help_flag("-h,--help", "显示帮助并退出");
    // After the subcommands, which would take it over. The manual page is
    // made from this help, so it lists every option.
    app.set_help_all_flag("--help-all", "显示所有子命令及其选项并退出");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --help-all, --version
        std::cerr << "grub-repair-cli: " << usage_error_text(app, e) << "\n"
                  << usage_hint(app) << std::endl;
        return EXIT_USAGE;
    }
    console.tell_hidden_probes();
    return exit_code;
}
