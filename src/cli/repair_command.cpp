#include "repair_command.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "bootloader/efi_entry_name.h"
#include "cli_app.h"
#include "console_answers.h"
#include "console_log.h"
#include "core/device_path.h"
#include "core/log.h"
#include "platform/system_root.h"
#include "run/repair_run.h"
#include "run/repair_summary.h"
#include "run/run_log_file.h"
#include "stop_signals.h"
#include "storage/filesystem_probes.h"
#include "installed_system/btrfs_root_choice.h"
#include "unlock_command.h"

namespace grub_repair::cli {
namespace {

struct RepairArgs {
    std::string root, boot, esp, disk, subvolume;
    std::string bootloader_id = "GRUB";
    bool uefi = false, bios = false, hybrid = false, no_fallback = false, yes = false;
    bool no_firmware_entry = false;
    bool no_backup = false;
    std::vector<std::string> unlock;  // LUKS containers to open first, in order
    bool passphrase_stdin = false;
};

std::optional<std::string> given(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// UEFI unless told otherwise when the firmware is EFI, as the window's check box.
bool firmware_is_efi() {
    std::error_code ec;
    return std::filesystem::exists(system_path("/sys/firmware/efi"), ec);
}

RepairInputs to_inputs(const RepairArgs& args) {
    RepairInputs in;
    in.root = given(args.root);
    in.boot = given(args.boot);
    in.esp = given(args.esp);
    in.disk = given(args.disk);
    in.uefi = args.uefi || (!args.bios && firmware_is_efi());
    in.subvolume = given(args.subvolume);
    in.hybrid = args.hybrid;
    in.fallback = !args.no_fallback;
    in.firmware_entry = !args.no_firmware_entry;
    in.backup = !args.no_backup;
    in.bootloader_id = args.bootloader_id.empty() ? "GRUB" : args.bootloader_id;
    return in;
}

// The console's lines and question, with the progress line, the kept log
// and the result on standard output.
class ConsoleReporter : public ConsoleAnswers {
public:
    ConsoleReporter(bool assume_yes, ConsoleLog& console) : ConsoleAnswers(assume_yes), console_(console) {}

    // ---- progress, the kept log and the result on standard output ----
    void stage_entered(RepairStage stage) override { console_.stage(stage); }
    // The outcome is the subcommand's result: alone on standard output,
    // with the kept log file named.
    void show_closing_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        std::string shown = text;
        if (!log_file_path_.empty()) shown += "\n日志文件: " + log_file_path_;
        show_dialog(kind, title, shown);
        console_.end_progress();
        std::cout << title << ": " << shown << std::endl;
    }
    void set_log_file_path(std::string path) { log_file_path_ = std::move(path); }

private:
    ConsoleLog& console_;
    std::string log_file_path_;
};

// What will be written where, then the y/N question (--yes answers it).
bool confirm_summary(const RepairInputs& inputs, ConsoleReporter& reporter, ConsoleLog& console) {
    console.always(repair_summary_text(inputs));
    if (reporter.ask_yes_no(REPAIR_SUMMARY_TITLE, "开始修复？")) return true;
    _log("已取消修复，没有写入任何内容", LogLevel::WARNING);
    return false;
}

// Every line of the run, at every level, also goes to the kept log file.
// `error` gets why it cannot be kept; the run says so below its banner.
std::unique_ptr<RunLogFile> open_kept_log(ConsoleLog& console, ConsoleReporter& reporter, std::string& error) {
    std::unique_ptr<RunLogFile> file = RunLogFile::create();
    if (!file->is_open()) {
        error = file->error();
        return nullptr;
    }
    console.keep_in(file.get());
    reporter.set_log_file_path(file->path());
    return file;
}

// What a stop means for a run. Before it mounts anything: end at once.
// The first stop while the target is mounted marks the run only, and the
// command that runs now is not touched (a dpkg or grub-install cut off
// half way can leave the target worse off): the run stops at its next
// stage boundary and unmounts. A second stop while the run works inside
// the target ends the running command and every command the run starts
// until it leaves the target. Mounting and unmounting are never cut short.
class RepairStopHandler {
public:
    RepairStopHandler(RepairInterrupt& interrupt, UnlockedContainers& unlocked)
        : interrupt_(interrupt), unlocked_(unlocked) {}

