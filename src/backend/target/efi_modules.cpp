// GRUB's module directory for the EFI target, installed with the target's
// package manager when a system installed in BIOS mode lacks it.
#include "target/efi_modules.h"

#include <optional>
#include <vector>

#include "target/target.h"
#include "core/command_runner.h"
#include "target/distro_detect.h"
#include "core/log.h"
#include "target/resolv_conf.h"
#include "core/target_path.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

constexpr int REFRESH_TIMEOUT = 120;
constexpr int INSTALL_TIMEOUT = 300;

// The same package names serve whatever the EFI target is.
std::optional<std::vector<std::string>> efi_packages_map(const std::string& distro_type) {
    if (is_redhat_family(distro_type)) return std::vector<std::string>{"grub2-efi-x64", "grub2-efi-x64-modules", "shim-x64"};
    if (is_debian_family(distro_type)) return std::vector<std::string>{"grub-efi-amd64", "shim-signed"};
    if (is_arch_family(distro_type)) return std::vector<std::string>{"grub", "efibootmgr"};
    // No value makes provide_modules give up before it touches the target's DNS or runs a package
    // manager.
    return std::nullopt;
}

std::vector<std::string> with_packages(std::vector<std::string> words, const std::vector<std::string>& packages) {
    words.insert(words.end(), packages.begin(), packages.end());
    return words;
}

// Runs the family's commands; the installation command's outcome decides.
CommandResult install_packages(const Target& target, const std::string& distro_type,
                               const std::vector<std::string>& packages) {
    std::vector<std::string> install;
    if (is_redhat_family(distro_type)) {
        install = with_packages({"yum", "install", "-y"}, packages);
    } else if (is_debian_family(distro_type)) {
        // The outcome is ignored on purpose of the flow: when the refresh fails, the installation
        // is still tried with the package lists the target already has.
        target.run({"apt-get", "update"}, "更新包列表", REFRESH_TIMEOUT);
        install = with_packages({"apt-get", "install", "-y"}, packages);
    } else {
        // Only the Arch family gets here, since efi_packages_map has already turned away types
        // outside the three families. -Sy refreshes the package databases in the same command, so
        // no separate update is run.
        install = with_packages({"pacman", "-Sy", "--noconfirm"}, packages);
    }
    return target.run(install, "安装 UEFI GRUB 包", INSTALL_TIMEOUT);
}

// A failed copy is only logged, and the installation goes ahead with the target's own resolver
// settings. The original stays kept until restore_target_resolv_conf is called for this mount
// point, which does not happen here.
void copy_live_dns(const Target& target) {
    if (!live_resolv_conf_exists()) return;
    std::string error;
    if (replace_target_resolv_conf(target, &error)) {
        log_info("已复制 DNS 配置到 chroot 环境");
    } else {
        log_debug("复制 DNS 配置失败: " + error);
    }
}

OpResult provide_modules(const Target& target, const std::string& distro_type,
                         const EfiParameters& efi_parameters) {
    // modinfo.sh stands for the whole module directory. This path is relative to the target's
    // root, as target_exists expects; module_dir is the same place seen from the host and serves
    // the log messages only.
    const std::string modinfo = "/usr/lib/grub/" + efi_parameters.target + "/modinfo.sh";
    const std::string module_dir = target.host_path("/usr/lib/grub/" + efi_parameters.target);
    if (target_exists(target.root(), modinfo)) {
        log_success("✓ UEFI GRUB 模块已存在: " + module_dir);
        return {true, ""};
    }
    log_warning("UEFI GRUB 模块不存在: " + module_dir);
    log_info("尝试安装 UEFI GRUB 模块包...");
    auto packages = efi_packages_map(distro_type);
    if (!packages) {
        log_warning("未知的发行版 '" + distro_type + "'，无法自动安装 EFI 模块");
        return {false, "无法确定 " + distro_type + " 的 EFI 包名"};
    }
    log_info("将安装以下 EFI 包: " + join(*packages, ", "));
    // Has to come before the installation, because the package manager resolves its mirrors' names
    // from inside the target.
    copy_live_dns(target);
    CommandResult installed = install_packages(target, distro_type, *packages);
    if (!installed.success) {
        log_error("UEFI GRUB 包安装失败");
        return {false, "无法安装 UEFI GRUB 包: " + installed.stderr_text};
    }
    // A successful package command is not enough: the package names do not depend on
    // efi_parameters.target, so the directory for this target may still be absent afterwards. The
    // marker file decides.
    if (target_exists(target.root(), modinfo)) {
        log_success("✓ UEFI GRUB 模块安装成功");
        return {true, ""};
    }
    log_error("UEFI GRUB 模块安装后仍不存在");
    return {false, "UEFI 模块安装失败"};
}

}  // namespace

// A BIOS run succeeds without any check. The parameters are looked up only after that test, so
// get_grub_efi_parameters is not called for BIOS.
OpResult check_and_install_efi_modules(const Target& target, const std::string& distro_type, bool is_uefi) {
    if (!is_uefi) return {true, ""};
    log_step("检查 UEFI GRUB 模块");
    return provide_modules(target, distro_type, get_grub_efi_parameters());
}

// Same steps with the caller's own EFI parameters, for a target that should not depend on the
// lookup.
OpResult check_and_install_efi_modules(const Target& target, const std::string& distro_type, bool is_uefi,
                                       const EfiParameters& efi_parameters) {
    if (!is_uefi) return {true, ""};
    log_step("检查 UEFI GRUB 模块");
    return provide_modules(target, distro_type, efi_parameters);
}

}  // namespace grub_repair
