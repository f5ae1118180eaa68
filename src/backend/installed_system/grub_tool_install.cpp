// Installing GRUB's packages in the target with its own package manager.
#include <array>
#include <string_view>

#include "installed_system/target.h"
#include "core/command_runner.h"
#include "installed_system/distro_detect.h"
#include "installed_system/grub_tools.h"
#include "core/log.h"
#include "installed_system/resolv_conf.h"
#include "core/target_path.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

// pkg_cmd holds the program and its fixed arguments in one text that is later split on white
// space, so no single argument may contain a space.
struct GrubPackageRow {
    std::string_view distro_type;
    std::vector<std::string> packages;
    std::string_view pkg_cmd;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Rows are found by an exact match of distro_type.
const std::vector<GrubPackageRow>& package_map() {
    static const std::vector<GrubPackageRow> rows = {
        {"centos", {"grub2-tools", "grub2-pc"}, "yum install -y"},
        {"fedora", {"grub2-tools", "grub2-pc"}, "dnf install -y"},
        {"rhel", {"grub2-tools", "grub2-pc"}, "yum install -y"},
        {"rocky", {"grub2-tools", "grub2-pc"}, "dnf install -y"},
        {"almalinux", {"grub2-tools", "grub2-pc"}, "dnf install -y"},
        {"debian", {"grub-pc"}, "apt-get install -y"},
        {"ubuntu", {"grub-pc"}, "apt-get install -y"},
        {"arch", {"grub"}, "pacman -S --noconfirm"},
        {"manjaro", {"grub"}, "pacman -S --noconfirm"},
        {"opensuse", {"grub2"}, "zypper install -y"},
        {"void", {"grub"}, "xbps-install -y"},
        {"gentoo", {"sys-boot/grub"}, "emerge"},
    };
    return rows;
}

// Its command is a text for people and cannot be run. auto_install_grub turns away types without a
// row before it reaches this one, and ensure_os_prober recognises an unknown type by this same
// text.
const GrubPackageRow DEFAULT_ROW = {"", {"grub"}, "包管理器安装"};

// Package list refresh before installation, by type.
std::vector<std::string> update_cmds(const std::string& distro_type) {
    // An empty list means that the caller runs no separate refresh for this type.
    if (is_debian_family(distro_type)) return {"apt-get", "update"};
    if (is_arch_family(distro_type)) return {"pacman", "-Sy"};
    return {};
}

constexpr std::array<const char*, 6> grub_paths = {
    "/usr/sbin/grub2-install", "/usr/sbin/grub2-mkconfig", "/usr/sbin/grub-install",
    "/usr/sbin/grub-mkconfig", "/sbin/grub2-install",      "/sbin/grub2-mkconfig",
};

constexpr int NETWORK_TIMEOUT = 10;
constexpr int REFRESH_TIMEOUT = 120;
constexpr int INSTALL_TIMEOUT = 300;

bool network_answers(const Target& target, const std::string& description) {
    return target.run({"ping", "-c", "1", NETWORK_CHECK_ADDRESS}, description,
                       NETWORK_TIMEOUT)
        .success;
}

void copy_live_dns(const Target& target) {
    // Without live DNS settings there is nothing to copy. A failed copy is only logged, because
    // the second network check in ensure_target_network decides.
    if (!live_resolv_conf_exists()) return;
    std::string error;
    if (replace_target_resolv_conf(target, &error)) {
        log_info("已复制 DNS 配置");
    } else {
        log_warning("复制 DNS 配置失败: " + error);
    }
}


// Logs every path of grub_paths that exists; with stop_at_first only the first.
bool find_installed_tool(const Target& target, bool stop_at_first) {
    // One tool is enough for true here; check_chroot_environment afterwards requires both the
    // install and the configuration tool.
    bool found = false;
    for (const char* path : grub_paths) {
        if (!target_exists(target.root(), path)) continue;
        log_info(std::string("  找到 GRUB 命令: ") + path);
        found = true;
        if (stop_at_first) break;
    }
    return found;
}

// The default row serves only the manual-installation hint.
bool has_grub_package_row(const std::string& distro_type) {
    for (const auto& row : package_map())
        if (row.distro_type == distro_type) return true;
    return false;
}

}  // namespace