    void on_signal(int sig, StopSignalWatch& watch) {
        const std::string received = std::string("收到信号 ") + stop_signal_name(sig);
        if (!stopping_) {
            // Signal 0 reaches no command: the stop only marks the run.
            const RepairInterrupt::Stage stage = interrupt_.request(0);
            if (stage == RepairInterrupt::Stage::Idle) {
                restore_terminal_echo();
                announce_stop(received + "，尚未挂载任何分区，退出");
                // Waits for an unlock under way, and closes it too.
                unlocked_.close_all();
                _exit(EXIT_INTERRUPTED);
            }
            if (stage == RepairInterrupt::Stage::Done) return;  // the run has ended already
            stopping_ = true;
            announce_stop(received + "，当前阶段结束后停止并卸载目标系统（再次中断则立即结束正在运行的命令）");
            return;
        }
        switch (interrupt_.stage()) {
            case RepairInterrupt::Stage::Working:
                announce_stop("再次" + received + "，立即结束正在运行的命令，然后卸载目标系统");
                // repeat() checks the stage and signals under one lock, so
                // the unmount's commands, which start only after the run has
                // left Working, are never hit.
                while (interrupt_.repeat(SIGKILL)) {
                    if (watch.wait_next(50) < 0) return;
                }
                return;
            case RepairInterrupt::Stage::Mounting:
                announce_stop("再次" + received + "，正在挂载目标系统，挂载结束后卸载并退出");
                return;
            case RepairInterrupt::Stage::CleaningUp:
                announce_stop("再次" + received + "，正在卸载目标系统，卸载完成后退出");
                return;
            case RepairInterrupt::Stage::Idle:
            case RepairInterrupt::Stage::Done:
                return;
        }
    }

private:
    RepairInterrupt& interrupt_;
    UnlockedContainers& unlocked_;
    bool stopping_ = false;  // only the watch thread touches it
};

int exit_code_of(RepairOutcome outcome) {
    switch (outcome) {
        case RepairOutcome::Repaired: return EXIT_OK;
        case RepairOutcome::RepairedUnmountFailed: return EXIT_UNMOUNT_FAILED;
        case RepairOutcome::RepairFailed: return EXIT_FAILED;
        case RepairOutcome::MountFailed: return EXIT_MOUNT_FAILED;
        case RepairOutcome::Unexpected: return EXIT_UNEXPECTED;
        case RepairOutcome::Interrupted: return EXIT_INTERRUPTED;
        case RepairOutcome::Refused: return EXIT_USAGE;
    }
    return EXIT_UNEXPECTED;
}

// A Btrfs root given without --subvol: the subvolume that holds the system,
// when the default one holds none and the choice is plain.
void choose_subvolume(RepairInputs& inputs) {
    if (inputs.subvolume || !inputs.root) return;
    std::error_code ec;
    if (!std::filesystem::is_block_file(*inputs.root, ec) || detect_filesystem_type(*inputs.root) != "btrfs") return;
    const BtrfsRootLook look = look_at_btrfs_root(*inputs.root);
    if (!look.pick.name) return;
    if (!is_usable_subvolume_name(*look.pick.name)) {
        log_warning(unusable_subvolume_name_text(*look.pick.name));
        return;
    }
    inputs.subvolume = look.pick.name;
    log_info("未指定 --subvol，使用 Btrfs 子卷 " + *look.pick.name + "（" + look.pick.reason + "）");
}

// Opens the containers named with --unlock before the run; the run closes
// them at its end.
int unlock_for_repair(const RepairArgs& args, RepairInputs& inputs) {
    if (args.unlock.empty()) return EXIT_OK;
    if (!args.passphrase_stdin && !::isatty(STDIN_FILENO)) {
        log_error("标准输入不是终端，无法输入密码；请使用 --passphrase-stdin");
        return EXIT_USAGE;
    }
    std::vector<UnlockResult> results;
    const int status = unlock_devices(*inputs.unlocked, args.unlock, args.passphrase_stdin, results);
    if (status != EXIT_OK) _log("未能解锁加密卷，未做任何修改", LogLevel::ERROR);
    return status;
}

int run_repair_command(const RepairArgs& args, ConsoleLog& console) {
    RepairInterrupt interrupt;
    RepairInputs inputs = to_inputs(args);
    inputs.unlocked = std::make_shared<UnlockedContainers>();
    RepairStopHandler stop(interrupt, *inputs.unlocked);
    StopSignalWatch watch([&stop](int sig, StopSignalWatch& w) { stop.on_signal(sig, w); }, EXIT_INTERRUPTED);
    ConsoleReporter reporter(args.yes, console);
    if (!check_repair_inputs(inputs, reporter)) return EXIT_USAGE;
    if (const int unlocked = unlock_for_repair(args, inputs); unlocked != EXIT_OK) return unlocked;
    choose_subvolume(inputs);
    if (!confirm_summary(inputs, reporter, console)) {
        inputs.unlocked->close_all();
        return EXIT_USAGE;
    }
    std::string kept_log_error;
    std::unique_ptr<RunLogFile> kept_log = open_kept_log(console, reporter, kept_log_error);
    post_opening_banner(reporter);
    if (!kept_log) log_warning("无法保存日志文件: " + kept_log_error);
    const int status = exit_code_of(run_repair(inputs, reporter, &interrupt));
    console.end_progress();
    console.keep_in(nullptr);
    return status;
}

}  // namespace

void add_repair_command(CLI::App& app, int& exit_code, ConsoleLog& console) {
    auto args = std::make_shared<RepairArgs>();
    CLI::App* sub = app.add_subcommand("repair", "挂载目标系统、修复 GRUB 并卸载（与窗口中的修复相同）");
    sub->add_option("--root", args->root, "目标系统的根分区")->type_name("DEV");
    sub->add_option("--boot", args->boot, "独立的 /boot 分区")->type_name("DEV");
    sub->add_option("--esp", args->esp, "EFI 系统分区 (ESP)")->type_name("DEV");
    sub->add_option("--disk", args->disk, "安装 GRUB 的目标磁盘 (BIOS)")->type_name("DEV");
    sub->add_option("--subvol", args->subvolume, "Btrfs 子卷")->type_name("NAME");
    CLI::Option* uefi = sub->add_flag("--uefi", args->uefi, "UEFI 模式（固件为 EFI 时的默认）");
    CLI::Option* bios = sub->add_flag("--bios", args->bios, "BIOS 模式（固件非 EFI 时的默认）");
    uefi->excludes(bios);
    sub->add_flag("--hybrid", args->hybrid, "混合模式：同时安装 BIOS 和 UEFI 引导");
    sub->add_flag("--no-fallback", args->no_fallback, "不复制 EFI Fallback 引导文件");
    sub->add_flag("--no-firmware-entry", args->no_firmware_entry, "不写入固件启动项 (efibootmgr)");
    sub->add_flag("--no-backup", args->no_backup, "修复前不备份（之后无法撤销）");
    sub->add_option("--bootloader-id", args->bootloader_id, "EFI 启动项名称（默认 GRUB）")->type_name("NAME");
    sub->add_option("--unlock", args->unlock, "修复前解锁的 LUKS 加密卷（可多次给出；修复结束后关闭）")
        ->type_name("DEV");
    sub->add_flag("--passphrase-stdin", args->passphrase_stdin,
                  "从标准输入读取 --unlock 的密码（每个加密卷一行，按顺序）");
    sub->add_flag("--yes", args->yes, "确认问题（修复前确认、未选择 ESP、修复前检查）一律回答“是”");
    sub->callback([args, &exit_code, &console] { exit_code = run_repair_command(*args, console); });
}

}  // namespace grub_repair::cli
