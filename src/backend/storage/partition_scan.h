// The block device scan: one lsblk run walked into disk and partition
// records, plus the subvolumes of every Btrfs partition.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace grub_repair {

// One value of a record: no value (lsblk's null), a text, a flag, or a list
// of texts. A key that is absent from the record has no FieldValue at all.
using FieldValue = std::variant<std::monostate, std::string, bool, std::vector<std::string>>;

// A keyed record whose set of keys depends on the device type. Keys keep the
// order in which they were first set.
class DeviceRecord {
public:
    using Field = std::pair<std::string, FieldValue>;

    // The key is present, with or without a value.
    bool has(std::string_view key) const;
    // The key is present and holds no value (lsblk printed null).
    bool is_null(std::string_view key) const;
    // The raw value, or nullptr when the key is absent.
    const FieldValue* get(std::string_view key) const;

    // The text, or no value when the key is absent, null or not a text.
    std::optional<std::string> text(std::string_view key) const;
    // The text, or `fallback` when text(key) has no value.
    std::string text_or(std::string_view key, std::string_view fallback) const;
    // The flag; false when absent or not a flag.
    bool flag(std::string_view key) const;
    // The list; empty when absent or not a list.
    std::vector<std::string> list(std::string_view key) const;

    // Sets a key, replacing its value in place when it is already present.
    void set(std::string_view key, FieldValue value);
    const std::vector<Field>& fields() const { return fields_; }

    // Every record has these three keys.
    std::string name() const { return text_or("name", ""); }
    std::optional<std::string> fstype() const { return text("fstype"); }
    std::optional<std::string> size() const { return text("size"); }

    bool operator==(const DeviceRecord& other) const = default;

private:
    std::vector<Field> fields_;
};

// Device type "disk": name, size, model.
struct DiskInfo : DeviceRecord {};
// Types "part", "lvm"/"dm" and "crypt"; the keys differ per type.
struct PartitionInfo : DeviceRecord {};

struct ScanResult {
    bool success = false;
    std::vector<DiskInfo> disks;
    std::vector<PartitionInfo> partitions;
    // EFI system partitions: copies of records that also stand in `partitions`.
    std::vector<PartitionInfo> efi_partitions;
    // The disk (its path) that holds each record of `partitions`, logical
    // volumes and opened mappings included; records of a device that is
    // no disk have no entry.
    std::map<std::string, std::string> disk_of;
    // Devices left out because the live system runs from them (its root or
    // its medium's mount point).
    std::vector<std::string> skipped_live;
    std::string error;  // empty on success
};

inline constexpr std::string_view EFI_SYSTEM_PARTITION_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

ScanResult scan_partitions();

// Compressed swap (zram) and RAM disks ("/dev/zram0", "ram1"): "disks" that
// live in memory and hold nothing after a reboot, so no system to repair.
bool is_memory_disk(const std::string& dev_name);

// Handles one lsblk device object and, depth first, its children, appending
// to the three lists. Throws on a device object it cannot read (a value of
// the wrong JSON type); scan_partitions turns that into a failed scan.
void process_partition(const nlohmann::json& block_device,
                        std::vector<DiskInfo>& all_disks,
                        std::vector<PartitionInfo>& all_partitions,
                        std::vector<PartitionInfo>& all_efi_partitions);

}  // namespace grub_repair
