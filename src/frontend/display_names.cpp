#include "display_names.h"

#include <vector>

#include "core/shown_values.h"
#include "core/text_util.h"

namespace grub_repair {

namespace {

// A record whose type or size lsblk left empty shows "unknown" there.
std::string shown(const std::optional<std::string>& value) { return value.value_or("unknown"); }

// Sizes in the one format of every other place ("476.9 GiB").
std::string shown_size(const std::optional<std::string>& size) {
    return size ? lsblk_size_text(*size) : shown(size);
}

std::string name_with_type_and_size(const PartitionInfo& partition) {
    return partition.name() + " (" + shown(partition.fstype()) + " - " + shown_size(partition.size()) + ")";
}

std::string flag_suffix(const PartitionInfo& partition) {
    std::vector<std::string> flags;
    if (partition.flag("is_lvm")) flags.push_back("LVM");
    if (partition.flag("is_btrfs")) flags.push_back("Btrfs");
    if (partition.flag("is_luks")) flags.push_back(partition.flag("luks_locked") ? "LUKS 🔒" : "LUKS");
    if (flags.empty()) return "";
    return " [" + join(flags, ", ") + "]";
}

// A mapping, or a volume inside it, names the container it came out of.
std::string container_suffix(const PartitionInfo& partition) {
    const std::string container = partition.text_or("luks_container", "");
    return container.empty() ? "" : " ← " + container;
}

}  // namespace

std::string disk_display_name(const DiskInfo& disk) {
    return disk.name() + " (" + shown_size(disk.size()) + ")";
}

std::string partition_display_name(const PartitionInfo& partition) {
    return name_with_type_and_size(partition) + flag_suffix(partition) + container_suffix(partition);
}

std::string efi_display_name(const PartitionInfo& partition) { return name_with_type_and_size(partition); }

}  // namespace grub_repair
