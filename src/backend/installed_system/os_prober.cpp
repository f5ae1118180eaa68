/*
 * Gets os-prober into the target and switches it on in the GRUB defaults file, so that other
 * systems can appear in the menu. ensure_os_prober finds the program or installs it, borrowing the
 * package command and the network check from the GRUB tool code. enable_os_prober reads the
 * settings, has with_os_prober_enabled edit the text, and writes the result back. That edit
 * touches no file, and its empty result means that nothing has to change. Neither of the two calls
 * the other.
 */
#include "installed_system/os_prober.h"

#include <sys/stat.h>

#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "installed_system/distro_detect.h"
#include "installed_system/grub_tools.h"

namespace grub_repair {
namespace {

constexpr int REFRESH_TIMEOUT = 120;
constexpr int INSTALL_TIMEOUT = 300;

const char* const OS_PROBER_PATHS[] = {"/usr/bin/os-prober", "/usr/sbin/os-prober", "/bin/os-prober",
                                       "/sbin/os-prober"};

// Strips one pair of equal quotes: "false" in double or single quotes gives false, while mixed
// quotes stay. The size test keeps a lone quote character from counting as both ends.
std::string unquoted(std::string value) {
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// "GRUB_DISABLE_OS_PROBER=..." (optionally after "export "), not a comment.
bool is_setting_line(const std::string& line) {
    std::string text = trim(line);
    if (starts_with(text, "export ")) text = trim(text.substr(7));
    return starts_with(text, std::string(OS_PROBER_SETTING) + "=");
}

// Expects a line accepted by is_setting_line, so an equals sign is present.
std::string value_of_line(const std::string& line) { return unquoted(line.substr(line.find('=') + 1)); }

// Portage names packages with their category, so Gentoo needs the longer form.
std::string package_of(const std::string& distro_type) {
    return distro_type == "gentoo" ? "sys-boot/os-prober" : "os-prober";
}

}  // namespace

std::optional<std::string> with_os_prober_enabled(std::string_view text) {
    std::vector<std::string> lines = split_lines(text);
    const bool ends_with_newline = !text.empty() && text.back() == '\n';
    // The file is read as shell, where the last assignment wins. Only that line is examined and
    // changed; earlier ones have no effect and stay as they are.
    long last = -1;
    for (size_t i = 0; i < lines.size(); ++i)
        if (is_setting_line(lines[i])) last = static_cast<long>(i);
    const std::string wanted = std::string(OS_PROBER_SETTING) + "=false";
    if (last >= 0) {
        if (value_of_line(lines[last]) == "false") return std::nullopt;
        // Replaces the whole line, including a leading "export" or a comment after the value.
        lines[last] = wanted;
    } else {
        // A blank line sets the addition apart unless the text already ends with one. "A=1" thus
        // becomes A=1, an empty line, the comment and the setting.
        if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back("");
        lines.push_back("# 其他系统（Windows、其他 Linux）出现在 GRUB 菜单中");
        lines.push_back(wanted);
    }
    std::string out = join(lines, "\n");
    // An edited line leaves the file's ending as it was, with or without a newline; added lines
    // always end with one.
    if (ends_with_newline || last < 0) out += "\n";
    return out;
}

std::optional<std::string> find_os_prober(const TargetRoot& root) {
    for (const char* path : OS_PROBER_PATHS)
        if (target_is_file(root, path)) return std::string(path);
    return std::nullopt;
}

std::optional<std::string> find_os_prober(const Target& target) { return find_os_prober(target.root()); }

bool ensure_os_prober(const Target& target, const std::string& distro_type) {
    if (auto path = find_os_prober(target)) {
        log_info("  ✓ 找到 os-prober: " + *path);
        return true;
    }
    const std::string package = package_of(distro_type);
    const std::string pkg_cmd = get_grub_packages(distro_type).second;
    // No table row has an empty type, so this call yields the default row's command. Equality
    // therefore means that the type is unknown and there is no command to run.
    if (pkg_cmd == get_grub_packages("").second) {
        log_warning("目标系统没有 os-prober，且不知道发行版 '" + distro_type + "' 的包管理器，无法自动安装");
        return false;
    }
    log_info("目标系统没有 os-prober，尝试安装 " + package + "...");
    if (!ensure_target_network(target)) return false;
    if (is_debian_family(distro_type)) {
        target.run({"apt-get", "update"}, "更新 " + distro_type + " 包列表", REFRESH_TIMEOUT);
    } else if (is_arch_family(distro_type)) {
        target.run({"pacman", "-Sy"}, "更新 " + distro_type + " 包列表", REFRESH_TIMEOUT);
    }
    std::vector<std::string> install = split_whitespace(pkg_cmd);
    install.push_back(package);
    CommandResult installed = target.run(install, "安装 os-prober", INSTALL_TIMEOUT);
    if (!installed.success) {
        log_warning("os-prober 安装失败: " + installed.stderr_text);
        return false;
    }
    // Searches again, because success of the package manager does not prove that the program is in
    // one of the expected places.
    if (auto path = find_os_prober(target)) {
        log_success("✓ os-prober 已安装: " + *path);
        return true;
    }
    log_warning("包管理器报告成功，但未找到 os-prober");
    return false;
}

bool enable_os_prober(const Target& target) {
    std::string error;
    std::string text;
    mode_t mode = 0644;
    // A missing file is no error: the text stays empty and a new file is created with mode 0644.
    if (auto st = stat_in_target(target.root(), DEFAULT_GRUB)) {
        auto current = read_target_file(target.root(), DEFAULT_GRUB, &error);
        // Going on with empty text would replace the existing settings with this one entry, so an
        // unreadable file ends the attempt.
        if (!current) {
            log_warning("无法读取 " + std::string(DEFAULT_GRUB) + ": " + error);
            return false;
        }
        text = *current;
        // Keeps the permission bits and drops the file type: 0100600 becomes 0600.
        mode = st->st_mode & 07777;
    }
    auto updated = with_os_prober_enabled(text);
    if (!updated) {
        log_info(std::string(DEFAULT_GRUB) + " 已设置 " + OS_PROBER_SETTING + "=false");
        return true;
    }
    // The directory must exist before the file is written; if creating it fails, the write is not
    // tried and error holds the reason.
    if (!make_target_dirs(target.root(), "/etc/default", 0755, &error) ||
        !write_target_file(target.root(), DEFAULT_GRUB, *updated, mode, &error)) {
        log_warning("无法写入 " + std::string(DEFAULT_GRUB) + ": " + error);
        return false;
    }
    log_success(std::string("✓ 已在 ") + DEFAULT_GRUB + " 中设置 " + OS_PROBER_SETTING +
                "=false，其他系统会出现在 GRUB 菜单中（以后的 update-grub 也会保留）");
    return true;
}

}  // namespace grub_repair
