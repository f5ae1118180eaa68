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
#include "repair_devices.h"
#include "repair_record.h"
#include "bootloader/backup_set.h"
#include "core/text_util.h"
#include "installed_system/target.h"
#include "run/preflight.h"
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
    bool no_other_systems = false;
    bool no_backup = false;
    std::vector<std::string> unlock;  // LUKS containers to open first, in order
    bool passphrase_stdin = false;
    bool dry_run = false;
    bool json = false;  // the outcome as one JSON object on standard output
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
    in.keep_other_systems = !args.no_other_systems;
    in.backup = !args.no_backup;
    in.bootloader_id = args.bootloader_id.empty() ? "GRUB" : args.bootloader_id;
    return in;
}

// The console's lines and question, with the progress line, the kept log
// and the result on standard output.
class ConsoleReporter : public ConsoleAnswers {
public:
    // `results`: where the outcome's text goes (standard error when standard
    // output carries JSON).
    ConsoleReporter(bool assume_yes, ConsoleLog& console, std::ostream& results)
        : ConsoleAnswers(assume_yes), console_(console), results_(results) {}

    // ---- progress, the kept log and the result on standard output ----
    void stage_entered(RepairStage stage) override { console_.stage(stage); }
    // The outcome is the subcommand's result: alone on standard output,
    // with the kept log file named.
    void show_closing_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        std::string shown = text;
        if (!log_file_path_.empty()) shown += "\n日志文件: " + log_file_path_;
        show_dialog(kind, title, shown);
        console_.end_progress();
        results_ << title << ": " << shown << std::endl;
    }
    void set_log_file_path(std::string path) { log_file_path_ = std::move(path); }
    const std::string& log_file_path() const { return log_file_path_; }
    std::ostream& results() { return results_; }

private:
    ConsoleLog& console_;
    std::ostream& results_;
    std::string log_file_path_;
};

// What will be written where, then the y/N question (--yes answers it).
bool confirm_summary(const RepairInputs& inputs, ConsoleReporter& reporter, ConsoleLog& console) {
    console.always(repair_summary_text(inputs));
    if (reporter.ask_yes_no(REPAIR_SUMMARY_TITLE, "开始修复？")) return true;
    log_at("已取消修复，没有写入任何内容", LogLevel::WARNING);
    return false;
}

// The kept log file of one run: every line, at every level, from its
// opening banner on. A log that cannot be kept is said below the banner.
class KeptLog {
public:
    KeptLog(ConsoleLog& console, ConsoleReporter& reporter) : console_(console), reporter_(reporter) {}
    ~KeptLog() { console_.keep_in(nullptr); }
    KeptLog(const KeptLog&) = delete;
    KeptLog& operator=(const KeptLog&) = delete;

    // Opens the file and posts the banner; later calls do nothing.
    void start() {
        if (started_) return;
        started_ = true;
        file_ = RunLogFile::create();
        if (file_->is_open()) {
            console_.keep_in(file_.get());
            reporter_.set_log_file_path(file_->path());
        }
        post_opening_banner(reporter_);
        if (!file_->is_open()) log_warning("无法保存日志文件: " + file_->error());
    }

private:
    ConsoleLog& console_;
    ConsoleReporter& reporter_;
    std::unique_ptr<RunLogFile> file_;
    bool started_ = false;
};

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
            const RepairInterrupt::Checkpoint checkpoint = interrupt_.request(0);
            if (checkpoint == RepairInterrupt::Checkpoint::Idle) {
                restore_terminal_echo();
                announce_stop(received + "，尚未挂载任何分区，退出");
                // Waits for an unlock under way, and closes it too.
                unlocked_.close_all();
                _exit(EXIT_INTERRUPTED);
            }
            if (checkpoint == RepairInterrupt::Checkpoint::Done) return;  // the run has ended already
            stopping_ = true;
            announce_stop(received + "，当前阶段结束后停止并卸载目标系统（再次中断则立即结束正在运行的命令）");
            return;
        }
        switch (interrupt_.checkpoint()) {
            case RepairInterrupt::Checkpoint::Working:
                announce_stop("再次" + received + "，立即结束正在运行的命令，然后卸载目标系统");
                // repeat() checks the checkpoint and signals under one lock, so
                // the unmount's commands, which start only after the run has
                // left Working, are never hit.
                while (interrupt_.repeat(SIGKILL)) {
                    if (watch.wait_next(50) < 0) return;
                }
                return;
            case RepairInterrupt::Checkpoint::Mounting:
                announce_stop("再次" + received + "，正在挂载目标系统，挂载结束后卸载并退出");
                return;
            case RepairInterrupt::Checkpoint::CleaningUp:
                announce_stop("再次" + received + "，正在卸载目标系统，卸载完成后退出");
                return;
            case RepairInterrupt::Checkpoint::Idle:
            case RepairInterrupt::Checkpoint::Done:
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
    if (status != EXIT_OK) log_at("未能解锁加密卷，未做任何修改", LogLevel::ERROR);
    return status;
}

