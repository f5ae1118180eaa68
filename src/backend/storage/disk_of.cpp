/*
 * Finds the disk behind a partition by asking sysfs first and falling back to the shape of the
 * device name. Both lookups resolve links before taking the last path component, so an alias under
 * /dev ends at the kernel's name. The name rule is reached just when sysfs has no entry for the
 * device.
 */
#include "storage/disk_of.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/system_root.h"

namespace grub_repair {

std::optional<PartitionPlace> partition_place(const std::string& device) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string name = fs::weakly_canonical(device, ec).filename().string();
    if (ec || name.empty()) return std::nullopt;
    const std::string sys_dir = system_path("/sys/class/block/" + name);
    std::ifstream partition_file(sys_dir + "/partition");
    std::string number;
    if (!(partition_file >> number)) return std::nullopt;
    // A partition's directory lies below its disk's.
    const fs::path real = fs::canonical(sys_dir, ec);
    if (ec) return std::nullopt;
    // With real at .../block/vdb/vdb1, the parent's name gives "vdb", and the result is "/dev/vdb"
    // with the number read above.
    const std::string disk = real.parent_path().filename().string();
    if (disk.empty() || disk == "block") return std::nullopt;
    return PartitionPlace{"/dev/" + disk, number};
}

std::optional<std::string> disk_of_name(const std::string& device) {
    static const std::regex patterns[] = {
        // nvme0n1p2, mmcblk0p1, loop0p1, nbd0p1, md0p1: a name that ends in a digit, then "p<N>".
        std::regex(R"(^(/dev/[a-z]+[0-9]+(n[0-9]+)?)p[0-9]+$)"),
        // sda3, vdb12, xvda1, hdc2
        std::regex(R"(^(/dev/[a-zA-Z]+)[0-9]+$)"),
    };
    for (const auto& pattern : patterns) {
        std::smatch match;
        if (std::regex_match(device, match, pattern)) return match[1].str();
    }
    return std::nullopt;
}

std::optional<std::string> disk_of(const std::string& device) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string name = fs::weakly_canonical(device, ec).filename().string();
    if (!ec && !name.empty() && fs::exists(system_path("/sys/class/block/" + name), ec)) {
        if (auto place = partition_place(device)) return place->disk;
        // The kernel knows the device but not as a partition. Trying the name rule here would turn
        // "/dev/md0" into "/dev/md".
        return std::nullopt;
    }
    return disk_of_name(device);
}

}  // namespace grub_repair
