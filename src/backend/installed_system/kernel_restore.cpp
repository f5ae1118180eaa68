// Kernel images and initramfs files of the target's /boot: when either kind
// is missing, copy images back from /usr/lib/modules, reinstall the kernel
// package if /boot still has none, and regenerate every initramfs.
#include "installed_system/kernel_restore.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "installed_system/target.h"
#include "core/command_runner.h"
#include "installed_system/distro_detect.h"
#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

constexpr int KERNEL_REINSTALL_TIMEOUT = 300;
// An initramfs with every module (MODULES=most, the default) takes minutes
// on a slow machine started from a USB stick.
constexpr int INITRAMFS_TIMEOUT = 600;
// What follows the prefix is taken as the kernel version: "vmlinuz-6.1.0" gives "6.1.0".
constexpr std::string_view KERNEL_PREFIX = "vmlinuz-";

// The versions are kept because the initramfs commands need them; initramfs files are only
// counted, as the caller asks merely whether there are any. A default-constructed listing stands
// for an empty /boot.
struct BootListing {
    std::vector<std::string> kernel_versions;  // listing order
    int initramfs_count = 0;
};

bool is_initramfs_name(const std::string& name) {
    // "initramfs-{ver}.img" (dracut, mkinitcpio) and Debian's "initrd.img-{ver}".
    if (starts_with(name, "initramfs-") && name.ends_with(".img")) return true;
    // The length test rejects a bare "initrd.img-" with no version. The plain name "initrd.img"
    // fails earlier, at the prefix with its hyphen.
    return starts_with(name, "initrd.img-") && name.size() > std::string_view("initrd.img-").size();
}

// No value means that /boot could not be listed, which differs from a listing with nothing in it.
// error may be null when the caller does not need the reason, as in boot_kernel_versions.
std::optional<BootListing> list_boot(const Target& target, std::string* error) {
    auto names = list_target_dir(target.root(), "/boot", error);
    if (!names) return std::nullopt;
    BootListing listing;
    for (const auto& name : *names) {
        if (starts_with(name, KERNEL_PREFIX)) {
            listing.kernel_versions.push_back(name.substr(KERNEL_PREFIX.size()));
        } else if (is_initramfs_name(name)) {
            ++listing.initramfs_count;
        }
    }
    return listing;
}

// Kernel images now in /boot; a listing failure counts as none.
std::vector<std::string> boot_kernel_versions(const Target& target) {
    auto listing = list_boot(target, nullptr);
    return listing ? listing->kernel_versions : std::vector<std::string>{};
}

// Returns the program and its arguments as separate words. No value means that no reinstall
// command is known for this type, which ends the restoration.
std::optional<std::vector<std::string>> kernel_reinstall_words(const std::string& distro_type) {
    if (is_redhat_family(distro_type)) return std::vector<std::string>{"yum", "reinstall", "-y", "kernel-core", "kernel-modules"};
    if (is_debian_family(distro_type))
        return std::vector<std::string>{"apt-get", "install", "--reinstall", "-y", "linux-image-generic"};
    if (is_arch_family(distro_type)) return std::vector<std::string>{"pacman", "-S", "--noconfirm", "linux"};
    return std::nullopt;
}

std::vector<std::string> initramfs_words(const std::string& distro_type, const std::string& kernel_ver) {
    if (is_debian_family(distro_type)) return {"update-initramfs", "-c", "-k", kernel_ver};
    if (is_arch_family(distro_type)) return {"mkinitcpio", "-p", kernel_ver};
    return {"dracut", "-f", "/boot/initramfs-" + kernel_ver + ".img", kernel_ver};
}

// Reports nothing to its caller. A failure is logged, and check_and_restore_kernel lists /boot
// again to see what has arrived.
void copy_kernels_from_modules(const Target& target) {
    log_info("检查 /usr/lib/modules 中的内核...");
    std::string error;
    auto names = list_target_dir(target.root(), "/usr/lib/modules", &error);
    if (!names) {
        log_warning("检查 /usr/lib/modules 失败: " + error);
        return;
    }
    std::vector<std::string> versions;
    for (const auto& name : *names) {
        // Each directory name here is a kernel version. Plain files are left out, and so are names
        // ending in "kdump".
        if (!name.ends_with("kdump") && target_is_dir(target.root(), "/usr/lib/modules/" + name)) versions.push_back(name);
    }
    if (versions.empty()) {
        log_warning("/usr/lib/modules 中没有找到内核");
        return;
    }
    log_info("找到内核版本: " + format_text_list(versions));
    for (const auto& version : versions) {
        std::string source = "/usr/lib/modules/" + version + "/vmlinuz";
        // A module directory need not hold an image; such a version is passed over and the others
        // are still copied.
        if (!target_exists(target.root(), source)) continue;
        // The image is named after its module directory. The version later read back from /boot
        // then matches that directory, where the initramfs tools look for the modules.
        std::string destination = "/boot/vmlinuz-" + version;
        log_info(fmt::format("复制内核: {} -> {}", target.host_path(source), target.host_path(destination)));
        std::string copy_error;
        if (copy_file_to_target(target.root(), source, target.root(), destination, &copy_error)) {
            log_success("✓ 复制内核成功: vmlinuz-" + version);
        } else {
            log_error("复制内核失败: " + copy_error);
        }
    }
}

