// Finding GRUB's install and configuration tools in the target, and the
// check of the chroot environment that opens every repair.
#include "installed_system/grub_tools.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "core/command_runner.h"
#include "core/log.h"
#include "storage/target_mount.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "storage/esp_paths.h"

namespace grub_repair {

namespace {

// The order is the order of preference, because find_tool returns the first hit.
constexpr std::array<const char*, 2> INSTALL_TOOL_NAMES = {"grub2-install", "grub-install"};
constexpr std::array<const char*, 2> MKCONFIG_TOOL_NAMES = {"grub2-mkconfig", "grub-mkconfig"};
constexpr std::array<const char*, 4> TOOL_DIRS = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
constexpr std::array<const char*, 3> sb_tools = {"mokutil", "sbsign", "sbverify"};

constexpr int VERSION_TIMEOUT = 10;
constexpr int SB_PROBE_TIMEOUT = 5;

// Names first, then directories: a grub2-* tool anywhere wins over grub-*.
// Paths are looked up inside the target, so the target's own links resolve
// as they would for its programs.
template <size_t N>
std::optional<std::string> find_tool(const Target& target, const std::array<const char*, N>& names) {
    // With /bin/grub2-install and /usr/sbin/grub-install both present, the first is returned,
    // since all directories are tried before the next name.
    for (const char* name : names) {
        for (const char* dir : TOOL_DIRS) {
            std::string path = std::string(dir) + "/" + name;
            if (target_exists(target.root(), path)) return path;
        }
    }
    return std::nullopt;
}

// Called when auto_install_grub has failed, also for types without a package row. The hint then
// shows the default row's descriptive text in place of a command.
void log_manual_install_block(const Target& target, const std::string& distro_type) {
    auto [packages, pkg_cmd] = get_grub_packages(distro_type);
    const std::string separator(60, '=');
    log_error(separator);
    log_error("无法自动安装 GRUB 包");
    log_error("");
    log_error("请手动安装 GRUB 包：");
    log_error("   chroot " + target.mount_point());
    log_error("   " + pkg_cmd + " " + join(packages, " "));
    log_error("   exit");
    log_error(separator);
}

// For the log only: a failing --version neither produces a message here nor changes the result of
// the environment check.
void report_version(const Target& target, const std::string& install_path) {
    CommandResult version =
        target.run({install_path, "--version"}, "检查 grub-install 版本", VERSION_TIMEOUT);
    if (version.success) log_info("grub-install 版本: " + trim(version.stdout_text));
}

void report_esp(const Target& target) {
    std::string efi_dir = target.host_path(ESP_MOUNT);
    // The check is made from the running system, so it needs the host's path to the directory
    // rather than the path as seen inside the target.
    if (!is_mount_point(efi_dir)) {
        log_info("EFI 分区未挂载（可能是 BIOS 模式）");
        return;
    }
    log_info("✓ EFI 分区已挂载到 " + ESP_MOUNT);
    struct stat st {};
    if (::stat(efi_dir.c_str(), &st) != 0) {
        log_warning(std::string("  无法获取 EFI 目录权限: ") + std::strerror(errno));
        return;
    }
    // st_mode also carries the file type bits, so a directory with permissions 0755 is logged as
    // 0o40755.
    log_debug(fmt::format("  EFI 目录权限: 0o{:o}", static_cast<unsigned>(st.st_mode)));
}

void report_secure_boot_tools(const Target& target) {
    for (const char* tool : sb_tools) {
        // A tool that is not there is no fault: the line only says which are.
        CommandResult probe = target.run({"which", tool}, std::string("检查 Secure Boot 工具 ") + tool,
                                         SB_PROBE_TIMEOUT, probe_options());
        if (probe.success) log_info(std::string("  ✓ 找到 Secure Boot 工具: ") + tool);
    }
}

}  // namespace

// The two searches are independent: either value can be missing, and one tool may come from the
// grub2 names while the other comes from the grub names.
std::pair<std::optional<std::string>, std::optional<std::string>> get_grub_cmd_path(const Target& target) {
    return {find_tool(target, INSTALL_TOOL_NAMES), find_tool(target, MKCONFIG_TOOL_NAMES)};
}

// The target is not const because the tool paths are stored in it. Every successful return has set
// them, so later steps can rely on them after this check.
OpResult check_chroot_environment(Target& target, const std::string& distro_type) {
    log_step("检查 chroot 环境", "挂载点: " + target.mount_point());
    auto [install_path, mkconfig_path] = get_grub_cmd_path(target);
    // Both tools are needed; a target with only one of them takes the installation branch too.
    if (install_path && mkconfig_path) {
        log_info("  ✓ 找到 grub-install: " + *install_path);
        log_info("  ✓ 找到 grub-mkconfig: " + *mkconfig_path);
        target.set_grub_tools({*install_path, *mkconfig_path});
    } else {
        log_warning("未找到 GRUB 命令，尝试自动安装...");
        if (!auto_install_grub(target, distro_type)) {
            log_manual_install_block(target, distro_type);
            return {false, "自动安装 GRUB 失败"};
        }
        // The search must be repeated because the values from before the installation are stale.
        // Both are tested again, since auto_install_grub is satisfied with a single tool.
        std::tie(install_path, mkconfig_path) = get_grub_cmd_path(target);
        if (!install_path || !mkconfig_path) {
            log_error("✗ 自动安装后仍未找到 GRUB 命令");
            return {false, "自动安装 GRUB 失败，请手动安装"};
        }
        log_success("✓ 自动安装成功，GRUB 命令已可用");
        target.set_grub_tools({*install_path, *mkconfig_path});
    }
    // Both branches above return unless the two paths were found, so the value can be read without
    // a test. The three reports only log.
    report_version(target, *install_path);
    report_esp(target);
    report_secure_boot_tools(target);
    return {true, ""};
}

}  // namespace grub_repair
