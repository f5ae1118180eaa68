// The verify result as the command line prints it: exit status, JSON and text.
#include <cmath>
#include <cstdio>

#include "core/enum_names.h"
#include "core/text_util.h"
#include "run/verify/verify_run.h"

namespace grub_repair {
namespace {

// Rounds to the nearest second, halves away from zero: 12.5 gives "13", 12.4 gives "12".
std::string whole_seconds(double seconds) { return std::to_string(static_cast<long>(std::lround(seconds))); }

// Used in both directions, by `verify_boot_path_name` for the JSON and by `parse_verify_boot_path`
// to read a name back. A new path needs a row here and a case in `boot_path_text`.
constexpr EnumName<VerifyBootPath> BOOT_PATH_NAMES[] = {
    {VerifyBootPath::None, "none"},
    {VerifyBootPath::Mbr, "mbr"},
    {VerifyBootPath::Fallback, "fallback"},
    {VerifyBootPath::TemporaryEntry, "temporary_entry"},
    {VerifyBootPath::Entry, "entry"},
};

// The firmware matters for the fallback path alone, where 32-bit UEFI looks for another file name
// than the two 64-bit builds.
std::string_view boot_path_text(VerifyBootPath path, VerifyFirmware firmware) {
    switch (path) {
        case VerifyBootPath::Mbr: return "BIOS 执行了磁盘 MBR 中的引导代码";
        case VerifyBootPath::Fallback:
            return firmware == VerifyFirmware::Ovmf32 ? "固件按后备路径找到了 \\EFI\\BOOT\\BOOTIA32.EFI"
                                                      : "固件按后备路径找到了 \\EFI\\BOOT\\BOOTX64.EFI";
        case VerifyBootPath::TemporaryEntry: return "没有后备引导文件，经临时启动项（只在本次的固件变量副本中）启动";
        case VerifyBootPath::Entry: return "固件经启动项启动";
        case VerifyBootPath::None: break;
    }
    return "没有引导程序被启动";
}

}  // namespace

std::string_view verify_boot_path_name(VerifyBootPath path) { return name_in(BOOT_PATH_NAMES, path); }

std::optional<VerifyBootPath> parse_verify_boot_path(std::string_view name) {
    return parse_in(BOOT_PATH_NAMES, name);
}

// 130 follows the shell's convention for an interrupt, 128 + SIGINT (2). A goal not reached and a
// failed run share 1; the JSON "message" or the text tells them apart.
int verify_exit_code(const VerifyOutcome& outcome) {
    switch (outcome.status) {
        case VerifyStatus::GoalReached: return 0;
        case VerifyStatus::Refused: return 2;
        case VerifyStatus::MissingTools: return 8;  // 3 is "the target could not be mounted" elsewhere
        case VerifyStatus::Interrupted: return 130;
        case VerifyStatus::GoalNotReached:
        case VerifyStatus::Failed: break;
    }
    return 1;
}

// The ordered type prints the keys in the order they are set here. Without any sighting "stage" is
// null while "evidence" is an empty string, so a reader should test "stage".
nlohmann::ordered_json verify_outcome_to_json(const VerifyOutcome& outcome) {
    nlohmann::ordered_json j;
    j["stage"] = outcome.furthest ? nlohmann::ordered_json(std::string(boot_stage_name(outcome.furthest->stage)))
                                  : nlohmann::ordered_json(nullptr);
    j["evidence"] = outcome.furthest ? outcome.furthest->evidence : std::string();
    j["reached_goal"] = outcome.status == VerifyStatus::GoalReached;
    j["goal"] = std::string(boot_stage_name(outcome.goal));
    j["firmware"] = std::string(verify_firmware_name(outcome.firmware));
    j["boot_path"] = std::string(verify_boot_path_name(outcome.boot_path));
    // Keeps one decimal: 12.34 becomes 123.4, rounds to 123 and is stored as 12.3.
    j["seconds"] = std::round(outcome.seconds * 10) / 10;
    j["stage_seconds"] = std::round(outcome.stage_seconds * 10) / 10;
    j["timed_out"] = outcome.timed_out;
    j["last_error"] = outcome.last_error ? nlohmann::ordered_json(outcome.last_error->evidence)
                                         : nlohmann::ordered_json(nullptr);
    j["boot_option"] = outcome.boot_option;
    j["loader"] = outcome.loader;
    j["accelerator"] = outcome.kvm ? "kvm" : "tcg";
    j["memory_mib"] = outcome.memory_mib;
    j["message"] = outcome.message;
    // Present only when something is missing; readers must not expect the key otherwise.
    if (!outcome.missing.empty()) j["missing_packages"] = outcome.missing.packages;
    return j;
}

std::string verify_progress_line(const StageSighting& sighting, double seconds) {
    char at[32];
    // Width 4 lines the entries up: 7.6 seconds gives "[   8s] ". The buffer holds even the
    // longest `long`, 20 characters with its sign plus 4 around it and the null.
    std::snprintf(at, sizeof(at), "[%4lds] ", static_cast<long>(std::lround(seconds)));
    // On the way, the first two stages are not yet failures: the firmware
    // starts a loader, GRUB starts.
    std::string label(boot_stage_label(sighting.stage));
    // A sighting marked as an error keeps the stage's own label, so a real failure at these two
    // stages still reads as one.
    if (!sighting.error && sighting.stage == BootStage::NoLoader) label = "固件开始引导";
    if (!sighting.error && sighting.stage == BootStage::GrubError) label = "GRUB 已启动";
    return at + label + ": " + sighting.evidence;
}

// Builds the report from the top down: verdict, furthest stage with its evidence, last error,
// firmware and boot path, message, then time and machine.
std::string verify_outcome_text(const VerifyOutcome& outcome) {
    std::string text;
    // These outcomes have no boot to report on, so the message is the whole text and the fields
    // below are not read.
    if (outcome.status == VerifyStatus::Refused || outcome.status == VerifyStatus::MissingTools ||
        outcome.status == VerifyStatus::Failed) {
        return outcome.message + "\n";
    }
    if (outcome.status == VerifyStatus::GoalReached)
        text += "✓ 验证通过：到达「" + std::string(boot_stage_label(outcome.goal)) + "」\n";
    else if (outcome.status == VerifyStatus::Interrupted)
        text += "验证已中断\n";
    else
        text += "✗ 没有到达「" + std::string(boot_stage_label(outcome.goal)) + "」" +
                (outcome.timed_out ? "（" + whole_seconds(outcome.seconds) + " 秒后超时）" : "（虚拟机已自行结束）") +
                "\n";
    if (outcome.furthest)
        text += "最远阶段: " + std::string(boot_stage_label(outcome.furthest->stage)) + " (" +
                std::string(boot_stage_name(outcome.furthest->stage)) + ")，第 " +
                whole_seconds(outcome.stage_seconds) + " 秒\n证据: " + outcome.furthest->evidence + "\n";
    else
        text += "最远阶段: 没有任何输出（固件之后屏幕和串口都没有内容）\n";
    // Left out when the furthest stage already showed the same evidence, which would otherwise be
    // printed twice.
    if (outcome.last_error && (!outcome.furthest || outcome.last_error->evidence != outcome.furthest->evidence))
        text += "最后的错误: " + outcome.last_error->evidence + "\n";
    text += "固件: " + std::string(verify_firmware_name(outcome.firmware)) + "；" +
            std::string(boot_path_text(outcome.boot_path, outcome.firmware));
    // `run_verify` fills the option in for UEFI boots where a start was seen; for BIOS it stays
    // empty and the brackets are dropped.
    if (!outcome.boot_option.empty()) text += " (" + outcome.boot_option + ")";
    text += "\n";
    // A run that went through can carry a message too, such as a temporary entry that could not be
    // added or the overlay limit.
    if (!outcome.message.empty()) text += outcome.message + "\n";
    text += "用时 " + whole_seconds(outcome.seconds) + " 秒（" + (outcome.kvm ? "KVM" : "软件模拟") + "，内存 " +
            std::to_string(outcome.memory_mib) + " MiB）；磁盘只读打开，写入都进了已删除的临时覆盖层\n";
    return text;
}

}  // namespace grub_repair
