// GRUB's module directory for the EFI target, installed with the target's
// package manager when a system installed in BIOS mode lacks it.
#include "installed_system/efi_modules.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "installed_system/target.h"
#include "core/command_runner.h"
#include "installed_system/distro_detect.h"
#include "core/log.h"
#include "platform/platform_probes.h"
#include "platform/system_root.h"
#include "installed_system/resolv_conf.h"
#include "core/target_path.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

constexpr int REFRESH_TIMEOUT = 120;
constexpr int INSTALL_TIMEOUT = 300;

// efivarfs file of the UEFI global variable SecureBoot: four attribute
// bytes, then the value; 1 when the firmware enforces Secure Boot.
constexpr const char* SECURE_BOOT_VARIABLE =
    "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Packages by family: the base row serves whatever the EFI target is; the
// Secure Boot row is what a signed chain needs on top of it. The Red Hat
// family's GRUB and shim packages are signed already; the Arch family ships
// no signed chain.
struct EfiPackageRow {
    std::vector<std::string> base;
    std::vector<std::string> secure_boot;
};

std::string debian_efi_arch(const std::string& efi_target) {
    if (efi_target == "i386-efi") return "ia32";
    if (efi_target == "arm64-efi") return "arm64";
    if (efi_target == "loongarch64-efi") return "loong64";
    return "amd64";
}

std::optional<EfiPackageRow> efi_packages_map(const std::string& distro_type, const std::string& efi_target) {
    if (is_redhat_family(distro_type)) return EfiPackageRow{{"grub2-efi-x64", "grub2-efi-x64-modules", "shim-x64"}, {}};
    if (is_debian_family(distro_type)) {
        return EfiPackageRow{{"grub-efi-amd64", "shim-signed"}, {"grub-efi-" + debian_efi_arch(efi_target) + "-signed"}};
    }
    if (is_arch_family(distro_type)) return EfiPackageRow{{"grub", "efibootmgr"}, {}};
    return std::nullopt;
}

bool live_secure_boot_on() {
    std::ifstream variable(system_path(SECURE_BOOT_VARIABLE), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(variable)), std::istreambuf_iterator<char>());
    return bytes.size() >= 5 && bytes[4] == 1;
}

// shim as the distribution's package leaves it, signed or not.
bool target_has_shim(const Target& target, const std::string& efi_target) {
    for (const auto& entry : EFI_ARCH_PARAMETERS) {
        if (entry.row.target != efi_target) continue;
        const std::string shim = "/usr/lib/shim/" + std::string(entry.row.shim_file);
        return target_exists(target.root(), shim + ".signed") || target_exists(target.root(), shim);
    }
    return false;
}

// A signed chain is wanted when the live firmware enforces Secure Boot or
// the target already boots through shim.
std::vector<std::string> packages_to_install(const Target& target, const EfiPackageRow& row,
                                             const std::string& efi_target) {
    std::vector<std::string> packages = row.base;
    if (row.secure_boot.empty()) return packages;
    const bool secure_boot = live_secure_boot_on();
    if (!secure_boot && !target_has_shim(target, efi_target)) return packages;
    log_info(std::string(secure_boot ? "Secure Boot 已启用" : "目标系统已装 shim") +
             "，需要签名的 GRUB: " + join(row.secure_boot, ", "));
    packages.insert(packages.end(), row.secure_boot.begin(), row.secure_boot.end());
    return packages;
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
        target.run({"apt-get", "update"}, "更新包列表", REFRESH_TIMEOUT);
        install = with_packages({"apt-get", "install", "-y"}, packages);
    } else {
        install = with_packages({"pacman", "-Sy", "--noconfirm"}, packages);
    }
    return target.run(install, "安装 UEFI GRUB 包", INSTALL_TIMEOUT);
}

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
    const std::string modinfo = "/usr/lib/grub/" + efi_parameters.target + "/modinfo.sh";
    const std::string module_dir = target.host_path("/usr/lib/grub/" + efi_parameters.target);
    if (target_exists(target.root(), modinfo)) {
        log_success("✓ UEFI GRUB 模块已存在: " + module_dir);
        return {true, ""};
    }
    log_warning("UEFI GRUB 模块不存在: " + module_dir);
    log_info("尝试安装 UEFI GRUB 模块包...");
    auto row = efi_packages_map(distro_type, efi_parameters.target);
    if (!row) {
        log_warning("未知的发行版 '" + distro_type + "'，无法自动安装 EFI 模块");
        return {false, "无法确定 " + distro_type + " 的 EFI 包名"};
    }
    const std::vector<std::string> packages = packages_to_install(target, *row, efi_parameters.target);
    log_info("将安装以下 EFI 包: " + join(packages, ", "));
    copy_live_dns(target);
    CommandResult installed = install_packages(target, distro_type, packages);
    if (!installed.success) {
        log_error("UEFI GRUB 包安装失败");
        return {false, "无法安装 UEFI GRUB 包: " + installed.stderr_text};
    }
    if (target_exists(target.root(), modinfo)) {
        log_success("✓ UEFI GRUB 模块安装成功");
        return {true, ""};
    }
    log_error("UEFI GRUB 模块安装后仍不存在");
    return {false, "UEFI 模块安装失败"};
}

}  // namespace

OpResult check_and_install_efi_modules(const Target& target, const std::string& distro_type, bool is_uefi) {
    if (!is_uefi) return {true, ""};
    log_step("检查 UEFI GRUB 模块");
    return provide_modules(target, distro_type, get_grub_efi_parameters());
}

OpResult check_and_install_efi_modules(const Target& target, const std::string& distro_type, bool is_uefi,
                                       const EfiParameters& efi_parameters) {
    if (!is_uefi) return {true, ""};
    log_step("检查 UEFI GRUB 模块");
    return provide_modules(target, distro_type, efi_parameters);
}

}  // namespace grub_repair
