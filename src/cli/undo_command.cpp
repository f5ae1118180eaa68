/*
 * Registers two subcommands that share one argument struct and one mapping from outcome to exit
 * status. The parse fills the struct; the chosen subcommand's callback then turns it into
 * UndoInputs, starts the undo or the listing with a ConsoleAnswers, and stores the status through
 * exit_code. That reference is kept by the callbacks, so the caller's variable must outlive the
 * parse.
 */
#include "undo_command.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli_app.h"
#include "console_answers.h"
#include "core/log.h"
#include "run/undo_run.h"

namespace grub_repair::cli {
namespace {

struct UndoArgs {
    std::string root, boot, esp, disk, subvolume, stamp;
    bool list = false, yes = false;
};

// An option that was not given leaves its string empty, and empty becomes no value.
std::optional<std::string> given(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

UndoInputs to_inputs(const UndoArgs& args) {
    UndoInputs in;
    in.root = given(args.root);
    in.boot = given(args.boot);
    in.esp = given(args.esp);
    in.disk = given(args.disk);
    in.subvolume = given(args.subvolume);
    in.stamp = given(args.stamp);
    in.list_only = args.list;
    return in;
}

int exit_code_of(UndoOutcome outcome, const ConsoleAnswers& reporter) {
    switch (outcome) {
        case UndoOutcome::Undone:
        case UndoOutcome::NothingLeft:
        case UndoOutcome::Listed: return EXIT_OK;
        case UndoOutcome::Declined:
            // A decline is split by what the reporter recorded during the run, so it must be the
            // same object the run was given.
            return reporter.refusal() == ConsoleAnswer::NoTerminal ? EXIT_NO_TERMINAL : EXIT_DECLINED;
        case UndoOutcome::Refused: return EXIT_USAGE;
        case UndoOutcome::MountFailed: return EXIT_MOUNT_FAILED;
        case UndoOutcome::Failed: return EXIT_FAILED;
    }
    return EXIT_UNEXPECTED;
}

void add_device_options(CLI::App* sub, UndoArgs& args) {
    sub->add_option("--root", args.root, "目标系统的根分区")->type_name("DEV")->required();
    sub->add_option("--boot", args.boot, "独立的 /boot 分区")->type_name("DEV");
    sub->add_option("--subvol", args.subvolume, "Btrfs 子卷")->type_name("NAME");
}

}  // namespace

void add_undo_command(CLI::App& app, int& exit_code) {
    // CLI11 writes into these fields during the parse, after this function has returned; the
    // callback's copy of the pointer keeps them alive.
    auto args = std::make_shared<UndoArgs>();
    CLI::App* sub = app.add_subcommand("undo", "撤销上次修复：按修复前的备份恢复文件、引导代码和固件启动项");
    add_device_options(sub, *args);
    sub->add_option("--esp", args->esp, "EFI 系统分区 (ESP)，备份含 ESP 文件时必需")->type_name("DEV");
    sub->add_option("--disk", args->disk, "磁盘，备份含引导代码时必需")->type_name("DEV");
    sub->add_option("--backup", args->stamp, "要撤销的备份（默认最新一次未撤销的修复）")->type_name("STAMP");
    sub->add_flag("--list", args->list, "只列出会恢复的内容，不做改动");
    sub->add_flag("--yes", args->yes, "不询问，直接撤销");
    sub->callback([args, &exit_code] {
        ConsoleAnswers reporter(args->yes);
        exit_code = exit_code_of(run_undo(to_inputs(*args), reporter), reporter);
    });
}

void add_backups_command(CLI::App& app, int& exit_code) {
    auto args = std::make_shared<UndoArgs>();
    CLI::App* sub = app.add_subcommand("backups", "列出目标系统上的修复备份（时间、输入、结果）");
    add_device_options(sub, *args);
    sub->callback([args, &exit_code] {
        // No esp, disk, stamp or list option is registered here, so those inputs keep their
        // defaults.
        ConsoleAnswers reporter(false);
        exit_code = exit_code_of(list_backup_sets_run(to_inputs(*args), reporter), reporter);
    });
}

}  // namespace grub_repair::cli
