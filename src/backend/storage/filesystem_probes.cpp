#include "storage/filesystem_probes.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/text_util.h"

namespace grub_repair {

namespace {
constexpr int PROBE_TIMEOUT = 10;  // seconds
constexpr std::array<const char*, 5> ROOT_SUBVOLUME_CANDIDATES = {"@", "root", "@root", "ROOT", "@ROOT"};
}  // namespace

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The name after the first "path" that is followed by blanks and then a
// non-blank character. Not anchored and no word boundary: "subpath  x"
// yields "x" as well.
std::optional<std::string> name_after_path(const std::string& line) {
    for (size_t at = line.find("path"); at != std::string::npos; at = line.find("path", at + 1)) {
        size_t start = at + 4;
        while (start < line.size() && is_blank(line[start])) ++start;
        if (start == at + 4 || start == line.size()) continue;
        size_t end = start;
        while (end < line.size() && !is_blank(line[end])) ++end;
        return line.substr(start, end - start);
    }
    return std::nullopt;
}
}  // namespace

std::vector<std::string> parse_subvolume_list(const std::string& output) {
    std::vector<std::string> names;
    for (const std::string& line : split_lines(trim(output))) {
        if (line.empty()) continue;
        if (auto name = name_after_path(line)) names.push_back(*name);
    }
    return names;
}

namespace {
constexpr int MOUNT_TIMEOUT = 60;  // seconds

CommandResult list_on(const std::string& path, const std::string& description) {
    return run_command({"btrfs", "subvolume", "list", path}, description, PROBE_TIMEOUT);
}
}  // namespace

CommandResult list_btrfs_subvolumes(const std::string& device, const std::string& description,
                                    const std::optional<std::string>& mount_point) {
    if (mount_point && !mount_point->empty()) return list_on(*mount_point, description);

    std::string dir = "/tmp/grub_repair_btrfs_XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) {
        std::string error = std::string("无法创建临时目录: ") + std::strerror(errno);
        log_error(error);
        return {false, "", error};
    }
    // Read-only and without replaying the log tree: looking at a broken
    // system's disk must not change it.
    CommandResult mounted = run_command({"sudo", "mount", "-o", "ro,rescue=nologreplay", device, dir},
                                        "只读挂载 btrfs 分区: " + device, MOUNT_TIMEOUT);
    if (!mounted.success) {
        ::rmdir(dir.c_str());
        return mounted;
    }
    CommandResult listing = list_on(dir, description);
    CommandResult unmounted = run_command({"sudo", "umount", dir}, "卸载临时挂载点: " + dir, MOUNT_TIMEOUT);
    if (!unmounted.success || ::rmdir(dir.c_str()) != 0) log_warning("临时挂载点未能清理: " + dir);
    return listing;
}

std::string detect_filesystem_type(const std::string& partition) {
    try {
        CommandResult result = run_command({"blkid", "-s", "TYPE", "-o", "value", partition},
                                           "检测文件系统类型: " + partition, PROBE_TIMEOUT);
        if (!result.success) return "unknown";
        std::string fs_type = trim(result.stdout_text);
        log_debug(partition + " 的文件系统类型: " + fs_type);
        return fs_type;
    } catch (const std::exception& e) {
        log_debug(std::string("检测文件系统类型失败: ") + e.what());
        return "unknown";
    }
}

bool is_btrfs_subvolume(const std::string& mount_point) {
    try {
        return run_command({"btrfs", "subvolume", "get-default", mount_point}, "检查 btrfs 子卷",
                           PROBE_TIMEOUT)
            .success;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> get_btrfs_root_subvolume(const std::string& partition) {
    try {
        CommandResult result = list_btrfs_subvolumes(partition, "获取 btrfs 子卷: " + partition);
        if (!result.success) return std::nullopt;
        std::vector<std::string> subvolumes = parse_subvolume_list(result.stdout_text);
        for (const char* candidate : ROOT_SUBVOLUME_CANDIDATES) {
            for (const std::string& name : subvolumes) {
                if (name == candidate) {
                    log_debug(std::string("找到 btrfs 根子卷: ") + candidate);
                    return name;
                }
            }
        }
        if (subvolumes.empty()) return std::nullopt;
        log_debug("使用第一个 btrfs 子卷: " + subvolumes.front());
        return subvolumes.front();
    } catch (const std::exception& e) {
        log_debug(std::string("获取 btrfs 子卷失败: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace grub_repair
