/*
 * Turns a device path typed for an option into a refusal text or a checked device name.
 * check_repair_device tests the form of the path first, then follows links to a readable name and
 * passes it, with the device number from stat, to role_refusal, whose rules depend on the role.
 * The helpers read sysfs and procfs afresh on each call, so an answer holds only for that moment.
 */
#include "repair_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "disk_argument.h"
#include "platform/system_root.h"
#include "storage/disk_of.h"
#include "storage/mount_info.h"

namespace grub_repair::cli {
namespace {

namespace fs = std::filesystem;

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// A file that is missing or empty gives an empty string, which readable_name takes as "no mapped
// name".
std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A device-mapper node as its /dev/mapper name (an LVM volume's
// "/dev/vg/root" is "/dev/dm-3" on disk, "/dev/mapper/vg-root" by name).
std::string readable_name(const std::string& real) {
    const std::string name = fs::path(real).filename().string();
    if (!starts_with(name, "dm-")) return real;
    const std::string mapped = read_line(system_path("/sys/class/block/" + name + "/dm/name"));
    if (mapped.empty()) return real;
    std::error_code ec;
    // The mapped name is used only if its node exists; otherwise the kernel's name stays, so the
    // result can still be opened.
    return fs::exists("/dev/mapper/" + mapped, ec) ? "/dev/mapper/" + mapped : real;
}

// A path shown in a message: a long one cut to its head.
std::string shown(const std::string& path) {
    constexpr std::size_t head = 60;
    return path.size() <= head ? path : path.substr(0, head) + "…";
}

// The mount points of the device `rdev` (or named `device`), read from the
// running system's mount table.
std::vector<std::string> mount_points_of(dev_t rdev, const std::string& device) {
    std::vector<std::string> points;
    std::ifstream in(system_path("/proc/self/mountinfo"));
    std::string line;
    // Written as mountinfo's third field has it, e.g. "8:2" for major 8, minor 2.
    const std::string numbers = std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        // The number of optional fields before " - " varies, so the type and source are read from
        // after the separator, not by position.
        const size_t dash = line.find(" - ");
        std::string fstype, source;
        if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> fstype >> source;
        // Either match counts: Btrfs mounts show an anonymous device number, and there only the
        // source name can match. The path is decoded because mountinfo escapes spaces and the
        // like.
        if (dev == numbers || source == device) points.push_back(decode_mountinfo_path(point));
    }
    return points;
}

// Mount points this program makes itself (a run or a look that was killed
// leaves them; the repair takes them down before it mounts).
bool is_own_mount_point(const std::string& point) {
    return starts_with(point, "/mnt_grub_repair_") || starts_with(point, "/tmp/grub_repair_look_");
}

bool is_swap(const std::string& device) {
    std::ifstream in(system_path("/proc/swaps"));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::string name;
        std::istringstream(line) >> name;
        if (name == device) return true;
    }
    return false;
}

// The devices built on `name` (an open LUKS container, an LVM physical volume).
std::vector<std::string> holders_of(const std::string& name) {
    std::vector<std::string> held;
    std::error_code ec;
    // With `ec` a directory that cannot be read yields an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(system_path("/sys/class/block/" + name + "/holders"), ec))
        held.push_back(readable_name("/dev/" + e.path().filename().string()));
    return held;
}

bool has_partitions(const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(system_path("/sys/class/block/" + name), ec)) {
        // In sysfs a partition is a subdirectory of its disk holding a file named "partition", as
        // sda/sda1/partition.
        if (fs::exists(e.path() / "partition", ec)) return true;
    }
    return false;
}

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : "、") + item;
    return text;
}

