// Texts the selection lists show for the scan's records, and the disk that
// holds a partition.
#pragma once

#include <string>

#include "storage/partition_scan.h"

namespace grub_repair {

// "{name} ({size})"
std::string disk_display_name(const DiskInfo& disk);
// "{name} ({fstype} - {size})" and, when flags are set, " [LVM, Btrfs, LUKS]"
// ("LUKS 🔒" for a container not open); for a mapping or a volume inside
// one, " ← {container}".
std::string partition_display_name(const PartitionInfo& partition);
// "{name} ({fstype} - {size})", never with flags.
std::string efi_display_name(const PartitionInfo& partition);

}  // namespace grub_repair