// The exit status of a run that stopped at a question: declined, or
// nobody there to answer it.
int unanswered_status(const ConsoleAnswers& reporter) {
    return reporter.refusal() == ConsoleAnswer::NoTerminal ? EXIT_NO_TERMINAL : EXIT_DECLINED;
}

// The device options, each checked and resolved in place.
struct NamedDevice {
    const char* option;
    std::optional<std::string>* value;
    DeviceRole role;
};

std::vector<NamedDevice> named_devices(RepairInputs& inputs) {
    return {{"--root", &inputs.root, DeviceRole::Root},
            {"--boot", &inputs.boot, DeviceRole::Partition},
            {"--esp", &inputs.esp, DeviceRole::Partition},
            {"--disk", &inputs.disk, DeviceRole::Disk}};
}

// Refuses the device through the reporter, or puts its resolved name in
// place (the name typed and the device are both said).
bool check_named_device(const NamedDevice& named, ConsoleReporter& reporter, const std::string& when = "") {
    // `when`: said before the refusal ("解锁之后: ").
    const std::string typed = **named.value;
    const DeviceCheck check = check_repair_device(named.option, typed, named.role);
    if (check.refusal) {
        reporter.show_dialog(DialogKind::Error, "错误", when + *check.refusal);
        return false;
    }
    if (check.resolved) {
        log_info(std::string(named.option) + " " + typed + " 即 " + check.device);
        *named.value = check.device;
    }
    return true;
}

// Every device given. With --unlock, a name below /dev/mapper that does not
// exist yet is left for after the unlock (the container opened first makes
// it): its option goes to `after_unlock`.
bool check_named_devices(RepairInputs& inputs, ConsoleReporter& reporter, bool unlocks,
                         std::vector<std::string>& after_unlock) {
    for (const NamedDevice& named : named_devices(inputs)) {
        if (!*named.value) continue;
        std::error_code ec;
        if (unlocks && named.value->value().rfind("/dev/mapper/", 0) == 0 &&
            !std::filesystem::exists(**named.value, ec)) {
            after_unlock.push_back(named.option);
            continue;
        }
        if (!check_named_device(named, reporter)) return false;
    }
    return true;
}

// The options left for after the unlock, now that their mappings should exist.
bool check_devices_after_unlock(RepairInputs& inputs, ConsoleReporter& reporter,
                                const std::vector<std::string>& options) {
    for (const NamedDevice& named : named_devices(inputs)) {
        if (std::find(options.begin(), options.end(), named.option) == options.end()) continue;
        if (!check_named_device(named, reporter, "解锁之后: ")) return false;
    }
    return true;
}

// --dry-run's reporter: the pre-flight's questions are said, not asked
// (a real run asks them), and count as yes.
class DryRunReporter : public RepairReporter {
public:
    explicit DryRunReporter(RepairReporter& console) : console_(console) {}
    void post_line(const std::string& message, LogLevel level) override { console_.post_line(message, level); }
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        console_.show_dialog(kind, title, text);
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        console_.post_line(title + "（修复时会询问）: " + text, LogLevel::WARNING);
        return true;
    }

private:
    RepairReporter& console_;
};

// The summary and the read-only checks before a repair; nothing is
// written. 0 when the repair would run.
int dry_run(const RepairInputs& inputs, ConsoleReporter& reporter, ConsoleLog& console, RepairInterrupt& interrupt) {
    console.always(repair_summary_text(inputs));
    log_info("试运行（--dry-run）：只做修复前的只读检查，不写入任何内容");
    // A stop while a read-only look is mounted waits for it to come down.
    interrupt.enter(RepairInterrupt::Checkpoint::Mounting);
    const PreflightFacts facts = collect_preflight_facts(inputs);
    if (!interrupt.enter(RepairInterrupt::Checkpoint::Idle)) return EXIT_INTERRUPTED;
    DryRunReporter dry(reporter);
    const PreflightVerdict verdict = run_preflight(inputs, facts, dry);
    interrupt.enter(RepairInterrupt::Checkpoint::Done);
    if (verdict != PreflightVerdict::Go) return EXIT_USAGE;
    reporter.results() << "试运行通过：去掉 --dry-run 即可按上面的摘要修复（未写入任何内容）" << std::endl;
    return EXIT_OK;
}

// The window's "请选择…" has its list beside it; the command line says
// where the candidates are listed.
constexpr const char* MISSING_ROOT_TEXT =
    "缺少 --root（目标系统的根分区，如 /dev/sda2）；运行 grub-repair-cli report 或 grub-repair-cli scan 查看可选的分区";

