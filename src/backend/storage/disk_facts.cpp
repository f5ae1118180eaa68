/*
 * Gathers disk, partition and volume facts from three sources. collect_disk_facts runs lsblk, and
 * parse_disk_tree turns its JSON into DiskFacts without touching a device. Missing values are then
 * filled from blkid, and the boot code is read and classified straight from the disk. An empty
 * string or a 0 marks a value as unknown throughout, which decides both whether blkid is run and
 * which fields it may fill. The find functions search the finished list.
 */
#include "storage/disk_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/text_util.h"
#include "storage/partition_scan.h"

namespace grub_repair {
namespace {

using nlohmann::json;

constexpr int PROBE_TIMEOUT = 10;  // seconds
constexpr size_t BOOT_CODE_BYTES = 440;
constexpr std::uint64_t SECTOR_BYTES = 512;  // lsblk's START and blkid's offsets count these

// The JSON keys are these names in lower case, so a column added here is read as, for example,
// "partlabel".
const char* const LSBLK_FACT_COLUMNS = "NAME,PATH,TYPE,SIZE,FSTYPE,LABEL,UUID,PARTTYPE,PARTLABEL,PARTUUID,PTTYPE,"
                                       "SERIAL,MODEL,MOUNTPOINT,START";

// Missing, null and non-scalar values all become "", the mark for unknown. Numbers are turned into
// decimal text, since a label or serial made of digits may arrive unquoted.
std::string text_of(const json& device, const char* key) {
    auto it = device.find(key);
    if (it == device.end() || it->is_null()) return "";
    if (it->is_string()) return trim(it->get<std::string>());
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return "";
}

// Accepts numbers both bare and quoted, because lsblk releases differ in how they print them.
// Negative numbers and other types give 0, which means unknown.
std::uint64_t number_of(const json& device, const char* key) {
    auto it = device.find(key);
    if (it == device.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
    if (it->is_string()) return std::strtoull(it->get<std::string>().c_str(), nullptr, 10);
    return 0;
}

// "dos" becomes "mbr"; other kinds pass through in lower case. An empty name stays empty, which
// later makes collect_disk_facts ask blkid.
std::string table_name(std::string pttype) {
    pttype = to_lower_ascii(pttype);
    if (pttype == "gpt") return "gpt";
    if (pttype == "dos" || pttype == "mbr") return "mbr";
    return pttype;
}

// is_esp and is_bios_boot compare exact strings, so types from lsblk and from blkid must both pass
// through here.
std::string normalise_type(const std::string& type) {
    // GPT GUIDs compare in upper case; MBR codes stay as "0x83".
    return starts_with(type, "0x") ? to_lower_ascii(type) : to_upper_ascii(type);
}

// The partition number from the device name: the digits at its end.
int number_from_name(const std::string& name) {
    // "nvme0n1p12" gives 12: the scan stops at the "p". A name without digits at its end gives 0,
    // the mark for unknown.
    size_t end = name.size(), start = end;
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    if (start == end) return 0;
    return std::atoi(name.c_str() + start);
}

std::string path_of(const json& device) {
    std::string path = text_of(device, "path");
    return path.empty() ? "/dev/" + text_of(device, "name") : path;
}

// KEY=value lines of blkid -o export.
std::vector<std::pair<std::string, std::string>> export_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& line : split_lines(text)) {
        // Splits at the first "=", so a value may contain more of them: "LABEL=a=b" gives the
        // value "a=b". Lines without a key are dropped.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return pairs;
}

// Whatever is already there wins, so blkid never overrides what lsblk reported.
void fill_if_empty(std::string& field, const std::string& value) {
    if (field.empty()) field = value;
}

// blkid also fails when it finds nothing to report, so a failure is not logged here. The empty
// text yields no pairs and leaves the facts as they were.
std::string probe(const std::string& device) {
    CommandResult r = run_command({"blkid", "-p", "-o", "export", device}, "探测设备: " + device, PROBE_TIMEOUT,
                                  probe_options());
    return r.success ? r.stdout_text : "";
}

BootCode read_boot_code(const std::string& device) {
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return BootCode::Unreadable;
    std::string bytes(BOOT_CODE_BYTES, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    // A short read counts as unreadable; otherwise the zero bytes left in the buffer could pass
    // for empty boot code.
    if (got < bytes.size()) return BootCode::Unreadable;
    return classify_boot_code(bytes);
}

}  // namespace

// Unreadable leaves the switch and shares the final return with values outside the enum. The
// overload of boot_code_text that takes a name relies on these strings being distinct.
std::string_view boot_code_name(BootCode code) {
    switch (code) {
        case BootCode::Empty: return "empty";
        case BootCode::Grub: return "grub";
        case BootCode::Windows: return "windows";
        case BootCode::Other: return "other";
        case BootCode::Unreadable: break;
    }
    return "unreadable";
}

std::string_view boot_code_text(BootCode code) {
    switch (code) {
        case BootCode::Empty: return "空白";
        case BootCode::Grub: return "GRUB";
        case BootCode::Windows: return "Windows";
        case BootCode::Other: return "其他";
        case BootCode::Unreadable: break;
    }
    return "无法读取";
}

// Finds the enum value by comparing names. A new BootCode must be added to this list too, or its
// name comes back untranslated.
std::string boot_code_text(std::string_view name) {
    for (BootCode code : {BootCode::Empty, BootCode::Grub, BootCode::Windows, BootCode::Other, BootCode::Unreadable})
        if (boot_code_name(code) == name) return std::string(boot_code_text(code));
    return std::string(name);
}

BootCode classify_boot_code(std::string_view bytes) {
    // Cuts a full sector down to the boot code, so that partition table bytes cannot influence the
    // result, such as making a blank boot area look used.
    if (bytes.size() > BOOT_CODE_BYTES) bytes = bytes.substr(0, BOOT_CODE_BYTES);
    // Must precede the zero test, because all_of is true for an empty range and would report
    // Empty.
    if (bytes.empty()) return BootCode::Unreadable;
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; })) return BootCode::Empty;
    // Both messages are required, so other code that merely contains "GRUB" is not taken for it.
    if (bytes.find("GRUB") != std::string_view::npos && bytes.find("Geom") != std::string_view::npos)
        return BootCode::Grub;
    if (bytes.find("Invalid partition table") != std::string_view::npos &&
        bytes.find("Missing operating system") != std::string_view::npos)
        return BootCode::Windows;
    return BootCode::Other;
}

