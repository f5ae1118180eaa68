// Boot Loader Specification entries: on a target whose grub.cfg reads them,
// give every kernel in /boot an entry (kernel-install first, else a
// hand-made file), regenerate grub.cfg and count the entries.
#include "installed_system/bls_entries.h"

#include <fmt/format.h>

#include <algorithm>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "installed_system/bls_entry_text.h"
#include "installed_system/target.h"
#include "core/command_runner.h"
#include "installed_system/fstab_root.h"
#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

constexpr int KERNEL_INSTALL_TIMEOUT = 30;
constexpr int MKCONFIG_TIMEOUT = 60;
constexpr const char* BLS_TEST_FILE = "/boot/grub2/grub.cfg";
constexpr const char* ENTRIES_DIR = "/boot/loader/entries";

std::string erase_all(std::string text, std::string_view what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

bool uses_bls(const Target& target) {
    if (!target_exists(target.root(), BLS_TEST_FILE)) return false;
    std::string error;
    auto text = read_target_file(target.root(), BLS_TEST_FILE, &error);
    if (!text) {
        log_debug("检查 BLS 失败: " + error);
        return false;
    }
    return contains(*text, "blscfg") || contains(*text, "BootLoaderSpec");
}

std::vector<std::string> kernel_versions(const Target& target) {
    std::string error;
    auto names = list_target_dir(target.root(), "/boot", &error);
    if (!names) {
        log_warning("读取 /boot 目录失败: " + error);
        return {};
    }
    std::vector<std::string> versions;
    for (const auto& name : *names) {
        if (starts_with(name, "vmlinuz-")) versions.push_back(erase_all(name, "vmlinuz-"));
    }
    return versions;
}

// Whether an entry's "linux" line names the image of this kernel version.
bool names_kernel(const std::string& entry_text, const std::string& kernel_ver) {
    const std::string image = "vmlinuz-" + kernel_ver;
    for (const auto& line : split_lines(entry_text)) {
        auto words = split_whitespace(line);
        if (words.size() < 2 || words[0] != "linux") continue;
        const std::string& path = words[1];
        if (path == image || path.ends_with("/" + image)) return true;
    }
    return false;
}

// The entry that already boots this kernel: "<version>.conf", or any entry
// whose "linux" line names its image (Fedora and RHEL name theirs
// "<machine-id>-<version>.conf"). An entry that boots the kernel is never
// replaced.
std::optional<std::string> existing_entry(const Target& target, const std::string& kernel_ver) {
    const std::string plain = std::string(ENTRIES_DIR) + "/" + kernel_ver + ".conf";
    if (target_exists(target.root(), plain)) return plain;
    auto names = list_target_dir(target.root(), ENTRIES_DIR);
    if (!names) return std::nullopt;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (!name.ends_with(".conf")) continue;
        const std::string path = std::string(ENTRIES_DIR) + "/" + name;
        auto text = read_target_file(target.root(), path);
        if (text && names_kernel(*text, kernel_ver)) return path;
    }
    return std::nullopt;
}

// Writes the hand-made entry; empty text on success, else the system's error.
std::string write_manual_entry(const Target& target, const std::string& kernel_ver,
                               const std::string& distro_type, std::string& entry_path) {
    std::string machine_id = bls_machine_id(read_target_file(target.root(), "/etc/machine-id"));
    OsIdentity identity = parse_os_identity(read_target_file(target.root(), "/etc/os-release").value_or(""));
    std::string root_device = std::string(DEFAULT_ROOT_DEVICE);
    if (auto fstab = read_target_file(target.root(), "/etc/fstab")) root_device = fstab_root_device(*fstab);

    std::string path = fmt::format("{}/{}-{}.conf", ENTRIES_DIR, machine_id, kernel_ver);
    entry_path = target.host_path(path);
    std::string error;
    std::string text =
        bls_entry_text(kernel_ver, bls_title(identity), root_device, distro_type, target.layout().subvolume);
    // A file of this name that does not boot this kernel (existing_entry
    // found none that does) is a leftover: an empty file after a crash, a
    // stale copy. It is replaced, never written through when a link; the
    // backup set keeps the old one.
    if (target_exists(target.root(), path)) log_warning("替换不指向该内核的 BLS 条目: " + entry_path);
    if (!write_target_file(target.root(), path, text, 0644, &error, ExistingFile::Replace)) return error;
    return "";
}

