/*
 * Turns a scan into plain data for the disk map and works out how wide its blocks are, without
 * using any widget. disk_map_model() makes one MapDisk per scanned disk, then files the partition
 * records under their disks through scan.disk_of, as partitions or as mappings. block_widths() is
 * separate: the widget calls it at each layout with the byte counts stored in the model. A size
 * that cannot be parsed becomes 0 bytes, which the width calculation accepts.
 */
#include "disk_map_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <set>

#include "core/shown_values.h"

namespace grub_repair {

namespace {

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// rfind() with position 0 is a prefix test; it catches device-mapper names that carry neither
// flag.
bool is_mapping(const PartitionInfo& record) {
    return record.flag("is_lvm") || record.flag("is_luks_open") || record.name().rfind("/dev/mapper/", 0) == 0;
}

MapBlock block_of(const PartitionInfo& record, const std::set<std::string>& esps) {
    MapBlock block;
    block.device = record.name();
    block.short_name = base_name(block.device);
    block.fstype = record.text_or("fstype", "unknown");
    const std::string size = record.text_or("size", "");
    block.size_text = lsblk_size_text(size);
    block.bytes = static_cast<double>(parse_lsblk_size(size).value_or(0));
    std::string label = record.text_or("label", "");
    // The file system's label wins; the partition's own label is the fallback.
    block.label = label.empty() ? record.text_or("partlabel", "") : label;
    block.is_esp = esps.count(block.device) > 0;
    // An ESP counts as FAT even if its file system was not recognised.
    block.kind = block.is_esp ? BlockKind::Fat : block_kind(block.fstype);
    return block;
}

}  // namespace

std::string other_systems_tag(const OtherSystems& found, const std::string& device) {
    std::vector<std::string> names;
    for (const OtherSystem& system : found.systems) {
        if (device.empty() || system.device != device) continue;
        // Cuts a suffix in brackets: "Debian 12 (bookworm)" becomes "Debian 12". A name without
        // one is kept whole, since find() then returns npos.
        std::string name = system.name.substr(0, system.name.find(" ("));
        // Two systems on one device with the same shortened name are listed once.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    std::string tag;
    for (const std::string& name : names) tag += (tag.empty() ? "" : "、") + name;
    return tag;
}

// Exact, case-sensitive match; an empty or unlisted type gives Unknown.
BlockKind block_kind(const std::string& fstype) {
    if (fstype == "vfat" || fstype == "fat" || fstype == "msdos") return BlockKind::Fat;
    if (fstype == "ext4" || fstype == "ext3" || fstype == "ext2") return BlockKind::Ext4;
    if (fstype == "btrfs") return BlockKind::Btrfs;
    if (fstype == "xfs") return BlockKind::Xfs;
    if (fstype == "swap") return BlockKind::Swap;
    if (fstype == "crypto_LUKS") return BlockKind::Luks;
    if (fstype == "LVM2_member") return BlockKind::Lvm;
    return BlockKind::Unknown;
}

const char* block_kind_name(BlockKind kind) {
    switch (kind) {
        case BlockKind::Fat: return "FAT/ESP";
        case BlockKind::Ext4: return "ext4";
        case BlockKind::Btrfs: return "Btrfs";
        case BlockKind::Xfs: return "XFS";
        case BlockKind::Swap: return "swap";
        case BlockKind::Luks: return "LUKS";
        case BlockKind::Lvm: return "LVM";
        case BlockKind::Unknown: return "其他";
    }
    return "其他";
}

std::vector<MapDisk> disk_map_model(const ScanResult& scan) {
    std::set<std::string> esps;
    for (const auto& esp : scan.efi_partitions) esps.insert(esp.name());
    std::vector<MapDisk> disks;
    // Disks come first because the partitions below are attached to them. A disk without
    // partitions stays in the list and gets an empty bar.
    for (const auto& record : scan.disks) {
        MapDisk disk;
        disk.device = record.name();
        const std::string size = record.text_or("size", "");
        disk.size_text = lsblk_size_text(size);
        disk.model = record.text_or("model", "");
        disk.bytes = static_cast<double>(parse_lsblk_size(size).value_or(0));
        disks.push_back(std::move(disk));
    }
    for (const auto& record : scan.partitions) {
        auto holder = scan.disk_of.find(record.name());
        // A record with no known disk, or with one that is not in the list, is left out of the
        // map.
        if (holder == scan.disk_of.end()) continue;
        auto disk = std::find_if(disks.begin(), disks.end(), [&](const MapDisk& d) { return d.device == holder->second; });
        if (disk == disks.end()) continue;
        (is_mapping(record) ? disk->mappings : disk->partitions).push_back(block_of(record, esps));
    }
    return disks;
}

// Example: 100 and 900 bytes of 1000, bar 102, minimum 36, gap 2. Usable are 100 pixels and the
// minimum drops to 100 / 4 = 25. The blocks want 10 and 90; the first is pinned at 25, the second
// shrinks to the remaining 75.
std::vector<int> block_widths(const std::vector<double>& bytes, double total_bytes, int bar_width, int min_width,
                              int gap) {
    const size_t n = bytes.size();
    if (n == 0) return {};
    // The gaps come off first, and a bar too narrow for them gives 0, not a negative width.
    const int usable = std::max(0, bar_width - gap * static_cast<int>(n - 1));
    // Many blocks share the minimum: together they never take more than
    // half the bar, so a large partition among them still looks large.
    const int floor_width = std::max(1, std::min(min_width, usable / (2 * static_cast<int>(n))));
    const double sum = std::accumulate(bytes.begin(), bytes.end(), 0.0);
    // Shares of the device; blocks together larger than the device (or of
    // unknown sizes) share the whole bar.
    const double whole = std::max(total_bytes, sum) > 0 ? std::max(total_bytes, sum) : static_cast<double>(n);
    std::vector<double> want(n);
    for (size_t i = 0; i < n; ++i) want[i] = (sum > 0 ? bytes[i] : 1.0) / whole * usable;
    // Blocks below the minimum get it; the others shrink in proportion to
    // make room, which may push more of them below the minimum.
    std::vector<bool> pinned(n, false);
    // Ends after at most n + 1 passes: a pinned block is never released, and a pass that pins
    // nothing is the last.
    for (bool changed = true; changed;) {
        changed = false;
        double pinned_width = 0, free_want = 0;
        for (size_t i = 0; i < n; ++i) {
            if (pinned[i]) {
                pinned_width += floor_width;
            } else {
                free_want += want[i];
            }
        }
        const double room = usable - pinned_width;
        // Never above 1, so blocks do not grow to fill the bar; what is left over shows as
        // unallocated space.
        const double scale = free_want > room && free_want > 0 ? room / free_want : 1.0;
        for (size_t i = 0; i < n; ++i) {
            if (!pinned[i] && want[i] * scale < floor_width) {
                pinned[i] = true;
                changed = true;
            }
        }
        if (!changed) {
            // Applied only in the last pass, since the earlier ones still need the original
            // wishes.
            for (size_t i = 0; i < n; ++i) want[i] = pinned[i] ? floor_width : want[i] * scale;
        }
    }
    std::vector<int> widths(n);
    // Rounded down, so fractions cannot add up to extra pixels.
    for (size_t i = 0; i < n; ++i) widths[i] = std::max(floor_width, static_cast<int>(std::floor(want[i])));
    return widths;
}

}  // namespace grub_repair#include "core/shown_values.h"