// The real backend calls, with the backup set and the commands run inside
// the target noted in `record` (the set keeps the commands in its
// manifest; without a set they are noted here).
RepairCalls recording_calls(RepairRecord& record) {
    RepairCalls calls = RepairCalls::real();
    auto made = std::make_shared<std::shared_ptr<BackupSet>>();
    calls.backup = [real = calls.backup, made, &record](Target& target, const RepairRequest& request,
                                                      std::string* error) {
        std::shared_ptr<BackupSet> set = real(target, request, error);
        if (set) record.backup_set = set->dir();
        *made = set;
        return set;
    };
    calls.repair = [real = calls.repair, made, &record](Target& target, const RepairRequest& request,
                                                      const std::string& distro, const StopRequested& stop) {
        if (!*made) {
            target.set_command_watch(
                [&record](const std::vector<std::string>& words) { record.commands.push_back(join(words, " ")); });
        }
        OpResult result = real(target, request, distro, stop);
        if (*made) record.commands = (*made)->manifest().commands;
        return result;
    };
    return calls;
}

int run_repair_command(const RepairArgs& args, ConsoleLog& console, RepairRecord& record) {
    RepairInterrupt interrupt;
    RepairInputs inputs = to_inputs(args);
    inputs.unlocked = std::make_shared<UnlockedContainers>();
    RepairStopHandler stop(interrupt, *inputs.unlocked);
    StopSignalWatch watch([&stop](int sig, StopSignalWatch& w) { stop.on_signal(sig, w); }, EXIT_INTERRUPTED);
    ConsoleReporter reporter(args.yes, console, args.json ? std::cerr : std::cout);
    record.dry_run = args.dry_run;
    // However the run ends: the log file it kept, if any.
    struct NoteLogFile {
        RepairRecord& record;
        const ConsoleReporter& reporter;
        ~NoteLogFile() { record.log_file = reporter.log_file_path(); }
    } note_log_file{record, reporter};
    if (!inputs.root) {
        reporter.show_dialog(DialogKind::Error, "错误", MISSING_ROOT_TEXT);
        return EXIT_USAGE;
    }
    // Every device named, before anything is asked.
    const bool unlocks = !args.unlock.empty();
    std::vector<std::string> after_unlock;
    if (!check_named_devices(inputs, reporter, unlocks, after_unlock)) return EXIT_USAGE;
    if (!check_repair_inputs(inputs, reporter)) return reporter.refusal() ? unanswered_status(reporter) : EXIT_USAGE;
    KeptLog kept_log(console, reporter);
    // Opening containers already changes the live system: a run that
    // unlocks keeps its log from the unlock on, whatever the answer later.
    if (unlocks) kept_log.start();
    if (const int unlocked = unlock_for_repair(args, inputs); unlocked != EXIT_OK) return unlocked;
    if (!check_devices_after_unlock(inputs, reporter, after_unlock)) {
        inputs.unlocked->close_all();
        return EXIT_USAGE;
    }
    choose_subvolume(inputs);
    if (args.dry_run) {
        const int status = dry_run(inputs, reporter, console, interrupt);
        inputs.unlocked->close_all();
        return status;
    }
    if (!confirm_summary(inputs, reporter, console)) {
        inputs.unlocked->close_all();
        return unanswered_status(reporter);
    }
    kept_log.start();
    const RepairOutcome outcome = run_repair(inputs, reporter, recording_calls(record), &interrupt);
    record.outcome = outcome;
    console.end_progress();
    // Refused after a question of the checks before the repair: how it was answered.
    if (outcome == RepairOutcome::Refused && reporter.refusal()) return unanswered_status(reporter);
    return exit_code_of(outcome);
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
    sub->add_flag("--no-other-systems", args->no_other_systems,
                  "不把其他系统（Windows、其他 Linux）加入 GRUB 菜单（不启用 os-prober）");
    sub->add_flag("--no-backup", args->no_backup, "修复前不备份（之后无法撤销）");
    sub->add_option("--bootloader-id", args->bootloader_id, "EFI 启动项名称（默认 GRUB）")->type_name("NAME");
    CLI::Option* unlock =
        sub->add_option("--unlock", args->unlock, "修复前解锁的 LUKS 加密卷（可多次给出；修复结束后关闭）")
            ->type_name("DEV");
    sub->add_flag("--passphrase-stdin", args->passphrase_stdin,
                  "从标准输入读取 --unlock 的密码（每个加密卷一行，按顺序）")
        ->needs(unlock);
    sub->add_flag("--dry-run", args->dry_run,
                  "只显示摘要并做只读检查，不写入（可以修复时退出码为 0）");
    sub->add_flag("--yes", args->yes, "确认问题（修复前确认、未选择 ESP、修复前检查）一律回答“是”");
    sub->add_flag("--json", args->json,
                  "结果以一个 JSON 对象写到标准输出（字段 outcome, exit_status, backup_set, log_file, commands）；文字结果改到标准错误");
    sub->callback([args, &exit_code, &console] {
        RepairRecord record;
        exit_code = run_repair_command(*args, console, record);
        if (args->json) std::cout << repair_record_json(record, exit_code).dump(2) << std::endl;
    });
}

}  // namespace grub_repair::cli