// The MBR code is compared in lower case, as normalise_type leaves it.
bool PartitionFacts::is_esp() const { return type == GPT_ESP_TYPE || type == "0xef"; }
bool PartitionFacts::is_bios_boot() const { return type == GPT_BIOS_BOOT_TYPE; }

bool DiskFacts::has_bios_boot_partition() const {
    return std::any_of(partitions.begin(), partitions.end(), [](const PartitionFacts& p) { return p.is_bios_boot(); });
}

// A first partition at byte 1048576 gives 1048576 - 512 = 1048064. Starts below one sector are
// ignored: 0 means unknown, and the subtraction would wrap around.
std::optional<std::uint64_t> DiskFacts::gap_before_first_partition() const {
    std::optional<std::uint64_t> first;
    for (const PartitionFacts& p : partitions)
        if (p.start_bytes >= SECTOR_BYTES && (!first || p.start_bytes < *first)) first = p.start_bytes;
    if (!first) return std::nullopt;
    return *first - SECTOR_BYTES;
}

namespace {

// A partition or volume's own facts from its lsblk object.
PartitionFacts device_facts(const json& device, const std::string& disk) {
    // Sets what partitions and volumes have in common. The number, opened and holder fields keep
    // their defaults for the caller to fill.
    PartitionFacts p;
    p.device = path_of(device);
    p.disk = disk;
    p.type = normalise_type(text_of(device, "parttype"));
    p.fstype = text_of(device, "fstype");
    p.size_bytes = number_of(device, "size");
    p.label = text_of(device, "label");
    p.uuid = text_of(device, "uuid");
    p.partlabel = text_of(device, "partlabel");
    p.partuuid = to_lower_ascii(text_of(device, "partuuid"));
    p.mountpoint = text_of(device, "mountpoint");
    // Sector 2048 becomes byte 1048576; a missing START becomes 0, unknown.
    p.start_bytes = number_of(device, "start") * SECTOR_BYTES;
    return p;
}

// Decides what counts as a volume. collect_volumes passes over children of other types together
// with whatever lies below them.
bool is_mapping(const std::string& type) { return type == "crypt" || type == "lvm" || type == "dm"; }

// Looks at direct children only, which is enough to tell whether something is mapped on this
// device.
bool has_mapping_below(const json& device) {
    auto children = device.find("children");
    if (children == device.end() || !children->is_array()) return false;
    return std::any_of(children->begin(), children->end(),
                       [](const json& c) { return c.is_object() && is_mapping(text_of(c, "type")); });
}

// A mapped device's path: lsblk's PATH, else below /dev/mapper.
std::string mapping_path(const json& device) {
    std::string path = text_of(device, "path");
    return path.empty() ? "/dev/mapper/" + text_of(device, "name") : path;
}

// The mappings below `device` (a partition or a mapping), at any depth, into
// the disk's volumes; `holder` is the partition they were found on.
void collect_volumes(const json& device, const std::string& holder, DiskFacts& disk, int depth) {
    auto children = device.find("children");
    // The depth limit bounds the recursion however deeply the input is nested.
    if (depth > 32 || children == device.end() || !children->is_array()) return;
    for (const json& child : *children) {
        if (!child.is_object() || !is_mapping(text_of(child, "type"))) continue;
        PartitionFacts volume = device_facts(child, disk.device);
        volume.device = mapping_path(child);
        // A volume has no start of its own on the disk, so the field is set to unknown whatever
        // lsblk said.
        volume.start_bytes = 0;
        // The holder stays the partition at every depth. For a logical volume inside a LUKS
        // mapping on /dev/sda2, both volumes get /dev/sda2, and the mapping is marked opened
        // because the logical volume lies below it.
        volume.holder = holder;
        volume.opened = has_mapping_below(child);
        const bool known = std::any_of(disk.volumes.begin(), disk.volumes.end(),
                                       [&volume](const PartitionFacts& v) { return v.device == volume.device; });
        // A logical volume spread over two partitions of one disk appears below both; the first
        // holder found is kept. The children are walked even for a known volume, and the same test
        // keeps them from being added twice.
        if (!known) disk.volumes.push_back(volume);
        collect_volumes(child, holder, disk, depth + 1);
    }
}

}  // namespace