// Empty text when every kernel has an entry, else the stage's error.
std::string make_entries(const Target& target, const std::string& distro_type,
                         const std::vector<std::string>& versions) {
    for (const auto& version : versions) {
        if (auto existing = existing_entry(target, version)) {
            log_info("BLS 条目已存在: " + target.host_path(*existing));
            continue;
        }
        log_info(fmt::format("为内核 {} 生成 BLS 条目...", version));
        auto result = target.run({"kernel-install", "add", version, "/boot/vmlinuz-" + version},
                                  "生成 BLS 条目 for " + version, KERNEL_INSTALL_TIMEOUT);
        if (result.success) {
            log_success("✓ kernel-install 成功: " + version);
            continue;
        }
        log_warning("kernel-install 失败，尝试手动创建 BLS 条目...");
        // kernel-install may have written the system's own entry before it
        // failed or was stopped.
        if (auto existing = existing_entry(target, version)) {
            log_info("BLS 条目已存在: " + target.host_path(*existing));
            continue;
        }
        std::string entry_path;
        std::string error = write_manual_entry(target, version, distro_type, entry_path);
        if (!error.empty()) {
            std::string message = "创建 BLS 条目失败: " + error;
            log_error(message);
            return message;
        }
        log_success("✓ 手动创建 BLS 条目: " + entry_path);
    }
    return "";
}

std::optional<std::string> find_mkconfig(const Target& target) {
    static const std::array<const char*, 6> candidates = {
        "/usr/sbin/grub2-mkconfig", "/sbin/grub2-mkconfig", "/usr/bin/grub2-mkconfig",
        "/usr/sbin/grub-mkconfig",  "/sbin/grub-mkconfig",  "/usr/bin/grub-mkconfig",
    };
    for (const char* path : candidates) {
        if (target_exists(target.root(), path)) return std::string(path);
    }
    return std::nullopt;
}

void regenerate_grub_cfg(const Target& target) {
    log_info("重新生成 grub.cfg 以确保 BLS 支持...");
    auto mkconfig = find_mkconfig(target);
    if (!mkconfig) return;
    std::string config = "/boot/grub2/grub.cfg";
    if (!target_exists(target.root(), config) && target_exists(target.root(), "/boot/grub/grub.cfg"))
        config = "/boot/grub/grub.cfg";
    auto result = target.run({*mkconfig, "-o", config}, "重新生成 grub.cfg", MKCONFIG_TIMEOUT);
    if (result.success) {
        log_success("✓ grub.cfg 重新生成成功");
    } else {
        log_warning("grub.cfg 重新生成失败: " + result.stderr_text);
    }
}

OpResult count_entries(const Target& target) {
    if (!target_exists(target.root(), ENTRIES_DIR)) {
        log_error("loader/entries 目录不存在");
        return {false, "BLS 目录不存在"};
    }
    std::string error;
    auto names = list_target_dir(target.root(), ENTRIES_DIR, &error);
    if (!names) return {false, "检查 BLS 条目失败: " + error};
    std::vector<std::string> entries;
    for (const auto& name : *names) {
        if (name.ends_with(".conf")) entries.push_back(name);
    }
    log_info(fmt::format("BLS 条目数量: {}", entries.size()));
    for (const auto& entry : entries) log_info("  - " + entry);
    if (entries.empty()) {
        log_warning("没有 BLS 条目生成");
        return {false, "BLS 条目生成失败"};
    }
    log_success("✓ BLS 配置恢复完成");
    return {true, ""};
}

}  // namespace

OpResult restore_bls_entries(const Target& target, const std::string& distro_type) {
    if (!uses_bls(target)) {
        log_debug("系统不使用 BLS，跳过 BLS 恢复");
        return {true, ""};
    }
    log_info("检测到系统使用 BLS (Boot Loader Specification)");
    log_step("恢复 BLS 启动条目");
    log_info("尝试使用 kernel-install 重新生成 BLS 条目...");

    auto versions = kernel_versions(target);
    if (versions.empty()) {
        log_error("没有找到内核版本，无法生成 BLS 条目");
        return {false, "没有内核版本"};
    }
    log_info("发现内核版本: " + format_text_list(versions));

    // No handler of its own: a directory that cannot be made inside the
    // target leaves the repair as an unexpected failure.
    std::string error;
    if (!make_target_dirs(target.root(), ENTRIES_DIR, 0755, &error))
        throw std::runtime_error(fmt::format("无法创建目录 {}: {}", target.host_path(ENTRIES_DIR), error));

    if (std::string failure = make_entries(target, distro_type, versions); !failure.empty()) return {false, failure};
    regenerate_grub_cfg(target);
    return count_entries(target);
}

}  // namespace grub_repair
