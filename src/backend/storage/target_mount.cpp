// Assembling the target below a fresh mount point directly under "/".
#include "storage/target_mount.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/command_runner.h"
#include "core/device_path.h"
#include "storage/filesystem_probes.h"
#include "core/log.h"
#include "storage/leftover_mounts.h"
#include "storage/mount_info.h"
#include "storage/esp_paths.h"
#include "storage/mount_layout.h"
#include "core/target_path.h"

namespace grub_repair {

namespace {

const char* const NOT_NAMED = "无";

bool named(const std::optional<std::string>& value) { return value && !value->empty(); }

MountResult failed(const std::string& error) { return {false, "", error, {}}; }

// mount falls back to a read-only mount by itself when the device is
// write-protected (or the file system refuses to be written): every user
// of the target writes, so such a mount is a failure said as what it is.
bool landed_read_only(const std::string& path) {
    struct statvfs st {};
    return ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}
const char* const READ_ONLY_REASON = "只能以只读方式挂载（设备写保护或文件系统有错误），无法写入";

std::string symlink_refusal(const std::string& host_path) {
    return host_path + " 是符号链接，拒绝在其上挂载";
}

// Removes the mount point when it is an empty directory; a failure is left alone.
void remove_empty_mount_dir(const std::string& mount_point) {
    struct stat st {};
    if (::lstat(mount_point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && mounts_at_or_below(mount_point).empty()) {
        if (::rmdir(mount_point.c_str()) == 0) release_mount_point(mount_point);
    }
}

// Makes sure the directory that a mount needs below the mount point is
// there. Every component must be a real directory of the target: mount
// resolves symbolic links on the live system, so a link in the target
// ("boot -> /") would put the mount somewhere outside the target.
// Returns the failure text, empty when the directory is ready.
std::string prepare_mount_dir(const std::string& mount_point, const std::string& relative,
                              const std::string& created_line) {
    std::string walked;
    size_t start = 0;
    bool missing = false;
    while (start < relative.size() && !missing) {
        size_t slash = relative.find('/', start);
        walked = relative.substr(0, slash);
        start = slash == std::string::npos ? relative.size() : slash + 1;
        struct stat st {};
        const std::string host = mount_point + "/" + walked;
        if (::lstat(host.c_str(), &st) != 0) {
            if (errno != ENOENT) return std::strerror(errno);
            missing = true;
        } else if (S_ISLNK(st.st_mode)) {
            return symlink_refusal(host);
        }
    }
    if (!missing) return "";
    std::string error;
    if (!make_target_dirs(TargetRoot(mount_point), "/" + relative, 0755, &error)) return error;
    log_debug(created_line);
    return "";
}

// Runs one "sudo mount ..." command; its standard error text on failure.
bool run_mount(const std::vector<std::string>& args, const std::string& description, std::string* stderr_text) {
    std::vector<std::string> command{"sudo", "mount"};
    command.insert(command.end(), args.begin(), args.end());
    CommandResult result = run_command(command, description);
    if (!result.success) *stderr_text = result.stderr_text;
    return result.success;
}

void log_esp_contents(const std::string& mount_point) {
    if (!target_exists(TargetRoot(mount_point), ESP_EFI_DIR)) return;
    std::string error;
    auto items = list_target_dir(TargetRoot(mount_point), ESP_EFI_DIR, &error);
    if (!items) {
        log_warning("  无法列出 EFI 目录: " + error);
        return;
    }
    log_info("  EFI 分区内容:");
    for (const auto& item : *items) log_info("    - " + item);
}

// Undoes whatever is mounted at or below the mount point, innermost first,
// and removes the mount point when it is then empty. Decided from the
// kernel's mount table: a mount whose command failed or timed out may still
// have landed. The commands' outcomes are not examined.
void take_down_landed_mounts(const std::string& mount_point) {
    auto mounts = mounts_at_or_below(mount_point);
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        const std::string& path = *it;
        std::string description = "清理卸载 " + path;
        if (path == mount_point) {
            description = "清理卸载根分区";
        } else if (path == mount_point + "/boot") {
            description = "清理卸载/boot分区";
        } else if (path == mount_point + ESP_MOUNT) {
            description = "清理卸载EFI分区";
        } else {
            for (const auto& bind : BIND_PATHS)
                if (path == mount_point + bind) description = "清理卸载绑定 " + path;
        }
        run_command({"sudo", "umount", path}, description);
    }
    remove_empty_mount_dir(mount_point);
}

// Creates a fresh mount point directory: "/mnt_grub_repair_" and the epoch
// seconds, or, when that name is taken (another run started in the same
// second), the seconds followed by "_2", "_3", ... An existing directory is
// never reused. `mount_point` receives the name made, or the last name tried.
bool make_mount_point_dir(std::string* mount_point, std::string* error) {
    const std::string base = "/mnt_grub_repair_" + std::to_string(static_cast<long long>(std::time(nullptr)));
    constexpr int MAX_NAMES = 100;
    for (int n = 1; n <= MAX_NAMES; ++n) {
        *mount_point = n == 1 ? base : base + "_" + std::to_string(n);
        if (::mkdir(mount_point->c_str(), 0755) == 0) {
            hold_mount_point(*mount_point);
            return true;
        }
        *error = std::strerror(errno);
        if (errno != EEXIST) return false;
    }
    return false;
}

void _cleanup_partial_mount(const std::string& mount_point) {
    log_warning("清理部分挂载资源: " + mount_point);
    take_down_landed_mounts(mount_point);
}

}  // namespace

MountResult mount_target_system(const std::string& root_partition, const std::optional<std::string>& boot_partition,
                                const std::optional<std::string>& efi_partition,
                                const std::optional<std::string>& btrfs_subvolume) {
    const bool has_boot = named(boot_partition);
    const bool has_efi = named(efi_partition);
    log_step("挂载目标系统", "根分区: " + root_partition + ", /boot: " + (has_boot ? *boot_partition : NOT_NAMED) +
                                 ", EFI: " + (has_efi ? *efi_partition : NOT_NAMED));

    if (!validate_device_path(root_partition)) {
        log_error("无效的根分区路径: " + root_partition);
        return failed("无效的根分区路径: " + root_partition);
    }
    if (has_boot && !validate_device_path(boot_partition)) {
        log_error("无效的/boot分区路径: " + *boot_partition);
        return failed("无效的/boot分区路径: " + *boot_partition);
    }
    if (has_efi && !validate_device_path(efi_partition)) {
        log_error("无效的EFI分区路径: " + *efi_partition);
        return failed("无效的EFI分区路径: " + *efi_partition);
    }

    if (named(btrfs_subvolume) && !is_usable_subvolume_name(*btrfs_subvolume)) {
        const std::string text = unusable_subvolume_name_text(*btrfs_subvolume);
        log_error(text);
        return failed(text);
    }

    // What a killed run left mounted of these devices goes first: the
    // target must not stay mounted twice, nor the old binds linger.
    take_down_leftover_mounts({root_partition, has_boot ? *boot_partition : "", has_efi ? *efi_partition : ""});

    std::string mount_point;
    std::string mkdir_error;
    if (!make_mount_point_dir(&mount_point, &mkdir_error)) {
        log_info("创建临时挂载点: " + mount_point);
        log_error("创建挂载点失败: " + mkdir_error);
        return failed("创建挂载点失败: " + mkdir_error);
    }
    log_info("创建临时挂载点: " + mount_point);
    log_info("✓ 挂载点创建成功");

    // Stage 1: the root file system.
    log_info("[1/4] 挂载根分区 " + root_partition + " 到 " + mount_point);
    std::vector<std::string> root_args;
    if (detect_filesystem_type(root_partition) == "btrfs" && named(btrfs_subvolume)) {
        log_info("  使用 btrfs 子卷: " + *btrfs_subvolume);
        root_args = {"-o", "subvol=" + *btrfs_subvolume};
    }
    root_args.insert(root_args.end(), {root_partition, mount_point});
    std::string stderr_text;
    if (!run_mount(root_args, "挂载根分区 " + root_partition, &stderr_text)) {
        log_error("挂载根分区失败，清理中...");
        take_down_landed_mounts(mount_point);
        return failed("挂载根分区失败: " + stderr_text);
    }
    if (!is_listed_mount(mount_point)) {
        log_error("挂载点未激活: " + mount_point);
        remove_empty_mount_dir(mount_point);
        return failed("挂载根分区失败: 挂载点未激活");
    }
    if (landed_read_only(mount_point)) {
        log_error("根分区" + std::string(READ_ONLY_REASON) + ": " + root_partition);
        take_down_landed_mounts(mount_point);
        return failed("挂载根分区失败: " + root_partition + " " + READ_ONLY_REASON);
    }
    log_success("✓ 根分区挂载成功");
    for (const char* check_dir : {"etc", "boot"}) {
        if (target_exists(TargetRoot(mount_point), std::string("/") + check_dir))
            log_info(std::string("  发现目录: /") + check_dir);
        else
            log_warning(std::string("  未找到目录: /") + check_dir);
    }

    bool mounted_boot = false;
    bool mounted_efi = false;
    // A stage that fails: its ERROR line, the cleanup, the returned text.
    auto fail_stage = [&](const std::string& log_line, const std::string& error) {
        log_error(log_line);
        _cleanup_partial_mount(mount_point);
        return failed(error);
    };

    // Stage 2: /boot.
    if (has_boot) {
        log_info("[2/4] 挂载 /boot 分区 " + *boot_partition);
        std::string e = prepare_mount_dir(mount_point, "boot", "创建 /boot 挂载点");
        if (!e.empty()) {
            log_error("创建目录失败: " + mount_point + "/boot: " + e);
            return fail_stage("挂载 /boot 分区失败，开始清理...", "挂载 /boot 分区失败: " + e);
        }
        if (!run_mount({*boot_partition, mount_point + "/boot"}, "挂载 /boot 分区 " + *boot_partition, &stderr_text))
            return fail_stage("挂载 /boot 分区失败，开始清理...", "挂载 /boot 分区失败: " + stderr_text);
        mounted_boot = true;
        if (landed_read_only(mount_point + "/boot"))
            return fail_stage("/boot 分区" + std::string(READ_ONLY_REASON) + ": " + *boot_partition,
                              "挂载 /boot 分区失败: " + *boot_partition + " " + READ_ONLY_REASON);
        log_success("✓ /boot 分区挂载成功");
    } else {
        log_info("[2/4] 无独立的 /boot 分区，跳过");
    }

    // Stage 3: the EFI system partition.
    if (has_efi) {
        log_info("[3/4] 挂载 EFI 分区 " + *efi_partition);
        std::string e = prepare_mount_dir(mount_point, ESP_MOUNT.substr(1), "创建 " + ESP_MOUNT + " 挂载点");
        if (!e.empty()) {
            log_error("创建目录失败: " + mount_point + ESP_MOUNT + ": " + e);
            return fail_stage("挂载 EFI 分区失败，开始清理...", "挂载 EFI 分区失败: " + e);
        }
        if (!run_mount({*efi_partition, mount_point + ESP_MOUNT}, "挂载 EFI 分区 " + *efi_partition, &stderr_text))
            return fail_stage("挂载 EFI 分区失败，开始清理...", "挂载 EFI 分区失败: " + stderr_text);
        mounted_efi = true;
        if (landed_read_only(mount_point + ESP_MOUNT))
            return fail_stage("EFI 分区" + std::string(READ_ONLY_REASON) + ": " + *efi_partition,
                              "挂载 EFI 分区失败: " + *efi_partition + " " + READ_ONLY_REASON);
        log_success("✓ EFI 分区挂载成功");
        log_esp_contents(mount_point);
    } else {
        log_info("[3/4] 无 EFI 分区，跳过");
    }

    // Stage 4: the live system's pseudo file systems.
    log_info("[4/4] 绑定伪文件系统 (/dev, /proc, /sys 等)");
    for (const std::string& path : BIND_PATHS) {
        const std::string relative = path.substr(1);
        const std::string target_path = mount_point + "/" + relative;
        std::string e = prepare_mount_dir(mount_point, relative, "创建目录: " + target_path);
        if (!e.empty()) {
            log_error("创建目录失败: " + target_path + ": " + e);
            return fail_stage("绑定 " + path + " 失败，开始清理...", "绑定 " + path + " 失败: " + e);
        }
        if (!run_mount({"--bind", path, target_path}, "绑定 " + path, &stderr_text))
            return fail_stage("绑定 " + path + " 失败，开始清理...", "绑定 " + path + " 失败: " + stderr_text);
    }

    log_success("✓ 所有绑定完成");
    log_info(std::string("挂载摘要: 根分区 ✓, /boot ") + (mounted_boot ? "✓" : "✗") + ", EFI " +
             (mounted_efi ? "✓" : "✗"));
    MountLayout layout{root_partition, std::nullopt, std::nullopt, std::nullopt};
    if (!root_args.empty() && root_args[0] == "-o") layout.subvolume = *btrfs_subvolume;
    if (mounted_boot) layout.boot_device = *boot_partition;
    if (mounted_efi) layout.esp_device = *efi_partition;
    return {true, mount_point, "", layout};
}

}  // namespace grub_repair