// A document of an unexpected shape gives an empty or shorter list, not an error. Loop devices are
// kept here; collect_disk_facts decides whether to drop them.
std::vector<DiskFacts> parse_disk_tree(const json& document) {
    std::vector<DiskFacts> disks;
    if (!document.is_object()) return disks;
    auto devices = document.find("blockdevices");
    if (devices == document.end() || !devices->is_array()) return disks;
    for (const json& device : *devices) {
        if (!device.is_object()) continue;
        const std::string type = text_of(device, "type");
        if (type != "disk" && type != "loop") continue;
        DiskFacts disk;
        disk.device = path_of(device);
        disk.table = table_name(text_of(device, "pttype"));
        disk.size_bytes = number_of(device, "size");
        disk.model = text_of(device, "model");
        disk.serial = text_of(device, "serial");
        auto children = device.find("children");
        if (children != device.end() && children->is_array()) {
            for (const json& child : *children) {
                if (!child.is_object() || text_of(child, "type") != "part") continue;
                PartitionFacts p = device_facts(child, disk.device);
                p.number = number_from_name(text_of(child, "name"));
                p.opened = has_mapping_below(child);
                // Needs p.device, so it has to run before p is moved into the list.
                collect_volumes(child, p.device, disk, 0);
                disk.partitions.push_back(std::move(p));
            }
        }
        disks.push_back(std::move(disk));
    }
    return disks;
}

