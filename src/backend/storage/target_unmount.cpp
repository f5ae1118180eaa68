// Taking the target's mount layout down again and removing the mount point.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/command_runner.h"
#include "core/log.h"
#include "storage/esp_paths.h"
#include "storage/leftover_mounts.h"
#include "storage/mount_info.h"
#include "storage/mount_layout.h"
#include "storage/target_mount.h"

namespace grub_repair {

namespace {

constexpr int BIND_UNMOUNT_ATTEMPTS = 3;
constexpr auto FAILED_ATTEMPT_PAUSE = std::chrono::milliseconds(500);

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path) == 0 ? 0 : errno;
}

// Removes the directory with everything in it, but never crosses into
// another file system: deleting through a mount that is still in place
// would delete the target's own files. Returns the failure text or empty.
std::string remove_tree(const std::string& path) {
    if (!mounts_at_or_below(path).empty()) return std::strerror(EBUSY);
    int rc = ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    if (rc == 0) {
        if (::access(path.c_str(), F_OK) == 0) return std::strerror(ENOTEMPTY);
        return "";
    }
    return std::strerror(rc > 0 ? rc : errno);
}

// One "sudo umount" command; its standard error text on failure.
bool run_umount(const std::string& path, const std::string& description, std::string* stderr_text) {
    CommandResult result = run_command({"sudo", "umount", path}, description);
    if (!result.success) *stderr_text = result.stderr_text;
    return result.success;
}

}  // namespace

// Whether a path of the layout is mounted is decided from the kernel's
// mount table alone, never by a path test through the target's links. A
// mount the layout does not know stays, and so does the directory above it.
OpResult unmount_target_system(const std::string& mount_point) {
    log_step("卸载目标系统", "挂载点: " + mount_point);
    bool ok = true;
    std::string errors;
    std::string stderr_text;

    for (auto it = BIND_PATHS.rbegin(); it != BIND_PATHS.rend(); ++it) {
        const std::string target_path = mount_point + "/" + it->substr(1);
        if (!is_listed_mount(target_path)) {
            log_debug("未挂载，跳过: " + target_path);
            continue;
        }
        bool unmounted = false;
        for (int attempt = 0; attempt < BIND_UNMOUNT_ATTEMPTS && !unmounted; ++attempt) {
            unmounted = run_umount(target_path, "卸载绑定 " + target_path, &stderr_text);
            if (!unmounted) std::this_thread::sleep_for(FAILED_ATTEMPT_PAUSE);
        }
        if (!unmounted) {
            ok = false;
            errors += "卸载绑定 " + target_path + " 失败: " + stderr_text + "\n";
        }
    }

    struct Single {
        std::string path;
        const char* description;
        const char* failure;
        const char* skipped;
    };
    const Single singles[] = {
        {mount_point + ESP_MOUNT, "卸载 EFI 分区", "卸载 EFI 分区失败: ", "EFI 分区未挂载，跳过"},
        {mount_point + "/boot", "卸载 /boot 分区", "卸载 /boot 分区失败: ", "/boot 分区未挂载，跳过"},
        {mount_point, "卸载根分区", "卸载根分区失败: ", "根分区未挂载，跳过"},
    };
    for (const Single& s : singles) {
        if (!is_listed_mount(s.path)) {
            log_debug(s.skipped);
            continue;
        }
        if (!run_umount(s.path, s.description, &stderr_text)) {
            ok = false;
            errors += s.failure + stderr_text + "\n";
        }
    }

    struct stat st {};
    if (::lstat(mount_point.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !is_listed_mount(mount_point)) {
        std::string e = remove_tree(mount_point);
        if (e.empty()) {
            release_mount_point(mount_point);
            log_success("✓ 清理临时目录: " + mount_point);
        } else {
            log_warning("无法删除临时目录 " + mount_point + ": " + e);
            errors += "无法删除临时目录: " + e + "\n";
        }
    }

    if (ok)
        log_success("✓ 所有分区已卸载");
    else
        log_warning("部分分区卸载失败");
    return {ok, errors};
}

}  // namespace grub_repair