// When the first check succeeds the target's DNS settings are left alone. Otherwise they are
// replaced once and the check is repeated, and only its second failure gives false.
// ensure_os_prober uses it too.
bool ensure_target_network(const Target& target) {
    log_info("检查网络连接...");
    if (network_answers(target, "检查网络连接")) return true;
    log_warning("chroot 环境无网络，尝试从 Live 环境复制 DNS 配置...");
    copy_live_dns(target);
    if (network_answers(target, "再次检查网络连接")) return true;
    log_error("chroot 环境无法连接网络，无法自动安装 GRUB");
    log_info("请手动安装 GRUB 包后再运行此工具");
    return false;
}

// Gives an answer for an unknown type as well: the default row. A caller that wants to run the
// command must first find out whether the type has a row of its own.
std::pair<std::vector<std::string>, std::string> get_grub_packages(const std::string& distro_type) {
    for (const auto& row : package_map())
        if (row.distro_type == distro_type) return {row.packages, std::string(row.pkg_cmd)};
    return {DEFAULT_ROW.packages, std::string(DEFAULT_ROW.pkg_cmd)};
}

// Runs in a fixed order: known type, network, list refresh, installation, then a search for the
// tools. True means that a tool was found in the target, not merely that the package manager
// succeeded.
bool auto_install_grub(const Target& target, const std::string& distro_type) {
    log_step("自动安装 GRUB 包", "发行版: " + distro_type);
    if (!has_grub_package_row(distro_type)) {
        log_warning("未知的发行版 '" + distro_type + "'，无法自动安装 GRUB");
        return false;
    }
    auto [packages, pkg_cmd] = get_grub_packages(distro_type);
    if (!ensure_target_network(target)) return false;
    log_success("网络连接正常");

    std::vector<std::string> refresh = update_cmds(distro_type);
    if (!refresh.empty()) {
        log_info("更新 " + distro_type + " 包列表...");
        // The result is not used: a failed refresh may still leave a usable package list, and the
        // installation below shows whether it does.
        target.run(refresh, "更新 " + distro_type + " 包列表", REFRESH_TIMEOUT);
    }

    log_info("安装 GRUB 包: " + join(packages, ", "));
    // For "centos" the text "yum install -y" becomes three words, and the two packages follow: yum
    // install -y grub2-tools grub2-pc. No shell takes part in the splitting.
    std::vector<std::string> install = split_whitespace(pkg_cmd);
    install.insert(install.end(), packages.begin(), packages.end());
    CommandResult installed =
        target.run(install, "安装 GRUB 包 (" + join(packages, " ") + ")", INSTALL_TIMEOUT);
    if (!installed.success) {
        log_error("✗ GRUB 包安装失败: " + installed.stderr_text);
        return false;
    }

    log_info("包安装命令执行完成，检查命令是否可用...");
    // A package manager also reports success when the package is already registered as installed,
    // even if its files have been deleted. Hence the search for the files themselves.
    if (find_installed_tool(target, false)) {
        log_success("✓ GRUB 包已安装");
        return true;
    }
    log_warning("包管理器报告成功，但未找到 GRUB 命令");
    log_info("尝试重新安装...");
    // A plain install would not put deleted files back, whereas reinstall unpacks the packages
    // again. Types outside this family go straight to the last search.
    if (is_redhat_family(distro_type)) {
        std::vector<std::string> reinstall = {"yum", "reinstall", "-y"};
        reinstall.insert(reinstall.end(), packages.begin(), packages.end());
        target.run(reinstall, "强制重新安装 GRUB 包", INSTALL_TIMEOUT);
    }
    // This search decides the outcome, whatever the reinstall command returned.
    if (find_installed_tool(target, true)) return true;
    log_error("仍无法找到 GRUB 命令");
    return false;
}

}  // namespace grub_repair