// Fills only fields that are still unknown, so it can be applied again without changing earlier
// results. An offset of 2048 becomes 1048576 bytes.
void apply_blkid_probe(PartitionFacts& p, std::string_view blkid_export) {
    for (const auto& [key, value] : export_pairs(blkid_export)) {
        if (key == "TYPE") fill_if_empty(p.fstype, value);
        else if (key == "UUID") fill_if_empty(p.uuid, value);
        else if (key == "LABEL") fill_if_empty(p.label, value);
        else if (key == "PART_ENTRY_TYPE" && p.type.empty()) p.type = normalise_type(value);
        else if (key == "PART_ENTRY_NAME") fill_if_empty(p.partlabel, value);
        else if (key == "PART_ENTRY_UUID" && p.partuuid.empty()) p.partuuid = to_lower_ascii(value);
        else if (key == "PART_ENTRY_NUMBER" && p.number == 0) p.number = std::atoi(value.c_str());
        else if (key == "PART_ENTRY_OFFSET" && p.start_bytes == 0)
            p.start_bytes = std::strtoull(value.c_str(), nullptr, 10) * SECTOR_BYTES;
    }
}

void apply_blkid_probe(DiskFacts& disk, std::string_view blkid_export) {
    for (const auto& [key, value] : export_pairs(blkid_export)) {
        if (key == "PTTYPE" && disk.table.empty()) disk.table = table_name(value);
    }
}

// An empty result can mean that lsblk failed, that its output could not be parsed or that no disk
// matched. The -b option makes SIZE plain bytes, as number_of expects.
std::vector<DiskFacts> collect_disk_facts(const std::vector<std::string>& wanted) {
    std::vector<std::string> command = {"lsblk", "-J", "-b", "-o", LSBLK_FACT_COLUMNS};
    command.insert(command.end(), wanted.begin(), wanted.end());
    CommandResult listed = run_command(command, "列出磁盘", PROBE_TIMEOUT);
    if (!listed.success) return {};
    std::vector<DiskFacts> disks;
    try {
        disks = parse_disk_tree(json::parse(listed.stdout_text));
    } catch (const json::exception& e) {
        log_error(std::string("解析 lsblk 输出失败: ") + e.what());
        return {};
    }
    // Without naming them, loop devices (the live system's own image among
    // them) and disks in memory (zram) are no disks of the installed system.
    if (wanted.empty()) {
        std::erase_if(disks, [](const DiskFacts& d) {
            return starts_with(d.device, "/dev/loop") || is_memory_disk(d.device);
        });
    }
    for (DiskFacts& disk : disks) {
        // blkid is a separate process with its own timeout for each device, so it is started only
        // when a needed value is missing.
        if (disk.table.empty()) apply_blkid_probe(disk, probe(disk.device));
        disk.boot_code = read_boot_code(disk.device);
        for (PartitionFacts& p : disk.partitions) {
            // A missing label or partition name does not start a probe by itself, since many
            // partitions have none; it is filled when one of these values is missing too.
            if (p.fstype.empty() || p.type.empty() || p.uuid.empty() || p.start_bytes == 0)
                apply_blkid_probe(p, probe(p.device));
        }
        for (PartitionFacts& v : disk.volumes) {
            // Only the file system and UUID are tested: a start of 0 is normal for a volume and
            // must not trigger a probe.
            if (v.fstype.empty() || v.uuid.empty()) apply_blkid_probe(v, probe(v.device));
        }
    }
    return disks;
}

// Partitions on all disks are searched before any volume. For a volume listed under several disks,
// the entry of the first disk is returned. The pointer leads into `disks`, so the list must
// outlive it and stay unchanged while it is used.
const PartitionFacts* find_partition(const std::vector<DiskFacts>& disks, std::string_view device) {
    for (const DiskFacts& disk : disks)
        for (const PartitionFacts& p : disk.partitions)
            if (p.device == device) return &p;
    for (const DiskFacts& disk : disks)
        for (const PartitionFacts& v : disk.volumes)
            if (v.device == device) return &v;
    return nullptr;
}

// Matches whole-disk paths; a partition path gives null. The pointer has the same lifetime as in
// find_partition.
const DiskFacts* find_disk(const std::vector<DiskFacts>& disks, std::string_view device) {
    for (const DiskFacts& disk : disks)
        if (disk.device == device) return &disk;
    return nullptr;
}

}  // namespace grub_repair
