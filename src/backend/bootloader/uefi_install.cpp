/*
 * Installs GRUB for UEFI by trying grub-install in several forms until one works.
 * install_uefi_grub first asks the fallback plan whether EFI/BOOT may be written; that answer
 * selects the live-environment attempt, allows or bars the removable form in run_ladder, and
 * decides on the final fallback copy. The attempts record success and error texts in the shared
 * RepairState, and those texts in turn open the way to a manual installation when they mention
 * Secure Boot. prepare_uefi has to run first, since it fills the parameters that the other steps
 * use. The two reporting functions only log what they find on the ESP.
 */
#include "bootloader/uefi_install.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/command_runner.h"
#include "bootloader/efi_copy.h"
#include "bootloader/efi_fallback.h"
#include "bootloader/fallback_plan.h"
#include "installed_system/efi_modules.h"
#include "installed_system/grub_tools.h"
#include "core/log.h"
#include "bootloader/manual_efi_install.h"
#include "bootloader/shim_chain.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "storage/esp_paths.h"

namespace grub_repair {
namespace {

constexpr int GRUB_INSTALL_TIMEOUT = 60;

// `standard` installs into EFI/<id> and lets grub-install register a firmware entry, `no_nvram`
// does the same without the entry, and `removable` installs to the removable-media path instead.
enum class InstallForm { standard, removable, no_nvram };

// Builds the argument list for one form. With target "x86_64-efi" and id "GRUB", no_nvram gives
// --target=x86_64-efi, --efi-directory=<ESP_MOUNT>, --bootloader-id=GRUB, --force and --no-nvram,
// in that order.
std::vector<std::string> install_words(InstallForm form, const std::string& grub_install, const std::string& efi_target,
                                       const std::string& id) {
    std::vector<std::string> words = {grub_install, "--target=" + efi_target,
                                      "--efi-directory=" + ESP_MOUNT};
    if (form == InstallForm::removable) {
        words.push_back("--removable");
        words.push_back("--force");
        // Returns before the id is added: the removable path is fixed, so a bootloader id has no
        // part in it.
        return words;
    }
    words.push_back("--bootloader-id=" + id);
    words.push_back("--force");
    if (form == InstallForm::no_nvram) words.push_back("--no-nvram");
    return words;
}

CommandResult run_attempt(const UefiInstallInputs& in, const EfiParameters& params, InstallForm form,
                          const std::string& description) {
    const std::string& id = in.request.options.bootloader_id;
    return in.target.run(install_words(form, in.target.grub_tools().install, params.target, id), description,
                         GRUB_INSTALL_TIMEOUT);
}

// Logs the state of the ESP before the installation. A missing or unreadable directory is only
// warned about, and the attempts go ahead regardless.
void report_efi_dir(const Target& target) {
    const std::string shown = target.host_path(ESP_EFI_DIR);
    if (!target_exists(target.root(), ESP_EFI_DIR)) {
        log_warning("✗ EFI 目录不存在: " + shown);
        return;
    }
    log_info("✓ EFI 目录存在: " + shown);
    std::string error;
    if (auto names = list_target_dir(target.root(), ESP_EFI_DIR, &error)) {
        log_info("  当前 EFI 目录内容: " + format_text_list(*names));
    } else {
        log_warning("  无法列出 EFI 目录: " + error);
    }
}

// The first, preferred attempt in a live environment, where no NVRAM entry
// can be written.
void try_live_removable(const UefiInstallInputs& in, const EfiParameters& params, RepairState& state) {
    log_info("Live 环境: 优先使用 --removable 模式");
    CommandResult result = run_attempt(in, params, InstallForm::removable, "安装 UEFI GRUB (removable 模式)");
    if (!result.success) {
        log_warning("removable 模式失败，尝试标准模式");
        // Kept for more than the final summary: mentions_secure_boot later searches these texts to
        // decide on the manual path.
        state.install_errors.push_back("removable 模式: " + result.stderr_text);
        // Success stays false, which is what sends the caller on to run_ladder.
        return;
    }
    state.grub_install_success = true;
    log_success("✓ removable 模式安装成功");
    log_info("尝试安装标准模式作为备选...");
    // The result is dropped on purpose: the removable installation already counts as success, and
    // this run only adds a copy under EFI/<id>.
    run_attempt(in, params, InstallForm::no_nvram, "安装标准模式 (no-nvram)");
}

// In a live environment that must leave EFI/BOOT alone: GRUB goes into
// EFI/<id> without touching NVRAM (the firmware entry is written later).
void try_live_no_nvram(const UefiInstallInputs& in, const EfiParameters& params, RepairState& state) {
    log_info("Live 环境: 不写入 EFI/BOOT，使用 --no-nvram 安装到 EFI/" + in.request.options.bootloader_id);
    CommandResult result = run_attempt(in, params, InstallForm::no_nvram, "安装 UEFI GRUB（不带NVRAM）");
    // As in the removable variant, a failure is recorded and left to run_ladder; success means the
    // ladder isn't run at all.
    if (!result.success) {
        log_warning("no-nvram 模式失败，尝试标准模式");
        state.install_errors.push_back("no-nvram 模式: " + result.stderr_text);
        return;
    }
    state.grub_install_success = true;
    log_success("✓ no-nvram 模式安装成功");
}

// Tries standard, then removable, then no-nvram, and stops at the first success. `removable` is
// false when EFI/BOOT must be left alone, and the second rung is then skipped. After a failed live
// attempt the ladder starts from the top, so the form that just failed is tried once more.
void run_ladder(const UefiInstallInputs& in, const EfiParameters& params, RepairState& state, bool removable) {
    log_info("尝试 1/3: 标准 UEFI 安装...");
    CommandResult result = run_attempt(in, params, InstallForm::standard, "安装 UEFI GRUB（标准模式）");
    if (result.success) {
        state.grub_install_success = true;
        log_success("✓ 标准安装成功");
        return;
    }
    state.install_errors.push_back("标准模式: " + result.stderr_text);
    log_warning("标准安装失败: " + result.stderr_text);
    if (removable) {
        log_info("尝试 2/3: Live环境/可移动模式（--removable）...");
        result = run_attempt(in, params, InstallForm::removable, "安装 UEFI GRUB（可移动模式）");
        if (result.success) {
            state.grub_install_success = true;
            log_success("✓ 可移动模式安装成功");
            log_info("  GRUB 已安装到 /EFI/Boot/" + params.boot_file);
            return;
        }
        state.install_errors.push_back("removable 模式: " + result.stderr_text);
    } else {
        log_info("跳过 2/3: 可移动模式（--removable）会写入 EFI/BOOT");
    }
    log_info("尝试 3/3: 使用 --no-nvram 选项...");
    result = run_attempt(in, params, InstallForm::no_nvram, "安装 UEFI GRUB（不带NVRAM）");
    if (result.success) {
        state.grub_install_success = true;
        log_success("✓ no-nvram 模式安装成功");
        return;
    }
    state.install_errors.push_back("no-nvram 模式: " + result.stderr_text);
}

// A case-sensitive search through the stderr of the failed attempts; one match is enough.
bool mentions_secure_boot(const std::vector<std::string>& errors) {
    for (const auto& text : errors) {
        if (contains(text, "Secure Boot")) return true;
    }
    return false;
}

// Last resort, placing the images without grub-install. Its failure is logged but not added to
// install_errors, so the final summary holds the messages of the grub-install attempts.
void try_manual_install(const UefiInstallInputs& in, const EfiParameters& params, RepairState& state) {
    log_info("grub2-install 不支持 Secure Boot，尝试手动安装 EFI 文件...");
    if (manual_install_efi_files(in.target, params.target, params.grub_file, params.boot_file,
                                  in.request.options.bootloader_id)) {
        state.grub_install_success = true;
        log_success("✓ 手动 EFI 文件安装成功");
    } else {
        log_error("手动 EFI 文件安装失败");
    }
}

// Lists the ".efi" files of one directory; true when at least one was shown.
bool report_dir_images(const Target& target, const std::string& dir) {
    log_info("  检查目录: " + target.host_path(dir));
    std::string error;
    auto names = list_target_dir(target.root(), dir, &error);
    if (!names) {
        log_warning("    无法列出: " + error);
        return false;
    }
    bool shown = false;
    for (const auto& name : *names) {
        // Other files in the directory are passed over and don't count as a find.
        if (!has_efi_suffix(name)) continue;
        auto st = stat_in_target(target.root(), dir + "/" + name);
        // An image that can't be examined ends the listing of this directory, but images already
        // logged still count in the result.
        if (!st) {
            log_warning("    无法列出: " + std::string(std::strerror(errno)));
            return shown;
        }
        log_info(fmt::format("    ✓ EFI文件: {} ({} bytes)", name, static_cast<long long>(st->st_size)));
        shown = true;
    }
    return shown;
}

}  // namespace

// Overwrites `params` with the machine's values before checking the modules, so the caller gets
// them even when the check fails. The installation must not start after a failure here.
OpResult prepare_uefi(const Target& target, const std::string& distro_type, EfiParameters& params) {
    params = get_grub_efi_parameters();
    log_info(fmt::format("EFI 参数: target={}, grub={}, boot={}", params.target, params.grub_file, params.boot_file));
    OpResult modules = check_and_install_efi_modules(target, distro_type, true, params);
    if (!modules.ok) {
        std::string error = "UEFI 模块检查失败: " + modules.error;
        log_error(error);
        return {false, error};
    }
    return {true, ""};
}

void install_uefi_grub(const UefiInstallInputs& in, const EfiParameters& params, RepairState& state) {
    log_step("安装 UEFI GRUB");
    report_efi_dir(in.target);
    // Decided before the first run: --removable writes EFI/BOOT as the copy does.
    const FallbackPlan plan = plan_fallback(in.target, in.request, params, in.menu_carries_others);
    // One answer governs three places: which live attempt runs, whether the ladder may use
    // --removable, and whether the fallback files are copied at the end.
    const bool boot_dir_writable = writes_fallback(plan.action);
    if (in.is_live_env && boot_dir_writable) try_live_removable(in, params, state);
    if (in.is_live_env && !boot_dir_writable) try_live_no_nvram(in, params, state);
    // Outside a live environment this is the first attempt. In one, it runs only if the live
    // attempt above failed.
    if (!state.grub_install_success) run_ladder(in, params, state, boot_dir_writable);
    // Needs both conditions: no attempt worked, and at least one error text names Secure Boot.
    // Other failures end without a manual try.
    if (!state.grub_install_success && mentions_secure_boot(state.install_errors)) try_manual_install(in, params, state);
    // Taken now because the BIOS stage may set grub_install_success later; this flag keeps the
    // result of the UEFI stage alone. It relies on `state` being fresh on entry.
    state.uefi_installed = state.grub_install_success;
    if (state.grub_install_success && boot_dir_writable) {
        log_info("安装 EFI fallback 文件...");
        // Runs after success has been recorded, so the outcome of the copy doesn't change `state`.
        install_efi_fallback(in.target, params.grub_file, params.boot_file, in.request.options.bootloader_id);
    }
}

void report_efi_files(const Target& target, const std::string& efi_bootloader_id) {
    const std::string id_lower = to_lower_ascii(efi_bootloader_id);
    // Covers the id as given and in lower case. On FAT, which ignores case, "GRUB" and "grub" are
    // the same directory, so its images can be logged more than once.
    const std::vector<std::string> dirs = {ESP_EFI_DIR + "/" + efi_bootloader_id, ESP_EFI_DIR + "/" + id_lower,
                                           esp_boot_dir(target.root()), ESP_MOUNT + "/efi/" + id_lower};
    bool any = false;
    for (const auto& dir : dirs) {
        // The existence test keeps spellings that aren't there from producing "cannot list"
        // warnings.
        if (target_exists(target.root(), dir) && report_dir_images(target, dir)) any = true;
    }
    if (!any) log_warning("  未找到任何 .efi 文件，安装可能有问题");
}

// Picks its advice from the files now on the ESP, not from the attempt that succeeded. If the
// removable-path image exists, its advice wins, even when EFI/<id> holds an image too; if neither
// exists, only the general troubleshooting part is logged.
void show_uefi_completion_hints(const Target& target, const std::string& efi_bootloader_id,
                                 const EfiParameters& params, const std::optional<FirmwareEntry>& firmware_entry) {
    log_step("UEFI 修复完成提示");
    log_info("GRUB EFI 文件已安装到 EFI 分区");
    if (firmware_entry) {
        log_info(fmt::format("已写入固件启动项 Boot{} '{}' -> {}，并设为第一启动项", firmware_entry->number,
                             firmware_entry->label, firmware_entry->loader_path));
    }
    if (target_exists(target.root(), esp_boot_dir(target.root()) + "/" + params.boot_file)) {
        log_info("");
        log_info("【重要】使用可移动模式安装 (EFI Fallback)");
        log_info("启动方法：");
        log_info("  1. 在BIOS中选择 'UEFI Hard Drive' 或 'UEFI OS' 启动");
        log_info("  2. 如果有多块硬盘，选择正确的硬盘");
        log_info("  3. 确保启动模式为 UEFI（不是 Legacy/CSM）");
    } else if (target_exists(target.root(), ESP_EFI_DIR + "/" + efi_bootloader_id + "/" + params.grub_file)) {
        log_info("");
        log_info(fmt::format("【重要】使用标准模式安装 (/{}/{})", efi_bootloader_id, params.grub_file));
        log_info("启动方法：");
        log_info(fmt::format("  1. 在BIOS启动菜单中选择 '{}' 或 'Linux' 启动项", efi_bootloader_id));
        log_info("  2. 如果没有该选项，需要手动添加启动项");
        // Firmware setup screens expect backslashes, so the path is shown that way:
        // \EFI\GRUB\grubx64.efi for id "GRUB" on x64.
        log_info(fmt::format("     路径: \\EFI\\{}\\{}", efi_bootloader_id, params.grub_file));
    }
    log_info("");
    log_info("故障排除：");
    log_info("  • 如果仍无法启动，请检查：");
    log_info("    - BIOS 是否设置为 UEFI 启动模式（非 Legacy/CSM）");
    // What Secure Boot needs depends on the chain installed: the signed shim
    // boots with it on; GRUB alone does not.
    const std::string shim = shim_chain_names(params.grub_file).shim;
    // Looks for the shim under the bootloader id only; a shim elsewhere on the ESP doesn't change
    // the advice.
    if (target_exists(target.root(), ESP_EFI_DIR + "/" + efi_bootloader_id + "/" + shim)) {
        log_info("    - 已安装带签名的 shim 启动链，安全启动 (Secure Boot) 可保持开启；若固件仍拒绝启动，"
                 "请在固件设置中允许第三方 UEFI 证书（Microsoft UEFI CA）");
    } else {
        log_info("    - 安全启动 (Secure Boot) 是否已禁用");
    }
    log_info("    - EFI 分区格式是否为 FAT32");
}

}  // namespace grub_repair
