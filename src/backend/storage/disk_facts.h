// What the disks hold, looked at without mounting anything: partition
// table, boot code in the first sector, partitions with type, file system,
// size, label and UUID. Only reads: lsblk walks sysfs, blkid -p probes the
// device itself (no udev database needed), the boot code is read with a
// plain read-only open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace grub_repair {

inline constexpr std::string_view GPT_BIOS_BOOT_TYPE = "21686148-6449-6E6F-744E-656564454649";
inline constexpr std::string_view GPT_ESP_TYPE = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

// What the first 440 bytes of a disk hold.
enum class BootCode { Empty, Grub, Windows, Other, Unreadable };
std::string_view boot_code_name(BootCode code);  // "empty", "grub", "windows", "other", "unreadable"
// What people read: "空白", "GRUB", "Windows", "其他", "无法读取".
std::string_view boot_code_text(BootCode code);
// The text of a name boot_code_name gives; an unknown name as it is.
std::string boot_code_text(std::string_view name);

// Tells the loader by the boot code's content: all zero is empty; GRUB's
// boot.img carries its "GRUB" and "Geom" messages; the Windows MBR its
// "Invalid partition table" and "Missing operating system" messages.
BootCode classify_boot_code(std::string_view first_bytes);

struct PartitionFacts {
    std::string device;       // "/dev/sda1"
    std::string disk;         // "/dev/sda"
    int number = 0;           // partition number, 0 when unknown
    std::string type;         // GPT type GUID (upper case) or MBR type code ("0x83")
    std::string fstype;       // "" when none found
    std::uint64_t size_bytes = 0;
    std::string label;        // file system label
    std::string uuid;         // file system UUID
    std::string partlabel;    // GPT partition name
    std::string partuuid;     // GPT partition GUID (lower case) or MBR id
    std::string mountpoint;   // where the running system has it mounted, "" when not
    std::uint64_t start_bytes = 0;  // where it starts on its disk; 0 when unknown
    // Something is mapped on top of it (an opened LUKS mapping, an active
    // logical volume).
    bool opened = false;
    // For a volume (an opened mapping or an active logical volume): the
    // partition of this disk it was found on (the physical volume, the
    // container).
    std::string holder;

    bool is_esp() const;        // GPT ESP type or MBR type 0xef
    bool is_bios_boot() const;  // GPT BIOS boot partition
};

struct DiskFacts {
    std::string device;   // "/dev/sda"
    std::string table;    // "gpt", "mbr" or "" (none found)
    std::uint64_t size_bytes = 0;
    std::string model;
    std::string serial;
    BootCode boot_code = BootCode::Unreadable;
    std::vector<PartitionFacts> partitions;
    // Device-mapper devices found on the partitions (opened LUKS mappings,
    // active logical volumes, at any depth), each once; `disk` is this disk.
    // A volume group spread over several disks lists its volumes under each.
    std::vector<PartitionFacts> volumes;

    bool has_bios_boot_partition() const;
    // The bytes between the MBR and the first partition, where GRUB embeds
    // its core image on an MBR disk; no value when no partition's start is
    // known.
    std::optional<std::uint64_t> gap_before_first_partition() const;
};

// The disk facts of an lsblk -J -b document (columns of LSBLK_FACT_COLUMNS);
// each top-level device of type "disk" or "loop" with its partitions, and
// the devices below the partitions (LVM, LUKS) as its volumes. Pure: no
// probing.
std::vector<DiskFacts> parse_disk_tree(const nlohmann::json& lsblk_document);

// Fills the gaps that lsblk leaves without a udev database, from "blkid -p
// -o export" output: TYPE, UUID, LABEL, PTTYPE, PART_ENTRY_* (the offset in
// 512-byte sectors).
void apply_blkid_probe(PartitionFacts& partition, std::string_view blkid_export);
void apply_blkid_probe(DiskFacts& disk, std::string_view blkid_export);

// Looks at the named disks (whole-disk device paths; empty: every disk of
// type "disk" on the machine, never loop devices).
std::vector<DiskFacts> collect_disk_facts(const std::vector<std::string>& disks = {});

// The disk that holds a partition or a volume, among the collected facts.
const PartitionFacts* find_partition(const std::vector<DiskFacts>& disks, std::string_view device);
const DiskFacts* find_disk(const std::vector<DiskFacts>& disks, std::string_view device);

}  // namespace grub_repair
