// The disk a partition lies on.
#pragma once

#include <optional>
#include <string>

namespace grub_repair {

struct PartitionPlace {
    std::string disk;    // "/dev/vdb"
    std::string number;  // "1"
};

// Where the running kernel has the partition (sysfs below the system
// root): its disk and number. No value for a device that is no partition
// (a whole disk, a logical volume, a mapping) or that the kernel does not
// know.
std::optional<PartitionPlace> partition_place(const std::string& device);

// The disk of a partition: the kernel's answer for a device it knows, else
// read from the name ("/dev/sda3" -> "/dev/sda", "/dev/nvme0n1p2" ->
// "/dev/nvme0n1", "/dev/mmcblk0p1" -> "/dev/mmcblk0", "/dev/loop0p1" ->
// "/dev/loop0"). No value for a device that is no partition.
std::optional<std::string> disk_of(const std::string& device);

// The name rule alone.
std::optional<std::string> disk_of_name(const std::string& device);

}  // namespace grub_repair
