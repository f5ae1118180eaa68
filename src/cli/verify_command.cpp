/*
 * Registers the subcommand that test-boots a disk and carries one run from parsed options to exit
 * status. Validators refuse bad text during the parse, so run_verify_command converts the fields
 * without checking them again. The run happens under a StopSignalWatch, whose thread turns a stop
 * signal into a flag that run_verify is given. The outcome is printed only after the watch has
 * ended, and it also decides the exit status.
 */
#include "verify_command.h"

#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "cli_app.h"
#include "core/log.h"
#include "run/verify/verify_run.h"
#include "stop_signals.h"

namespace grub_repair::cli {
namespace {

struct VerifyArgs {
    std::string disk;
    bool uefi = false;
    bool bios = false;
    bool secure_boot = false;
    int efi_bits = 0;  // 0: from the disk's loaders
    // The default is not typed by the user but is parsed like a typed stage, so it must be a name
    // that parse_boot_stage accepts: the result is dereferenced unchecked.
    std::string until = std::string(boot_stage_name(BootStage::KernelRunning));
    // 0 means not given: the validator refuses a typed 0.
    int timeout = 0;
    bool json = false;
};

int run_verify_command(const VerifyArgs& args) {
    // With --json, standard output carries only the object.
    if (args.json) set_log_console_fd(STDERR_FILENO);
    VerifyInputs inputs;
    inputs.disk = args.disk;
    // With neither flag inputs.uefi keeps its default. The parser refuses both together, so the
    // order of these two lines decides nothing.
    if (args.uefi) inputs.uefi = true;
    if (args.bios) inputs.uefi = false;
    inputs.secure_boot = args.secure_boot;
    if (args.efi_bits != 0) inputs.efi_bits = args.efi_bits;
    inputs.goal = *parse_boot_stage(args.until);  // checked by the option's validator
    inputs.timeout_seconds = args.timeout;

    // Declared before the watch, so it is still there for the handler until the watch's thread has
    // been joined.
    std::atomic<bool> stop{false};
    VerifyOutcome outcome;
    {
        // The block ends the watch before anything is printed: a stop signal still pending then
        // exits with EXIT_INTERRUPTED and no result is shown.
        StopSignalWatch watch(
            [&stop](int sig, StopSignalWatch&) {
                announce_stop(std::string("收到信号 ") + stop_signal_name(sig) + "，停止虚拟机并删除临时文件");
                // The handler does not exit the program, so run_verify can return an outcome that
                // is reported like any other.
                stop = true;
            },
            EXIT_INTERRUPTED);
        outcome = run_verify(inputs, VerifyCalls::real(),
                             [](const StageSighting& sighting, double seconds) {
                                 log_info(verify_progress_line(sighting, seconds));
                             },
                             &stop);
    }
    // With --json every status goes to standard output, refusals and failures included; only the
    // text form sends those to standard error.
    if (args.json) {
        std::cout << verify_outcome_to_json(outcome).dump(2) << std::endl;
    } else if (outcome.status == VerifyStatus::Refused || outcome.status == VerifyStatus::MissingTools ||
               outcome.status == VerifyStatus::Failed) {
        std::cerr << verify_outcome_text(outcome) << std::flush;
    } else {
        std::cout << verify_outcome_text(outcome) << std::flush;
    }
    return verify_exit_code(outcome);
}

// A day: longer than any boot, short enough that a typo ends.
constexpr int MAX_TIMEOUT_SECONDS = 86400;

bool is_timeout_seconds(const std::string& value) {
    // Five digits are enough for 86400 and keep std::stoi from overflowing. A sign, space or
    // decimal point fails the digit check, so 86400 passes while 86401, 0 and -5 do not.
    if (value.empty() || value.size() > 5) return false;
    for (const char c : value) {
        if (c < '0' || c > '9') return false;
    }
    const int seconds = std::stoi(value);
    return seconds >= 1 && seconds <= MAX_TIMEOUT_SECONDS;
}

}  // namespace

void add_verify_command(CLI::App& app, int& exit_code) {
    auto args = std::make_shared<VerifyArgs>();
    CLI::App* sub = app.add_subcommand(
        "verify", "在临时虚拟机中试启动磁盘，报告引导走到哪一步（磁盘只读）");
    sub->add_option("--disk", args->disk, "要验证的整块磁盘，例如 /dev/sda")->required()->type_name("DEV");
    CLI::Option* uefi = sub->add_flag("--uefi", args->uefi, "用 UEFI 固件 (OVMF) 启动（默认：与当前系统相同）");
    CLI::Option* bios = sub->add_flag("--bios", args->bios, "用 BIOS 固件 (SeaBIOS) 启动");
    // CLI11 makes an exclusion mutual, so one call covers both orders on the command line.
    uefi->excludes(bios);
    CLI::Option* secure = sub->add_flag("--secure-boot", args->secure_boot,
                                        "用强制安全启动、带微软密钥的 OVMF 启动（隐含 --uefi）");
    secure->excludes(bios);
    CLI::Option* bits = sub->add_option("--efi-bits", args->efi_bits,
                                        "UEFI 固件的位数：32（32 位 UEFI，ovmf-ia32）或 64（默认：按磁盘上的引导文件，"
                                        "只有 32 位的 BOOTIA32.EFI / grubia32.efi 时为 32；隐含 --uefi）")
                            ->type_name("32|64")
                            ->check(CLI::Validator(
                                [](std::string& value) {
                                    // A validator accepts by returning an empty string; other text
                                    // is the reason for refusal. Only 32 or 64 can replace the
                                    // default 0.
                                    return value == "32" || value == "64" ? std::string() : value + "（应为 32 或 64）";
                                },
                                ""));
    bits->excludes(bios);
    sub->add_option("--until", args->until,
                    "到达这一阶段即停止并算通过：no_loader, grub_error, grub_menu, kernel_loaded, kernel_running, "
                    "userspace（默认 kernel_running）")
        ->type_name("STAGE")
        ->check(CLI::Validator(
            [](std::string& value) {
                return parse_boot_stage(value) ? std::string()
                                               : value + "（应为 no_loader、grub_error、grub_menu、kernel_loaded、"
                                                         "kernel_running 或 userspace）";
            },
            ""));
    sub->add_option("--timeout", args->timeout, "最长等待秒数（默认：KVM 120，软件模拟 300）")
        ->type_name("SEC")
        ->check(CLI::Validator(
            [](std::string& value) {
                return is_timeout_seconds(value) ? std::string()
                                                 : value + "（应为 1 到 " + std::to_string(MAX_TIMEOUT_SECONDS) +
                                                       " 之间的整数秒）";
            },
            ""));
    sub->add_flag("--json", args->json, "以一个 JSON 对象输出结果");
    sub->callback([args, &exit_code] { exit_code = run_verify_command(*args); });
}

}  // namespace grub_repair::cli
