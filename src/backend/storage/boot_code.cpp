/*
 * Reads and writes the parts of a disk that hold BIOS boot code, and digests the partition layout
 * around them. Each public function opens the device itself and reports failure through its return
 * value plus an optional error text. read_layout does the central work: from sector 0, and on a
 * GPT disk the header and entries too, it works out the table kind, the identity, the bytes to
 * hash and where the embedding area lies. read_disk_boot_area and disk_layout_sha256 both hash
 * those same bytes, so their digests can be compared. Writing checks no layout, so that comparison
 * has to come before write_disk_bytes.
 */
#include "storage/boot_code.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "core/sha256.h"
#include "core/text_util.h"
#include "platform/system_root.h"

namespace grub_repair {
namespace {

constexpr size_t MBR_TABLE_START = 440;  // disk signature, partition entries, 0x55AA
constexpr size_t MBR_ENTRIES = 446;
// Bounds the allocation that sizes read from the disk can cause; the usual 128 entries of 128
// bytes take 16384 bytes.
constexpr size_t MAX_GPT_ENTRY_BYTES = 1 << 20;
// The BIOS boot partition's type GUID as stored on disk ("Hah!IdontNeedEFI").
const std::string BIOS_BOOT_TYPE("Hah!IdontNeedEFI", 16);

void set_error(std::string* error, int err) {
    if (error) *error = std::strerror(err);
}

void set_text(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Little-endian integer of up to 8 bytes; the caller makes sure at + width lies inside the string.
// The bytes 00 08 00 00 give 0x800, which is 2048. The cast to unsigned char keeps bytes from 0x80
// up from being sign-extended over the higher ones.
std::uint64_t le(const std::string& bytes, size_t at, size_t width) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// Owns one file descriptor for its lifetime. Copying is deleted because two copies would close the
// same descriptor twice.
class Disk {
public:
    // A failed open leaves fd_ negative and the reason in errno, so callers test fd() right after
    // construction, before another call can change errno.
    Disk(const std::string& device, int flags) : fd_(::open(device.c_str(), flags | O_CLOEXEC)) {}
    ~Disk() {
        if (fd_ >= 0) ::close(fd_);
    }
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;
    int fd() const { return fd_; }

    std::uint32_t sector_size() const {
        int size = 0;
        if (::ioctl(fd_, BLKSSZGET, &size) == 0 && size >= 512) return static_cast<std::uint32_t>(size);
        return 512;  // an image file
    }
    // Gives exactly `size` bytes or no value, never a short result. pread may return less than
    // asked, so the loop goes on from `done`. A return of 0 is the end of the disk and sets no
    // errno, hence the separate text. A size of 0 yields an empty string.
    std::optional<std::string> read(std::uint64_t offset, std::uint64_t size, std::string* error) const {
        std::string out(size, '\0');
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(fd_, out.data() + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0)
                    set_error(error, errno);
                else
                    set_text(error, "读取超出磁盘末尾");
                return std::nullopt;
            }
            done += static_cast<size_t>(n);
        }
        return out;
    }

private:
    int fd_;
};

// What read_layout found. An empty embedding_kind means there is no embedding area, and its offset
// and size are then 0.
struct Layout {
    std::string table;
    std::string identity;
    std::string fingerprint_bytes;
    std::string embedding_kind;
    std::uint64_t embedding_offset = 0, embedding_size = 0;
};

// A GUID as stored on disk (the first three fields little-endian) in its usual spelling.
std::string guid_text(const std::string& bytes, size_t at) {
    // The bytes 28 73 2a c1 come out as "c12a7328". The last eight bytes are printed in disk
    // order, with a hyphen after the second of them.
    std::string text = fmt::format("{:08x}-{:04x}-{:04x}-", le(bytes, at, 4), le(bytes, at + 4, 2), le(bytes, at + 6, 2));
    for (size_t i = 8; i < 16; ++i) {
        if (i == 10) text += '-';
        text += fmt::format("{:02x}", static_cast<unsigned char>(bytes[at + i]));
    }
    return text;
}

// The drive's own marks as the kernel reads them from it, for a block device.
std::string drive_marks(int fd) {
    struct stat st {};
    // An image file has no device number to look up in sysfs, so its identity rests on the
    // partition table alone.
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return "";
    const std::string dir = fmt::format("/sys/dev/block/{}:{}/", major(st.st_rdev), minor(st.st_rdev));
    std::string marks;
    // Every readable, non-blank mark is appended, not just the first one. The fixed order keeps
    // the identity string the same from one run to the next.
    for (const char* file : {"wwid", "device/wwid", "device/serial", "serial"}) {
        std::ifstream in(system_path(dir + file));
        std::string line;
        if (in && std::getline(in, line) && !trim(line).empty()) marks += std::string(" ") + file + "=" + trim(line);
    }
    return marks;
}

// A GPT disk carries a protective MBR with an entry of type 0xEE. The type byte is at offset 4 of
// each 16-byte entry, so the first one checked is byte 450. The entry may sit in any of the four
// slots.
bool is_gpt(const std::string& sector0) {
    for (int i = 0; i < 4; ++i)
        if (static_cast<unsigned char>(sector0[MBR_ENTRIES + 16 * i + 4]) == 0xEE) return true;
    return false;
}

std::optional<Layout> read_layout(const Disk& disk, std::uint32_t sector, std::string* error) {
    auto sector0 = disk.read(0, sector, error);
    if (!sector0) return std::nullopt;
    Layout out;
    // Starting at byte 440 leaves the boot code out of the digest, so installing other boot code
    // does not make the layout look changed. The length is 72 bytes even when a sector is 4096
    // bytes long.
    out.fingerprint_bytes = sector0->substr(MBR_TABLE_START, 512 - MBR_TABLE_START);
    const bool signed_mbr = static_cast<unsigned char>((*sector0)[510]) == 0x55 &&
                            static_cast<unsigned char>((*sector0)[511]) == 0xAA;
    if (!signed_mbr) {
        out.table = "none";
        return out;
    }
    if (!is_gpt(*sector0)) {
        out.table = "mbr";
        out.identity = fmt::format("mbr {:08x}", le(*sector0, 440, 4));
        std::uint64_t first = 0;
        for (int i = 0; i < 4; ++i) {
            const size_t at = MBR_ENTRIES + 16 * i;
            const std::uint64_t start = le(*sector0, at + 8, 4);
            // Entries need not be in disk order, so the lowest start is searched for. Unused
            // entries (type 0) are skipped, and first == 0 means none has been found yet.
            if ((*sector0)[at + 4] != 0 && start > 0 && (first == 0 || start < first)) first = start;
        }
        // The gap runs from sector 1 up to the first partition: with a start of 2048 and 512-byte
        // sectors it is 2047 * 512 = 1048064 bytes. A first of 0 (no partition) or 1 (no room)
        // leaves the embedding area unset.
        if (first > 1) {
            out.embedding_kind = "mbr-gap";
            out.embedding_offset = sector;
            out.embedding_size = std::min<std::uint64_t>((first - 1) * sector, MAX_EMBEDDING_BYTES);
        }
        return out;
    }
    out.table = "gpt";
    // The GPT header is in logical sector 1, so its byte offset depends on the sector size: 512 or
    // 4096, for example.
    auto header = disk.read(sector, sector, error);
    if (!header) return std::nullopt;
    if (header->compare(0, 8, "EFI PART") != 0) {
        set_text(error, "GPT 头无效");
        return std::nullopt;
    }
    const std::uint64_t entries_lba = le(*header, 72, 8);
    const std::uint64_t count = le(*header, 80, 4), entry_size = le(*header, 84, 4);
    // Must come before the entries are read. Both factors are 32-bit values, so their product fits
    // in 64 bits. The minimum of 128 also keeps the field reads in the loop below, up to byte 48
    // of an entry, inside the buffer.
    if (entry_size < 128 || count * entry_size > MAX_GPT_ENTRY_BYTES) {
        set_text(error, "GPT 分区表项大小异常");
        return std::nullopt;
    }
    auto entries = disk.read(entries_lba * sector, count * entry_size, error);
    if (!entries) return std::nullopt;
    // Header and entries join the MBR bytes, so a change to a GPT partition changes the digest
    // even when the protective MBR stays the same.
    out.fingerprint_bytes += header->substr(0, 92) + *entries;
    out.identity = "gpt " + guid_text(*header, 56);
    for (std::uint64_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(i * entry_size);
        if (entries->compare(at, 16, BIOS_BOOT_TYPE) != 0) continue;
        const std::uint64_t first = le(*entries, at + 32, 8), last = le(*entries, at + 40, 8);
        if (last < first) continue;
        out.embedding_kind = "bios-boot-partition";
        out.embedding_offset = first * sector;
        // The last sector is inclusive, hence the + 1: sectors 34 to 2047 are 2014 sectors, or
        // 1031168 bytes. The first usable BIOS boot partition wins.
        out.embedding_size = std::min<std::uint64_t>((last - first + 1) * sector, MAX_EMBEDDING_BYTES);
        break;
    }
    return out;
}

}  // namespace

