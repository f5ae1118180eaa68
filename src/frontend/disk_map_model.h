// What the disk map draws, taken from a scan: one entry per disk with its
// partitions in scan order and, apart, the logical volumes and opened
// mappings that live on it. No widget code: the map paints from this.
#pragma once

#include <string>
#include <vector>

#include "run/other_systems.h"
#include "storage/partition_scan.h"

namespace grub_repair {

// Colour groups of the map, by file system.
enum class BlockKind { Fat, Ext4, Btrfs, Xfs, Swap, Luks, Lvm, Unknown };

struct MapBlock {
    std::string device;      // "/dev/nvme0n1p2", "/dev/mapper/vg0-root"
    std::string short_name;  // "nvme0n1p2", "vg0-root"
    std::string fstype;      // as the scan gives it ("unknown" when none)
    std::string size_text;   // "60G"
    std::string label;       // file system label, else partition label; may be empty
    double bytes = 0;        // from size_text; 0 when unreadable
    BlockKind kind = BlockKind::Unknown;
    bool is_esp = false;     // one of the scan's EFI system partitions
};

struct MapDisk {
    std::string device;
    std::string size_text;
    std::string model;
    double bytes = 0;
    std::vector<MapBlock> partitions;  // plain partitions
    std::vector<MapBlock> mappings;    // logical volumes, device-mapper and LUKS mappings on it
};

// The disks in scan order. A record whose disk the scan did not note is left out.
std::vector<MapDisk> disk_map_model(const ScanResult& scan);

// The tag of the other systems found on `device`, short enough for a
// block: "Windows", "Fedora Linux 39", "Windows、fedora" (a name loses
// its part in parentheses: "Debian GNU/Linux 12 (bookworm)" is "Debian
// GNU/Linux 12"); each name once; "" for none.
std::string other_systems_tag(const OtherSystems& found, const std::string& device);

BlockKind block_kind(const std::string& fstype);
// "FAT/ESP", "ext4", ... "其他": the legend's names.
const char* block_kind_name(BlockKind kind);
inline constexpr BlockKind ALL_BLOCK_KINDS[] = {BlockKind::Fat,  BlockKind::Ext4, BlockKind::Btrfs, BlockKind::Xfs,
                                                BlockKind::Swap, BlockKind::Luks, BlockKind::Lvm,   BlockKind::Unknown};

// Block widths in a bar `bar_width` wide for blocks of `bytes` on a device
// of `total_bytes`: each block its share, none narrower than `min_width`
// (less when the minimum widths together would take more than half the
// bar), together never wider than the bar. A gap of `gap` stands between
// two blocks.
std::vector<int> block_widths(const std::vector<double>& bytes, double total_bytes, int bar_width, int min_width,
                              int gap);

}  // namespace grub_repair
