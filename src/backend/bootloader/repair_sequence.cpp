/*
 * Runs the whole GRUB repair inside the mounted target, from checks to a regenerated grub.cfg.
 * chroot_and_repair_grub validates the request, checks tools, kernels and BLS entries, then
 * installs for UEFI, BIOS or both, and finally writes the configuration. The installation stages
 * share one RepairState, which decides whether the run goes on and whether a firmware entry is
 * written. Stop requests are honoured only between stages. The order matters: os-prober is set up
 * before the installation and before grub.cfg is generated, because both use the outcome.
 */
#include "bootloader/repair_sequence.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "installed_system/encrypted_boot.h"
#include "installed_system/bls_entries.h"
#include "core/command_runner.h"
#include "core/device_path.h"
#include "bootloader/efi_entry_name.h"
#include "bootloader/other_systems_menu.h"
#include "installed_system/grub_tools.h"
#include "installed_system/kernel_restore.h"
#include "core/log.h"
#include "platform/platform_probes.h"
#include "installed_system/resolv_conf.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "bootloader/uefi_install.h"

namespace grub_repair {
namespace {

constexpr int BIOS_INSTALL_TIMEOUT = 60;
constexpr int UPDATE_GRUB_PROBE_TIMEOUT = 5;
constexpr int CONFIG_UPDATE_TIMEOUT = 120;

const char* flag_text(bool flag) { return flag ? "True" : "False"; }

// Puts the target's /etc/resolv.conf back however the sequence ends.
class ResolvConfRestorer {
public:
    explicit ResolvConfRestorer(const Target& target) : target_(target) {}
    ~ResolvConfRestorer() {
        // Destructors are noexcept by default, so an exception that got out of here would end the
        // program.
        try {
            restore_target_resolv_conf(target_);
        } catch (...) {
            // Never let the restore replace the sequence's own outcome.
        }
    }
    // A copy would put the file back a second time, and possibly too early, when the copy is
    // destroyed.
    ResolvConfRestorer(const ResolvConfRestorer&) = delete;
    ResolvConfRestorer& operator=(const ResolvConfRestorer&) = delete;

private:
    // Held by reference: the target must outlive this object.
    const Target& target_;
};

// Logs the text and returns the same text as the error, so the log and the caller's message agree.
OpResult fail(const std::string& text) {
    log_error(text);
    return {false, text};
}

// <mount point>/boot is a mount point when it is a directory (not a link)
// on another file system than the target's root.
bool boot_is_mount_point(const Target& target) {
    auto boot = stat_in_target(target.root(), "/boot", false);
    if (!boot || !S_ISDIR(boot->st_mode)) return false;
    auto root = stat_in_target(target.root(), "/");
    if (!root) return false;
    // st_dev identifies the file system an entry lives on, so a partition mounted on /boot has
    // another number than the root.
    return boot->st_dev != root->st_dev;
}

// Runs grub-install for i386-pc on the whole disk. When UEFI is the main mode, the outcome is only
// logged and `state` stays as it was; otherwise it sets the success flag or adds an error. The
// repair sequence reads `state`, not the return value.
bool install_bios(const Target& target, const std::string& target_disk, bool has_separate_boot,
                  bool is_uefi, RepairState& state) {
    log_step("安装 BIOS GRUB");
    std::vector<std::string> words = {target.grub_tools().install, "--target=i386-pc", "--recheck", "--force"};
    if (has_separate_boot) {
        log_info("独立 /boot 分区: 添加 --boot-directory=/boot 参数");
        words.push_back("--boot-directory=/boot");
    }
    words.push_back(target_disk);
    CommandResult result =
        target.run(words, "安装 BIOS GRUB 到 " + target_disk, BIOS_INSTALL_TIMEOUT);
    if (result.success) {
        log_success("✓ BIOS GRUB 安装成功到 " + target_disk);
        if (!is_uefi) state.grub_install_success = true;
        return true;
    }
    log_error("BIOS GRUB 安装失败: " + result.stderr_text);
    if (!is_uefi) state.install_errors.push_back("BIOS 模式: " + result.stderr_text);
    return false;
}

// /boot/grub wins when both directories exist, and it is also the answer when neither does.
std::string choose_config_path(const Target& target) {
    if (target_exists(target.root(), "/boot/grub")) return "/boot/grub/grub.cfg";
    if (target_exists(target.root(), "/boot/grub2")) return "/boot/grub2/grub.cfg";
    return "/boot/grub/grub.cfg";
}

// Picks the command that regenerates grub.cfg. Only Debian and Ubuntu targets are probed for
// update-grub; if the probe fails, they get the mkconfig tool like other distributions.
// update-grub chooses its output file itself, so `config_path` is passed only to mkconfig.
std::vector<std::string> config_command(const Target& target, const std::string& distro_type,
                                        const std::string& config_path) {
    if (distro_type == "debian" || distro_type == "ubuntu") {
        if (target.run({"which", "update-grub"}, "检查 update-grub",
                        UPDATE_GRUB_PROBE_TIMEOUT)
                .success) {
            return {"update-grub"};
        }
    }
    return {target.grub_tools().mkconfig, "-o", config_path};
}

OpResult update_config(const Target& target, const std::string& distro_type, std::string& config_path) {
    log_step("更新 GRUB 配置文件");
    // Set before the command runs, because the caller hands the same path to check_config
    // afterwards.
    config_path = choose_config_path(target);
    std::vector<std::string> words = config_command(target, distro_type, config_path);
    log_info("使用命令: " + join(words, " "));
    log_info("配置文件路径: " + config_path);
    CommandResult result = target.run(words, "更新GRUB配置文件", CONFIG_UPDATE_TIMEOUT);
    if (!result.success) {
        log_error("GRUB 配置文件更新失败: " + result.stderr_text);
        return {false, "GRUB配置文件更新失败: " + result.stderr_text};
    }
    log_success("✓ GRUB 配置文件更新成功");
    return {true, ""};
}

// Counts matches that don't overlap by continuing behind each one: "aa" occurs twice in "aaaa".
// The word must not be empty, or the search would not advance.
size_t count_occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
    return count;
}

// Looks at the new grub.cfg for the log only; a missing or unreadable file gives a warning and
// doesn't fail the repair.
void check_config(const Target& target, const std::string& config_path) {
    auto st = stat_in_target(target.root(), config_path);
    if (!st) {
        log_warning("  配置文件未找到: " + target.host_path(config_path));
        return;
    }
    log_info(fmt::format("  配置文件大小: {} bytes", static_cast<long long>(st->st_size)));
    std::string error;
    auto text = read_target_file(target.root(), config_path, &error);
    if (!text) {
        log_warning("  无法读取配置文件: " + error);
        return;
    }
    // A plain text count of the word, meant as a rough figure for the log.
    log_info(fmt::format("  发现 {} 个启动菜单项", count_occurrences(*text, "menuentry")));
}

std::string join_lines(const std::vector<std::string>& texts) { return join(texts, "\n"); }

}  // namespace

