/*
 * Turns one lsblk JSON tree into flat lists of disks, partitions and EFI system partitions.
 * scan_partitions runs the command, parses its output and calls walk for each top-level device;
 * walk picks a record builder by device type and descends through walk_children, which calls walk
 * again. A Lists object travels along by reference: it gives access to the output lists and
 * carries the container and mapping state, which is set before going down and put back afterwards.
 * Malformed input raises an exception, which scan_partitions turns into a failed result without
 * the records collected so far.
 */
#include "storage/partition_scan.h"

#include <map>

#include <array>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/command_runner.h"
#include "storage/filesystem_probes.h"
#include "core/log.h"
#include "platform/system_root.h"
#include "core/text_util.h"

namespace grub_repair {

namespace {

using nlohmann::json;

// Nesting deeper than this is no device tree lsblk would print.
constexpr int MAX_TREE_DEPTH = 256;
constexpr std::array<std::string_view, 4> LIVE_MOUNT_PREFIXES = {"/run/media", "/cdrom", "/live", "/iso"};

// A column of a device object: absent (no value), null (a FieldValue
// holding no value) or a text. Any other JSON type is refused.
std::optional<FieldValue> column(const json& device, const char* key) {
    // find, because operator[] with a missing key is undefined on a const json object.
    auto it = device.find(key);
    if (it == device.end()) return std::nullopt;
    if (it->is_null()) return FieldValue{};
    if (!it->is_string()) {
        throw std::runtime_error(std::string("lsblk 字段 ") + key + " 不是文本: " + it->dump());
    }
    return FieldValue{it->get<std::string>()};
}

// The fallback stands in for a missing key only. A null stays a field without a value, so a
// partition whose fstype is null has no fstype text, not "unknown".
FieldValue column_or(const json& device, const char* key, std::string_view fallback) {
    auto value = column(device, key);
    return value ? *value : FieldValue{std::string(fallback)};
}

// The column's text; the fallback when the key is missing. A null name or
// type has no text at all.
std::optional<std::string> column_text(const json& device, const char* key,
                                       std::optional<std::string> fallback = std::nullopt) {
    auto value = column(device, key);
    if (!value) return fallback;
    if (const auto* s = std::get_if<std::string>(&*value)) return *s;
    return std::nullopt;
}

// A missing name gives an empty string, but a null one throws and so fails the whole scan. walk
// calls this before it looks at the path, so a usable PATH does not make up for a null name.
std::string device_name(const json& device) {
    auto value = column(device, "name");
    if (!value) return "";
    if (const auto* s = std::get_if<std::string>(&*value)) return *s;
    throw std::runtime_error("lsblk 设备没有名称: " + device.dump());
}

// Derives a path from the name alone: "vg-root" gives /dev/mapper/vg-root, while "dm-0" and names
// without a hyphen go directly below /dev. mapper_record falls back on it when lsblk gave no path.
std::string mapper_path(const std::string& name) {
    if (contains(name, "-") && !starts_with(name, "dm-")) return "/dev/mapper/" + name;
    return "/dev/" + name;
}

// The device's path as lsblk gives it (PATH), else `fallback`: a lsblk too
// old for the column, or a document without it.
std::string path_or(const json& device, const std::string& fallback) {
    std::optional<std::string> path = column_text(device, "path");
    return path && !path->empty() ? *path : fallback;
}

// The prefixes cover what lies below them too: /run/media matches a stick at
// /run/media/user/stick. A device that is not mounted is never a live mount.
bool is_live_mount(const std::optional<std::string>& mountpoint) {
    if (!mountpoint || mountpoint->empty()) return false;
    for (std::string_view prefix : LIVE_MOUNT_PREFIXES) {
        if (starts_with(*mountpoint, prefix)) return true;
    }
    return false;
}

bool live_root_marker_present() {
    // The error_code overload keeps a failed lookup from throwing, which would end the scan.
    std::error_code ec;
    return std::filesystem::exists(system_path("/live"), ec);
}

// The keys shared by partitions and device-mapper volumes.
void set_common_columns(PartitionInfo& record, const json& device, bool with_labels) {
    record.set("fstype", column_or(device, "fstype", "unknown"));
    record.set("size", column_or(device, "size", "unknown"));
    // "No default": a missing key gives the same no-value as lsblk's null.
    record.set("mountpoint", column(device, "mountpoint").value_or(FieldValue{}));
    record.set("uuid", column(device, "uuid").value_or(FieldValue{}));
    // Opened mappings stop here: their records lack the three label and type keys altogether,
    // instead of holding them without a value.
    if (!with_labels) return;
    record.set("partlabel", column(device, "partlabel").value_or(FieldValue{}));
    record.set("label", column(device, "label").value_or(FieldValue{}));
    // Upper case because is_efi_system_partition compares it with an upper-case constant. A
    // missing or null column becomes an empty text.
    record.set("parttype", to_upper_ascii(column_text(device, "parttype").value_or("")));
}

bool contains_efi(const std::optional<std::string>& text) {
    return text && !text->empty() && contains(to_upper_ascii(*text), "EFI");
}

// vfat alone is not enough: a label containing "EFI" in any letter case, or the partition type,
// must confirm it. A vfat partition labelled "DATA" still counts when its type matches.
bool is_efi_system_partition(const PartitionInfo& record) {
    if (record.text("fstype") != "vfat") return false;
    return contains_efi(record.text("partlabel")) || contains_efi(record.text("label")) ||
           record.text_or("parttype", "") == EFI_SYSTEM_PARTITION_TYPE;
}

// Best effort: a failed command, an empty list or an exception leaves the record without a
// "subvolumes" key, and the scan goes on. The mount point must already be in the record, since it
// is passed to the listing.
void list_subvolumes(PartitionInfo& record, const std::string& dev_name) {
    try {
        CommandResult result =
            list_btrfs_subvolumes(dev_name, "检测 btrfs 子卷: " + dev_name, record.text("mountpoint"));
        if (!result.success) return;
        std::vector<std::string> subvolumes = parse_subvolume_list(result.stdout_text);
        if (subvolumes.empty()) return;
        log_debug(dev_name + " 的 btrfs 子卷: " + format_text_list(subvolumes));
        record.set("subvolumes", std::move(subvolumes));
    } catch (const std::exception& e) {
        log_debug(std::string("检测 btrfs 子卷失败: ") + e.what());
    }
}

DiskInfo disk_record(const json& device, const std::string& dev_name) {
    DiskInfo disk;
    // The name is the device path, the same text that walk keeps as the holding disk and note_disk
    // enters in disk_of.
    disk.set("name", dev_name);
    disk.set("size", column_or(device, "size", "unknown"));
    disk.set("model", column_or(device, "model", ""));
    return disk;
}

// A LUKS container is open when lsblk shows a mapping ("crypt") below it.
bool has_open_mapping(const json& device) {
    // Only direct children count. A list that is missing or no array gives false here; it is
    // walk_children that throws on a malformed one.
    auto it = device.find("children");
    if (it == device.end() || !it->is_array()) return false;
    for (const json& child : *it) {
        if (child.is_object() && column_text(child, "type") == "crypt") return true;
    }
    return false;
}

// A LUKS container, a partition or a volume: marked, and locked while no
// mapping of it is open (it can then be unlocked and its contents chosen).
void mark_luks_container(PartitionInfo& record, const json& device) {
    // Other records get neither key, and flag() then reads the absent is_luks as false.
    if (record.text("fstype") != "crypto_LUKS") return;
    record.set("is_luks", true);
    record.set("luks_locked", !has_open_mapping(device));
}

// The common columns come first because later steps read them back from the record: the Btrfs and
// LUKS checks need its fstype, list_subvolumes its mount point.
PartitionInfo part_record(const json& device, const std::string& dev_name) {
    PartitionInfo record;
    record.set("name", dev_name);
    set_common_columns(record, device, true);
    record.set("fsver", column_or(device, "fsver", ""));
    record.set("is_subvolume", false);
    if (record.text("fstype") == "btrfs") {
        record.set("is_btrfs", true);
        list_subvolumes(record, dev_name);
    }
    mark_luks_container(record, device);
    return record;
}

// Serves both "lvm" and "dm" devices, and both get is_lvm. The "name" key holds the device path,
// while dm_name keeps the bare name lsblk printed.
PartitionInfo mapper_record(const json& device) {
    std::string name = device_name(device);
    PartitionInfo record;
    record.set("name", path_or(device, mapper_path(name)));
    set_common_columns(record, device, true);
    record.set("is_lvm", true);
    record.set("dm_name", column_or(device, "name", ""));
    if (record.text("fstype") == "crypto_LUKS") {
        mark_luks_container(record, device);
        log_debug("检测到 LUKS 加密卷: " + record.name());
    }
    return record;
}

// An opened mapping lives below /dev/mapper, whatever its name: a path
// below /dev alone would name no device.
PartitionInfo crypt_record(const json& device) {
    PartitionInfo record;
    record.set("name", path_or(device, "/dev/mapper/" + device_name(device)));
    set_common_columns(record, device, false);
    record.set("is_luks_open", true);
    record.set("parent", column_or(device, "pkname", ""));
    return record;
}

// State of one walk down from one top-level device. The lists and the two pointed-to containers
// belong to the caller and must outlive the walk; a null pointer means that nothing is collected
// there. The disk, container and mapping fields describe the devices above the current one.
struct Lists {
    std::vector<DiskInfo>& disks;
    std::vector<PartitionInfo>& partitions;
    std::vector<PartitionInfo>& efi_partitions;
    std::map<std::string, std::string>* disk_of = nullptr;  // filled when given
    std::string disk;                                        // the disk being walked
    std::string container;                                   // the LUKS container being walked below
    bool in_mapping = false;                                 // below a device-mapper device
    std::vector<std::string>* skipped_live = nullptr;        // filled when given
};

// Notes the disk that holds a record just added to the partitions, and
// the LUKS container it came out of.
void note_disk(Lists& lists) {
    // back() is the right record only while nothing else has been appended, so this must run
    // straight after each push_back and before the children are walked.
    if (!lists.container.empty()) lists.partitions.back().set("luks_container", lists.container);
    if (lists.disk_of && !lists.disk.empty()) (*lists.disk_of)[lists.partitions.back().name()] = lists.disk;
}

void walk_children(const json& device, Lists& lists, int depth);

// The children of a LUKS container: everything below came out of it.
void walk_children_of(const PartitionInfo& record, const json& device, Lists& lists, int depth) {
    // Put back after the walk so that siblings do not inherit the container. With one LUKS
    // container inside another, the inner name replaces the outer one for the devices below it.
    const std::string outer = lists.container;
    // The record may be an element of lists.partitions, so it is read only before the walk: a
    // push_back further down can move the elements and leave the reference dangling.
    if (record.flag("is_luks")) lists.container = record.name();
    walk_children(device, lists, depth);
    lists.container = outer;
}

// Declared ahead because walk and walk_children call each other.
void walk(const json& device, Lists& lists, int depth);

void walk_children(const json& device, Lists& lists, int depth) {
    auto it = device.find("children");
    // A missing or null list marks a leaf; any other value that is no array is an error.
    if (it == device.end() || it->is_null()) return;
    if (!it->is_array()) throw std::runtime_error("lsblk children 不是数组: " + it->dump());
    // Saved and restored around the subtree: without a PATH, a partition "x1" below a mapping
    // becomes /dev/mapper/x1, while one outside it stays /dev/x1.
    const bool outer = lists.in_mapping;
    const std::optional<std::string> type = column_text(device, "type");
    if (type == "lvm" || type == "dm" || type == "crypt") lists.in_mapping = true;
    for (const json& child : *it) walk(child, lists, depth + 1);
    lists.in_mapping = outer;
}

void walk_part(const json& device, const std::string& dev_name,
               const std::optional<std::string>& mountpoint, Lists& lists, int depth) {
    // Leaves out the root partition alone and still walks its children, unlike a live medium's
    // mount point, where walk returns at once.
    if (mountpoint == "/" && live_root_marker_present()) {
        log_debug("跳过 Live 系统根分区: " + dev_name);
        if (lists.skipped_live) lists.skipped_live->push_back(dev_name);
        walk_children(device, lists, depth);
        return;
    }
    lists.partitions.push_back(part_record(device, dev_name));
    note_disk(lists);
    const PartitionInfo record = lists.partitions.back();  // with the container note_disk added
    if (is_efi_system_partition(record)) {
        lists.efi_partitions.push_back(record);
        log_debug("检测到 EFI 分区: " + dev_name);
    }
    walk_children_of(record, device, lists, depth);
}

}  // namespace

bool is_memory_disk(const std::string& dev_name) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "ram1" is kept whole, just as
    // "/dev/ram1" is cut to "ram1".
    const std::string name = dev_name.substr(dev_name.rfind('/') + 1);
    // The head, then at least one digit and nothing else: "zram0" passes, "zram" and "ram0p1" do
    // not.
    const auto numbered = [&name](const std::string& head) {
        return name.rfind(head, 0) == 0 && name.size() > head.size() &&
               name.find_first_not_of("0123456789", head.size()) == std::string::npos;
    };
    return numbered("zram") || numbered("ram");
}

