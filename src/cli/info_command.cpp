#include "info_command.h"

#include <iostream>
#include <string>

#include "cli_app.h"
#include "platform/platform_probes.h"

namespace grub_repair::cli {
namespace {

int run_info() {
    // Probes first (their log lines come out as they run), then the summary.
    const std::string efi_bits = get_efi_word_size();
    const std::string cpu_arch = get_cpu_arch();
    const bool is_live = is_live_environment();
    const SecureBootState secure_boot = check_secure_boot_status();
    const bool live_is_uefi = is_efi_booted();
    const EfiParameters params = get_grub_efi_parameters();

    std::cout << "架构: " << cpu_arch << "\n"
              << "EFI位数: " << efi_bits << "位\n"
              << "Live环境: " << (is_live ? "是" : "否") << "\n"
              << "Secure Boot: " << (secure_boot.enabled ? "已启用" : "已禁用/不支持") << "\n"
              << "启动模式: " << (live_is_uefi ? "UEFI" : "BIOS") << "\n"
              << "EFI 目标: " << params.target << "\n"
              << "GRUB 文件: " << params.grub_file << "\n"
              << "启动文件: " << params.boot_file << std::endl;
    return EXIT_OK;
}

}  // namespace

void add_info_command(CLI::App& app, int& exit_code) {
    CLI::App* info = app.add_subcommand("info", "显示本机的系统信息和选用的 EFI 参数");
    info->callback([&exit_code] { exit_code = run_info(); });
}

}  // namespace grub_repair::cli