OpResult chroot_and_repair_grub(Target& target, const RepairRequest& request, const std::string& distro_type,
                                const StopRequested& stop_requested) {
    const RepairOptions& options = request.options;
    // An empty string stands for "no disk named" from here on.
    const std::string target_disk = request.disk.value_or("");
    const bool is_uefi = options.uefi;
    const std::string& efi_bootloader_id = options.bootloader_id;
    // Declared ahead of the first return, so its destructor runs on each way out of the function,
    // early failures and stops included.
    ResolvConfRestorer resolv_conf_restorer(target);
    // An empty `stop_requested` never stops the repair. The callback is asked anew at each check,
    // and a stop is logged before the caller returns stop_result.
    auto stopped = [&stop_requested] {
        if (!stop_requested || !stop_requested()) return false;
        log_warning("修复被中断，跳过剩余阶段");
        return true;
    };
    const OpResult stop_result{false, REPAIR_STOPPED_TEXT};
    target.enter_stage(RepairStage::Prepare);
    log_step("修复 GRUB",
             fmt::format("目标磁盘: {}, UEFI: {}, 发行版: {}", target_disk, flag_text(is_uefi), distro_type));
    if (!is_usable_efi_bootloader_id(efi_bootloader_id)) return fail(invalid_efi_bootloader_id_text(efi_bootloader_id));
    // The BIOS stage hands the disk to grub-install, in hybrid mode too.
    const bool disk_used = !is_uefi || (options.hybrid && !target_disk.empty());
    if (disk_used && !validate_device_path(target_disk)) return fail("无效的目标磁盘路径: " + target_disk);
    // Asked before the kernel, BLS and installation stages, so a refusal here comes ahead of their
    // changes.
    OpResult encrypted = check_encrypted_boot(target);
    if (!encrypted.ok) return encrypted;

    OpResult check = check_chroot_environment(target, distro_type);
    if (!check.ok) return {false, check.error};
    if (stopped()) return stop_result;
    log_info("使用 grub-install: " + target.grub_tools().install);
    log_info("使用 grub-mkconfig: " + target.grub_tools().mkconfig);

    // Detection can only add to the request's answer: a /boot the user named stays separate even
    // if no mount point is seen.
    bool has_separate_boot = request.separate_boot;
    if (boot_is_mount_point(target)) {
        has_separate_boot = true;
        log_info("检测到独立的 /boot 分区");
    }
    OpResult kernel = check_and_restore_kernel(target, distro_type, has_separate_boot);
    if (!kernel.ok) return fail("内核恢复失败: " + kernel.error);
    if (stopped()) return stop_result;
    // Unlike a failed kernel restore, a failure here is only a warning and the repair goes on.
    OpResult bls = restore_bls_entries(target, distro_type);
    if (!bls.ok) log_warning("BLS 恢复失败: " + bls.error);
    if (stopped()) return stop_result;

    const bool is_live_env = is_live_environment();
    if (is_live_env) log_info("检测到 Live 环境（无法访问 EFI 变量）");

    // The hybrid option turns on both stages whichever mode is the main one: uefi=false with
    // hybrid=true gives UEFI and BIOS, uefi=true without hybrid gives UEFI alone.
    const bool uefi_stage = is_uefi || options.hybrid;
    const bool bios_stage = !is_uefi || options.hybrid;
    // Filled by prepare_uefi and left at its defaults in a pure BIOS repair, where the later uses
    // are guarded by the same `uefi_stage` condition.
    EfiParameters params;
    if (uefi_stage) {
        OpResult prepared = prepare_uefi(target, distro_type, params);
        if (!prepared.ok) return prepared;
        if (stopped()) return stop_result;
    }
    // Must come before update_config, since the generator reads /etc/default/grub, and before
    // install_uefi_grub, whose fallback plan takes the result as an input.
    const bool menu_carries_others = keep_other_systems_in_menu(target, request, distro_type, params, uefi_stage);
    RepairState state;
    target.enter_stage(RepairStage::InstallGrub);
    if (uefi_stage) install_uefi_grub({target, request, is_live_env, menu_carries_others}, params, state);
    // Asked here only when both stages run; with a single stage, the check after the BIOS step
    // does the job and the question isn't put twice.
    if (uefi_stage && bios_stage && stopped()) return stop_result;
    if (bios_stage) install_bios(target, target_disk, has_separate_boot, is_uefi, state);
    if (stopped()) return stop_result;

    // The collected errors matter only here. An attempt that failed before another one succeeded
    // leaves its text in the list but doesn't fail the repair.
    if (!state.grub_install_success) {
        const std::string summary = join_lines(state.install_errors);
        log_error("所有 GRUB 安装尝试均失败:\n" + summary);
        return {false, "GRUB 安装失败:\n" + summary};
    }
    log_success("✓ GRUB 安装阶段完成");
    if (uefi_stage) report_efi_files(target, efi_bootloader_id);

    std::string config_path;
    target.enter_stage(RepairStage::GenerateConfig);
    OpResult config = update_config(target, distro_type, config_path);
    // Returning here also means that no firmware entry is written for an installation whose menu
    // could not be generated.
    if (!config.ok) return config;
    check_config(target, config_path);
    std::optional<FirmwareEntry> entry;
    // Tests the UEFI result, not the general success flag, because a BIOS installation alone can
    // set that one.
    if (state.uefi_installed && options.firmware_entry) {
        entry = write_firmware_boot_entry(target, params, efi_bootloader_id);
    } else if (state.uefi_installed) {
        log_info("已按选项跳过固件启动项");
    }
    // `entry` is empty when the option was off, the UEFI installation failed or no entry could be
    // written; the hints then leave out the entry line.
    if (uefi_stage) show_uefi_completion_hints(target, efi_bootloader_id, params, entry);
    return {true, ""};
}

}  // namespace grub_repair