// All parts are read through one descriptor, and a failure in any of them discards the whole
// result. A disk without an embedding area is still a success, with embedding_kind left empty.
std::optional<DiskBootArea> read_disk_boot_area(const std::string& device, std::string* error) {
    Disk disk(device, O_RDONLY);
    if (disk.fd() < 0) {
        set_error(error, errno);
        return std::nullopt;
    }
    DiskBootArea out;
    out.sector_size = disk.sector_size();
    auto layout = read_layout(disk, out.sector_size, error);
    if (!layout) return std::nullopt;
    out.table = layout->table;
    out.identity = layout->identity + drive_marks(disk.fd());
    out.layout_sha256 = sha256_hex(layout->fingerprint_bytes);
    auto code = disk.read(0, BOOT_CODE_BYTES, error);
    if (!code) return std::nullopt;
    out.boot_code = *code;
    if (!layout->embedding_kind.empty()) {
        auto embedding = disk.read(layout->embedding_offset, layout->embedding_size, error);
        if (!embedding) return std::nullopt;
        out.embedding_kind = layout->embedding_kind;
        out.embedding_offset = layout->embedding_offset;
        out.embedding = *embedding;
    }
    return out;
}

std::optional<std::string> disk_layout_sha256(const std::string& device, std::string* error) {
    Disk disk(device, O_RDONLY);
    if (disk.fd() < 0) {
        set_error(error, errno);
        return std::nullopt;
    }
    auto layout = read_layout(disk, disk.sector_size(), error);
    if (!layout) return std::nullopt;
    return sha256_hex(layout->fingerprint_bytes);
}

std::optional<std::string> read_disk_bytes(const std::string& device, std::uint64_t offset, std::uint64_t size,
                                           std::string* error) {
    Disk disk(device, O_RDONLY);
    if (disk.fd() < 0) {
        set_error(error, errno);
        return std::nullopt;
    }
    return disk.read(offset, size, error);
}

// Opens without creating or truncating, so the target must exist and bytes outside the range are
// kept. On failure, chunks already written stay on the disk, so false does not mean nothing
// changed.
bool write_disk_bytes(const std::string& device, std::uint64_t offset, const std::string& bytes, std::string* error) {
    Disk disk(device, O_WRONLY);
    if (disk.fd() < 0) {
        set_error(error, errno);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(disk.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A pwrite that returns 0 sets no errno, so EIO stands in for the missing reason.
            set_error(error, n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Write errors can surface as late as the flush, so success is reported only after fsync.
    if (::fsync(disk.fd()) != 0) {
        set_error(error, errno);
        return false;
    }
    return true;
}

}  // namespace grub_repair