// Empty text when the package was reinstalled, else the stage's error.
std::string reinstall_kernel_package(const Target& target, const std::string& distro_type) {
    log_info("尝试重新安装内核包...");
    auto words = kernel_reinstall_words(distro_type);
    if (!words) {
        log_warning(fmt::format("不支持的发行版 '{}'，无法自动安装内核", distro_type));
        return "无法自动恢复内核文件";
    }
    if (!target.run(*words, "重新安装内核包", KERNEL_REINSTALL_TIMEOUT).success) {
        log_error("内核包安装失败");
        return "内核包安装失败";
    }
    return "";
}

// Handles the kernels one by one. A failure is logged as a warning and the loop goes on, so one
// broken kernel does not keep the others from getting their initramfs.
void regenerate_initramfs(const Target& target, const std::string& distro_type,
                          const std::vector<std::string>& versions) {
    for (const auto& version : versions) {
        log_info(fmt::format("为内核 {} 生成 initramfs...", version));
        auto result = target.run(initramfs_words(distro_type, version),
                                  "生成 initramfs for " + version, INITRAMFS_TIMEOUT);
        if (result.success) {
            log_success("✓ initramfs 生成成功: " + version);
        } else {
            log_warning("initramfs 生成失败: " + result.stderr_text);
        }
    }
}

}  // namespace

// Restores in stages, each of which lists /boot afresh instead of relying on what the stage before
// reported. has_separate_boot goes into the log and does not steer anything.
OpResult check_and_restore_kernel(const Target& target, const std::string& distro_type,
                                  bool has_separate_boot) {
    log_step("检查内核文件", fmt::format("独立 /boot 分区: {}", has_separate_boot ? "True" : "False"));

    // Stays at zero kernels and zero initramfs files when /boot is missing or cannot be listed, so
    // both cases lead into the restoration.
    BootListing found;
    if (target_exists(target.root(), "/boot")) {
        std::string error;
        if (auto listing = list_boot(target, &error)) {
            found = *listing;
        } else {
            log_warning("检查 /boot 目录失败: " + error);
        }
    }
    log_info(fmt::format("发现 {} 个内核文件, {} 个 initramfs 文件", found.kernel_versions.size(), found.initramfs_count));
    // Both kinds must be present to stop here: two kernels with no initramfs still go through the
    // steps below.
    if (!found.kernel_versions.empty() && found.initramfs_count > 0) {
        log_success("✓ 内核文件已存在");
        return {true, ""};
    }

    log_warning("内核文件缺失，尝试恢复...");
    if (target_exists(target.root(), "/usr/lib/modules")) copy_kernels_from_modules(target);

    // The package manager is the second choice: it is called only if the copying left /boot
    // without any image, so a target with images under its modules needs no package download.
    if (boot_kernel_versions(target).empty()) {
        std::string error = reinstall_kernel_package(target, distro_type);
        if (!error.empty()) return {false, error};
    }

    log_info("重新生成 initramfs...");
    // Must be read after the copy and the reinstall, as either may have added versions that the
    // first listing did not have.
    auto versions = boot_kernel_versions(target);
    // A successful reinstall does not prove that an image landed in /boot, and without a version
    // there is no initramfs to build.
    if (versions.empty()) {
        log_error("无法找到内核文件，无法生成 initramfs");
        return {false, "内核文件缺失"};
    }
    regenerate_initramfs(target, distro_type, versions);

    std::string error;
    auto final_listing = list_boot(target, &error);
    if (!final_listing) return {false, "检查 /boot 目录失败: " + error};
    log_info(fmt::format("恢复完成: {} 个内核, {} 个 initramfs", final_listing->kernel_versions.size(),
                         final_listing->initramfs_count));
    // The result rests on the kernel images; initramfs failures have been logged by then.
    if (final_listing->kernel_versions.empty()) return {false, "内核恢复失败"};
    return {true, ""};
}

}  // namespace grub_repair