namespace {

void walk(const json& device, Lists& lists, int depth) {
    // Top-level devices have depth 0. Depth 256 is still read and 257 throws, which bounds the
    // recursion.
    if (depth > MAX_TREE_DEPTH) throw std::runtime_error("lsblk 设备树嵌套过深");
    if (!device.is_object()) throw std::runtime_error("lsblk 设备条目不是对象: " + device.dump());
    const std::optional<std::string> type = column_text(device, "type");
    // A partition inside a mapping (a partition table inside a LUKS
    // container, kpartx) lives below /dev/mapper, as its PATH says.
    const std::string dev_name =
        path_or(device, (type == "part" && lists.in_mapping ? "/dev/mapper/" : "/dev/") + device_name(device));
    const std::optional<std::string> mountpoint = column_text(device, "mountpoint");

    // Tested before the type, so a whole disk or a mapping mounted there is left out too, with
    // everything below it.
    if (is_live_mount(mountpoint)) {
        log_debug("跳过 Live 系统挂载点: " + dev_name + " -> " + *mountpoint);
        if (lists.skipped_live) lists.skipped_live->push_back(dev_name);
        return;
    }
    if (type == "disk" && is_memory_disk(dev_name)) {
        log_debug("跳过不能存放系统的设备: " + dev_name);
        return;
    }
    if (type == "disk") {
        lists.disks.push_back(disk_record(device, dev_name));
        // A disk nested deeper gets its own record but does not replace the holding disk, so
        // partitions below it stay assigned to the top-level one.
        if (depth == 0) lists.disk = dev_name;
    } else if (type == "part") {
        walk_part(device, dev_name, mountpoint, lists, depth);
        return;
    } else if (type == "lvm" || type == "dm") {
        lists.partitions.push_back(mapper_record(device));
        note_disk(lists);
        walk_children_of(lists.partitions.back(), device, lists, depth);
        return;
    } else if (type == "crypt") {
        // An opened mapping is not marked as a container itself, so the LUKS device above it stays
        // the container for what the mapping holds, such as LVM volumes.
        lists.partitions.push_back(crypt_record(device));
        note_disk(lists);
    } else {
        // Ends the whole branch: a volume on top of a RAID array is not listed either.
        return;  // loop devices, CD drives, RAID, multipath, no type: not offered
    }
    // Only disks and opened mappings get here; the other types have returned.
    walk_children(device, lists, depth);
}

std::string shown(const std::optional<std::string>& value) { return value ? *value : "None"; }

void log_summary(const ScanResult& result) {
    log_info("扫描完成: 发现 " + std::to_string(result.disks.size()) + " 个磁盘, " +
             std::to_string(result.partitions.size()) + " 个分区, " +
             std::to_string(result.efi_partitions.size()) + " 个EFI分区");
    for (const DiskInfo& disk : result.disks) {
        log_debug("  磁盘: " + disk.name() + " (" + shown(disk.text("model")) + ")");
    }
    for (const PartitionInfo& part : result.partitions) {
        log_debug("  分区: " + part.name() + " (" + shown(part.fstype()) + ")");
    }
    for (const PartitionInfo& efi : result.efi_partitions) log_info("  EFI分区: " + efi.name());
}

// The lists stay empty and success keeps its default of false, so callers never see a partly
// filled result.
ScanResult failed_scan(std::string error) {
    ScanResult result;
    result.error = std::move(error);
    return result;
}

// -J asks for JSON, in which lsblk prints the column names as lower-case keys: PARTTYPE is looked
// up as "parttype".
const std::vector<std::string> LSBLK_COMMAND = {
    "sudo", "lsblk", "-J", "-o", "NAME,FSTYPE,SIZE,MOUNTPOINT,UUID,PARTLABEL,LABEL,TYPE,PARTTYPE,PATH"};

}  // namespace