// The checks narrow by role: memory devices are refused for every role, a disk is then left to
// whole_disk_refusal, other roles must not name a partitioned disk, and only the root goes on to
// the in-use checks.
std::optional<std::string> role_refusal(const std::string& option, const std::string& device, dev_t rdev,
                                        DeviceRole role) {
    const std::string name = fs::path(device).filename().string();
    // Compressed swap and RAM disks live in memory: nothing survives a reboot.
    if (starts_with(name, "zram") || starts_with(name, "ram")) {
        return device + " 是内存中的设备，不能存放要修复的系统；" + option + " 应为硬盘、固态盘或 U 盘上的" +
               (role == DeviceRole::Disk ? "磁盘" : "分区");
    }
    if (role == DeviceRole::Disk) return whole_disk_refusal(option, device);
    const std::string example = option == "--root" ? "/dev/sda2" : option == "--esp" ? "/dev/sda1" : "/dev/sda3";
    // Both conditions are needed: a disk without partitions may carry a filesystem directly, so it
    // passes.
    if (!partition_place(device) && has_partitions(name)) {
        return device + " 是整块磁盘；" + option + " 应为其中的分区或卷，如 " + example;
    }
    if (role != DeviceRole::Root) return std::nullopt;
    for (const auto& point : mount_points_of(rdev, device)) {
        // Leftover mounts of this program must not block a new repair, so the search goes on to
        // the next mount point.
        if (is_own_mount_point(point)) continue;
        return device + " 正由 Live 系统使用（挂载于 " + point + "）；--root 应为要修复的系统的根分区，不能是 Live 系统自己的";
    }
    if (is_swap(device)) return device + " 是正在使用的交换分区；--root 应为要修复的系统的根分区";
    // Something built on the device means the system lies a layer further in, so the first holder
    // is offered as the example.
    if (const auto held = holders_of(name); !held.empty()) {
        return device + " 已被 " + join(held) + " 使用（已解锁的加密卷或 LVM 物理卷）；--root 应为其中的系统卷，如 " +
               held.front();
    }
    return std::nullopt;
}

}  // namespace

DeviceCheck check_repair_device(const std::string& option, const std::string& typed, DeviceRole role) {
    DeviceCheck check;
    check.device = typed;
    const std::string scan_hint = "；运行 grub-repair-cli scan 查看可选的设备";
    // Length comes first, so an overlong path never reaches the filesystem calls; exactly the
    // maximum is still accepted.
    if (typed.size() > MAX_DEVICE_PATH_LENGTH) {
        check.refusal = option + " 的路径太长（" + std::to_string(typed.size()) + " 个字符，最多 " +
                        std::to_string(MAX_DEVICE_PATH_LENGTH) + "）: " + shown(typed);
        return check;
    }
    if (!starts_with(typed, "/dev/")) {
        check.refusal = option + " 应为 /dev/ 下的设备，如 /dev/sda2、/dev/disk/by-uuid/…、/dev/VG/LV: " + shown(typed) +
                        scan_hint;
        return check;
    }
    struct stat st {};
    // stat follows links, so for a /dev/disk/by-uuid name `st_rdev` is the number of the device
    // behind it.
    if (::stat(typed.c_str(), &st) != 0) {
        check.refusal = "找不到设备 " + shown(typed) + "（" + option + "）" + scan_hint;
        return check;
    }
    if (!S_ISBLK(st.st_mode)) {
        check.refusal = shown(typed) + " 不是块设备（" + option + "）" + scan_hint;
        return check;
    }
    std::error_code ec;
    const fs::path real = fs::canonical(typed, ec);
    // Typed /dev/vg/root leads to /dev/dm-3 and then /dev/mapper/vg-root, which differs, so
    // `resolved` is set. Typed /dev/mapper/vg-root comes back to itself and `resolved` stays
    // unset. If canonical fails, the typed name is kept.
    if (!ec && real.string() != typed) {
        check.device = readable_name(real.string());
        check.resolved = check.device != typed;
    }
    // Judged by the resolved name, since the role checks look at its last component and compare it
    // with the system's tables.
    check.refusal = role_refusal(option, check.device, st.st_rdev, role);
    return check;
}

}  // namespace grub_repair::cli
