// The places of a disk where a BIOS installation of GRUB puts its code: the
// first 440 bytes of sector 0 (the partition table behind them is never
// part of it) and the embedding area, which on an MBR disk is the gap from
// sector 1 to the first partition and on a GPT disk the BIOS boot
// partition. Also a digest of the partition layout, so code is written
// back only onto the layout it was read from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace grub_repair {

inline constexpr std::uint64_t BOOT_CODE_BYTES = 440;
// Larger embedding areas are not kept: GRUB's core image is far smaller.
inline constexpr std::uint64_t MAX_EMBEDDING_BYTES = 16ull << 20;

struct DiskBootArea {
    std::string table;           // "mbr", "gpt" or "none"
    std::uint32_t sector_size = 512;
    std::string layout_sha256;   // partition table entries and disk identity
    std::string boot_code;       // the first 440 bytes
    std::string embedding_kind;  // "mbr-gap", "bios-boot-partition" or empty when there is none
    std::uint64_t embedding_offset = 0;
    std::string embedding;       // its bytes
    // Which disk this is: "gpt <disk GUID>" or "mbr <signature>", and the
    // drive's WWN and serial number when the kernel knows them.
    std::string identity;
};

std::optional<DiskBootArea> read_disk_boot_area(const std::string& device, std::string* error = nullptr);

// Only the layout digest (reads sector 0, and the GPT header and entries).
std::optional<std::string> disk_layout_sha256(const std::string& device, std::string* error = nullptr);

std::optional<std::string> read_disk_bytes(const std::string& device, std::uint64_t offset, std::uint64_t size,
                                           std::string* error = nullptr);
// Writes the bytes at `offset` and flushes them to the disk.
bool write_disk_bytes(const std::string& device, std::uint64_t offset, const std::string& bytes,
                      std::string* error = nullptr);

}  // namespace grub_repair