void process_partition(const json& block_device, std::vector<DiskInfo>& all_disks,
                        std::vector<PartitionInfo>& all_partitions,
                        std::vector<PartitionInfo>& all_efi_partitions) {
    // disk_of is null and skipped_live keeps its null default, so this entry point fills the three
    // lists only.
    Lists lists{all_disks, all_partitions, all_efi_partitions, nullptr, "", "", false};
    walk(block_device, lists, 0);
}

ScanResult scan_partitions() {
    log_step("扫描系统分区", "使用 lsblk 获取磁盘和分区信息");
    CommandResult lsblk = run_command(LSBLK_COMMAND, "扫描分区");
    if (!lsblk.success) return failed_scan(lsblk.stderr_text);

    json document;
    try {
        document = json::parse(lsblk.stdout_text);
    } catch (const json::exception& e) {
        log_error(std::string("解析 lsblk 输出失败: ") + e.what());
        return failed_scan(std::string("解析lsblk输出失败: ") + e.what());
    }
    try {
        ScanResult result;
        if (!document.is_object()) throw std::runtime_error("lsblk 输出不是对象");
        auto devices = document.find("blockdevices");
        // A missing key counts as a scan that found nothing and succeeds; a value that is no
        // array, null included, fails.
        if (devices != document.end()) {
            if (!devices->is_array()) throw std::runtime_error("blockdevices 不是数组");
            for (const json& device : *devices) {
                // Made anew for each top-level device, so the disk noted for one cannot carry over
                // to the next. The result's lists are shared and keep growing.
                Lists lists{result.disks, result.partitions, result.efi_partitions, &result.disk_of, "", "", false,
                            &result.skipped_live};
                walk(device, lists, 0);
            }
        }
        log_summary(result);
        result.success = true;
        return result;
    } catch (const std::exception& e) {
        std::string message = std::string("处理分区数据时发生未知错误: ") + e.what();
        log_error(message);
        return failed_scan(message);
    }
}

}  // namespace grub_repair
