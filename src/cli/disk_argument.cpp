/*
 * Tests the path in a fixed order, existence, then block device, then partition, and the first
 * failure supplies the refusal text.
 */
#include "disk_argument.h"

#include <sys/stat.h>

#include "storage/disk_of.h"

namespace grub_repair::cli {

std::optional<std::string> whole_disk_refusal(const std::string& option, const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) {
        return "找不到设备 " + device + "（" + option + "）；运行 grub-repair-cli scan 查看磁盘";
    }
    if (!S_ISBLK(st.st_mode)) {
        return device + " 不是块设备；" + option + " 应为整块磁盘，如 /dev/sda";
    }
    // The place found also names the parent disk, which the message offers instead.
    if (auto place = partition_place(device)) {
        return device + " 是分区；" + option + " 应为整块磁盘，如 " + place->disk;
    }
    return std::nullopt;
}

}  // namespace grub_repair::cli
