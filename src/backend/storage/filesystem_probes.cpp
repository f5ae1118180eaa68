/*
 * Asks the btrfs and blkid tools about one device, each command under the same timeout. The
 * subvolume listing runs on the caller's mount point if one is given, otherwise on a read-only
 * mount that lasts only for the call. The type probe turns a failed command or an exception into a
 * plain string.
 */
#include "storage/filesystem_probes.h"

#include <exception>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/text_util.h"
#include "storage/readonly_mount.h"

namespace grub_repair {

namespace {
constexpr int PROBE_TIMEOUT = 10;  // seconds

CommandResult list_on(const std::string& path, const std::string& description) {
    return run_command({"btrfs", "subvolume", "list", path}, description, PROBE_TIMEOUT);
}
}  // namespace

CommandResult list_btrfs_subvolumes(const std::string& device, const std::string& description,
                                    const std::optional<std::string>& mount_point) {
    if (mount_point && !mount_point->empty()) return list_on(*mount_point, description);
    ReadOnlyMount temporary(device, "btrfs");
    // btrfs never ran here, so the result carries the mount's error and no return code.
    if (!temporary.ok()) return {false, "", temporary.error(), std::nullopt};
    // `temporary` is destroyed only after the listing has returned, so the mount outlasts the
    // command.
    return list_on(temporary.path(), description);
}

std::string detect_filesystem_type(const std::string& partition) {
    try {
        CommandResult result = run_command({"blkid", "-s", "TYPE", "-o", "value", partition},
                                           "检测文件系统类型: " + partition, PROBE_TIMEOUT, probe_options());
        if (!result.success) return "unknown";
        std::string fs_type = trim(result.stdout_text);
        log_debug(partition + " 的文件系统类型: " + fs_type);
        return fs_type;
    } catch (const std::exception& e) {
        log_debug(std::string("检测文件系统类型失败: ") + e.what());
        return "unknown";
    }
}

}  // namespace grub_repair
