#include "repair_command.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "cli_app.h"
#include "core/log.h"
#include "run/repair_run.h"
#include "platform/system_root.h"

namespace grub_repair::cli {
namespace {

struct RepairArgs {
    std::string root, boot, esp, disk, subvolume;
    std::string bootloader_id = "GRUB";
    bool uefi = false, bios = false, hybrid = false, no_fallback = false, yes = false;
    bool no_firmware_entry = false;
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
    in.bootloader_id = args.bootloader_id.empty() ? "GRUB" : args.bootloader_id;
    return in;
}

LogLevel level_named(const std::string& name) {
    if (name == "debug") return LogLevel::DEBUG;
    if (name == "warning") return LogLevel::WARNING;
    if (name == "error") return LogLevel::ERROR;
    if (name == "success") return LogLevel::SUCCESS;
    if (name == "step") return LogLevel::STEP;
    return LogLevel::INFO;
}

LogLevel dialog_level(DialogKind kind) {
    switch (kind) {
        case DialogKind::Warning: return LogLevel::WARNING;
        case DialogKind::Error: return LogLevel::ERROR;
        case DialogKind::Information: break;
    }
    return LogLevel::INFO;
}

bool is_yes(std::string answer) {
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.erase(0, answer.find_first_not_of(" \t"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    return answer == "y" || answer == "yes";
}

// Lines go through the log channel's console, so the run's own lines and
// the backend's lines share one format and never interleave mid-line.
class ConsoleReporter : public RepairReporter {
public:
    explicit ConsoleReporter(bool assume_yes) : assume_yes_(assume_yes) {}

    void post_line(const std::string& message, const std::string& level) override {
        _log(message, level_named(level));
    }
    void show_dialog(DialogKind kind, const std::string& title, const std::string& text) override {
        _log(title + ": " + text, dialog_level(kind));
    }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        _log(title + ": " + text + " [y/N]", LogLevel::WARNING);
        if (assume_yes_) {
            _log("已指定 --yes，继续", LogLevel::INFO);
            return true;
        }
        if (!::isatty(STDIN_FILENO)) {
            _log("标准输入不是终端，无法确认；如要继续请加 --yes", LogLevel::ERROR);
            return false;
        }
        std::string answer;
        if (!std::getline(std::cin, answer)) return false;
        return is_yes(answer);
    }

private:
    bool assume_yes_;
};

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "?"; }

// SIGINT and SIGTERM are taken by a thread of their own (sigwait). Before
// the run mounts anything a signal ends the program at once; later it stops
// the running command and lets the run unmount and return.
class SignalWatch {
public:
    explicit SignalWatch(RepairInterrupt& interrupt) : interrupt_(interrupt) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGUSR1);  // our own wake-up at the end
        pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
        thread_ = std::thread([this] { watch(); });
    }
    ~SignalWatch() {
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
        // A signal that came in after the watch ended is still pending:
        // the run is over, so exit as interrupted rather than drop it.
        sigset_t pending;
        sigpending(&pending);
        const bool interrupted = sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM);
        if (interrupted) _exit(EXIT_INTERRUPTED);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void watch() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set_, &sig) != 0) continue;
            if (sig == SIGUSR1) return;
            if (!on_stop_signal(sig)) return;
        }
    }

    // False when the watch should end (the run's end arrived meanwhile).
    bool on_stop_signal(int sig) {
        const std::string received = std::string("收到信号 ") + signal_name(sig);
        const RepairInterrupt::Stage stage = interrupt_.request(SIGTERM);
        if (stage == RepairInterrupt::Stage::Idle) {
            log_warning(received + "，尚未挂载任何分区，退出");
            _exit(EXIT_INTERRUPTED);
        }
        if (stage == RepairInterrupt::Stage::Done) return true;  // the run has ended already
        log_warning(received + "，正在停止当前命令并卸载目标系统...");
        // Commands started after the first stop get it as well, until the
        // run leaves the target.
        const timespec tick{0, 50 * 1000 * 1000};
        for (;;) {
            siginfo_t info;
            int next = sigtimedwait(&set_, &info, &tick);
            if (next == SIGUSR1) return false;
            if (next < 0 && !interrupt_.repeat(SIGTERM)) return true;
        }
    }

    RepairInterrupt& interrupt_;
    sigset_t set_{};
    sigset_t old_mask_{};
    std::thread thread_;
};

int exit_code_of(RepairOutcome outcome) {
    switch (outcome) {
        case RepairOutcome::Repaired: return EXIT_OK;
        case RepairOutcome::RepairedUnmountFailed: return EXIT_UNMOUNT_FAILED;
        case RepairOutcome::RepairFailed: return EXIT_FAILED;
        case RepairOutcome::MountFailed: return EXIT_MOUNT_FAILED;
        case RepairOutcome::Unexpected: return EXIT_UNEXPECTED;
        case RepairOutcome::Interrupted: return EXIT_INTERRUPTED;
    }
    return EXIT_UNEXPECTED;
}

int run_repair_command(const RepairArgs& args) {
    RepairInterrupt interrupt;
    SignalWatch watch(interrupt);
    ConsoleReporter reporter(args.yes);
    const RepairInputs inputs = to_inputs(args);
    if (!check_repair_inputs(inputs, reporter)) return EXIT_USAGE;
    post_opening_banner(reporter);
    return exit_code_of(run_repair(inputs, reporter, &interrupt));
}

}  // namespace

void add_repair_command(CLI::App& app, int& exit_code) {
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
    sub->add_option("--bootloader-id", args->bootloader_id, "EFI 启动项名称（默认 GRUB）")->type_name("NAME");
    sub->add_flag("--yes", args->yes, "UEFI 模式下未选择 ESP 时不询问，直接继续");
    sub->callback([args, &exit_code] { exit_code = run_repair_command(*args); });
}

}  // namespace grub_repair::cli
