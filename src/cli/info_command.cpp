/*
 * Collects facts about the running machine from the platform probes and prints them on standard
 * output, as indented JSON or as labelled lines. The subcommand's callback runs while CLI11 parses
 * and leaves the status in the caller's variable, so that variable must outlive the parse.
 */
#include "info_command.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_app.h"
#include "core/shown_values.h"
#include "platform/platform_probes.h"

namespace grub_repair::cli {
namespace {

int run_info(bool as_json) {
    // Probes first (their log lines come out as they run), then the summary.
    const std::string efi_bits = get_efi_word_size();
    const std::string cpu_arch = get_cpu_arch();
    const bool is_live = is_live_environment();
    const SecureBootState secure_boot = check_secure_boot_status();
    const bool live_is_uefi = is_efi_booted();
    const EfiParameters params = get_grub_efi_parameters();

    if (as_json) {
        // For scripts: the same facts, Secure Boot as null when it could not be found out.
        nlohmann::ordered_json j;
        j["architecture"] = cpu_arch;
        // A number here, and 64 for every answer but "32"; the text form prints the probe's string
        // unchanged.
        j["efi_bits"] = efi_bits == "32" ? 32 : 64;
        j["live_environment"] = is_live;
        // The explicit ordered_json gives both branches a common type, so nullptr becomes JSON
        // null.
        j["secure_boot"] = secure_boot.supported ? nlohmann::ordered_json(secure_boot.enabled) : nullptr;
        j["boot_mode"] = live_is_uefi ? "uefi" : "bios";
        j["efi_target"] = params.target;
        j["grub_file"] = params.grub_file;
        j["boot_file"] = params.boot_file;
        std::cout << j.dump(2) << std::endl;
        return EXIT_OK;
    }
    std::cout << "架构: " << cpu_arch << "\n"
              << "EFI位数: " << efi_bits << "位\n"
              << "Live环境: " << (is_live ? "是" : "否") << "\n"
              << "Secure Boot: "
              << secure_boot_text(secure_boot.supported ? std::optional<bool>(secure_boot.enabled) : std::nullopt,
                                  live_is_uefi)
              << "\n"
              << "启动模式: " << (live_is_uefi ? "UEFI" : "BIOS") << "\n"
              << "EFI 目标: " << params.target << "\n"
              << "GRUB 文件: " << params.grub_file << "\n"
              << "启动文件: " << params.boot_file << std::endl;
    return EXIT_OK;
}

}  // namespace

void add_info_command(CLI::App& app, int& exit_code) {
    CLI::App* info = app.add_subcommand("info", "显示本机的系统信息和选用的 EFI 参数");
    // Shared because the flag's binding and the callback both outlive this function; a local bool
    // would dangle by the time the command line is parsed.
    auto as_json = std::make_shared<bool>(false);
    info->add_flag("--json", *as_json, "以一个 JSON 对象输出");
    info->callback([&exit_code, as_json] { exit_code = run_info(*as_json); });
}

}  // namespace grub_repair::cli
