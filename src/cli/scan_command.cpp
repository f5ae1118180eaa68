/*
 * Scans the block devices and prints them as tables or as one JSON object. Both forms start from
 * the same ScanResult: the table path turns records into rows of text cells, the JSON path copies
 * the fields with their types and adds a byte size read from sysfs. A stop signal is only noted
 * while the scan runs and takes effect once it has ended. Scan errors go to standard error, which
 * leaves standard output to the result.
 */
#include "scan_command.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "cli_app.h"
#include "core/log.h"
#include "core/shown_values.h"
#include "platform/system_root.h"
#include "scan_table.h"
#include "stop_signals.h"

namespace grub_repair::cli {
namespace {

const char* const NO_VALUE = "-";

// A missing value and an empty one both show as "-", so a column never has a blank cell.
std::string cell(const DeviceRecord& record, std::string_view key) {
    auto value = record.text(key);
    return value && !value->empty() ? *value : NO_VALUE;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

// Flags are collected independently, so one partition can show several: a locked LUKS partition
// also flagged as LVM gives "LVM,LUKS🔒".
std::string flags_of(const PartitionInfo& p) {
    std::vector<std::string> flags;
    if (p.flag("is_lvm")) flags.push_back("LVM");
    if (p.flag("is_btrfs")) flags.push_back("Btrfs");
    if (p.flag("is_luks")) flags.push_back(p.flag("luks_locked") ? "LUKS🔒" : "LUKS");
    if (p.flag("is_luks_open")) flags.push_back("LUKS已打开");
    return flags.empty() ? NO_VALUE : join(flags, ",");
}

// lsblk's size ("476.9G") in the one format the tool shows ("476.9 GiB").
std::string size_cell(const DeviceRecord& record) { return lsblk_size_text(cell(record, "size")); }

// The file system's label wins and the partition table's is the fallback. NO_VALUE serves as the
// sign for "none", so a label that is literally "-" also falls through.
std::string label_of(const PartitionInfo& p) {
    std::string label = cell(p, "label");
    return label != NO_VALUE ? label : cell(p, "partlabel");
}

// The nine cells must stay in the order of the header in partition_table; nothing else ties a
// value to its column.
std::vector<std::string> partition_row(const PartitionInfo& p) {
    std::vector<std::string> subvolumes = p.list("subvolumes");
    return {p.name(),    cell(p, "fstype"), size_cell(p),    cell(p, "mountpoint"),
            label_of(p), cell(p, "uuid"),   flags_of(p),     subvolumes.empty() ? NO_VALUE : join(subvolumes, ","),
            cell(p, "luks_container")};
}

std::string partition_table(const std::vector<PartitionInfo>& partitions) {
    if (partitions.empty()) return "  (无)\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : partitions) rows.push_back(partition_row(p));
    return format_table({"设备", "文件系统", "大小", "挂载点", "标签", "UUID", "标志", "子卷", "所在加密卷"}, rows);
}

void print_table(const ScanResult& result) {
    std::vector<std::vector<std::string>> disks;
    for (const auto& d : result.disks) disks.push_back({d.name(), size_cell(d), cell(d, "model")});
    std::string out = "磁盘 (" + std::to_string(result.disks.size()) + "):\n";
    out += disks.empty() ? "  (无)\n" : format_table({"设备", "大小", "型号"}, disks);
    out += "分区 (" + std::to_string(result.partitions.size()) + "):\n" + partition_table(result.partitions);
    out += "EFI 系统分区 (" + std::to_string(result.efi_partitions.size()) + "):\n" +
           partition_table(result.efi_partitions);
    std::cout << out << std::flush;
}

int run_scan(bool as_json) {
    // A stop during the scan lets it finish: it may have a Btrfs partition
    // mounted read-only on a temporary directory, which it takes down at
    // the end. Its commands are short (time-outs of at most a minute).
    std::atomic<int> stopped_by{0};
    // Declared outside the block so that it outlives the watch, which ends with the block, right
    // after the scan.
    ScanResult result;
    {
        StopSignalWatch watch(
            [&stopped_by](int sig, StopSignalWatch&) {
                // Only the first signal finds 0 here and is announced; a later one replaces the
                // number silently.
                if (stopped_by.exchange(sig) == 0)
                    announce_stop(std::string("收到信号 ") + stop_signal_name(sig) + "，扫描结束并清理临时挂载后退出");
            },
            EXIT_INTERRUPTED);
        result = scan_partitions();
    }
    // Checked before success, so an interrupted run reports EXIT_INTERRUPTED and prints no result,
    // even when the scan completed.
    if (stopped_by.load() != 0) return EXIT_INTERRUPTED;
    if (!result.success) {
        // Adds a line feed only where the error lacks one; testing for empty first keeps back()
        // from being called on an empty string.
        std::cerr << result.error << (result.error.empty() || result.error.back() != '\n' ? "\n" : "")
                  << std::flush;
        return EXIT_FAILED;
    }
    if (as_json) {
        std::cout << scan_to_json(result).dump(2) << std::endl;
    } else {
        print_table(result);
    }
    return EXIT_OK;
}

}  // namespace

nlohmann::ordered_json record_to_json(const DeviceRecord& record) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : record.fields()) {
        std::visit(
            [&object, &key](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // The branch is picked at compile time for each type the variant can hold;
                // monostate, the state without a value, becomes null so the key is still present.
                if constexpr (std::is_same_v<V, std::monostate>) {
                    object[key] = nullptr;
                } else {
                    object[key] = v;
                }
            },
            value);
    }
    return object;
}

std::optional<std::uint64_t> device_bytes(const std::string& device) {
    // A link (/dev/mapper/NAME, /dev/disk/by-id/...) leads to the kernel's
    // name of the device (dm-0), under which the kernel keeps its size in
    // 512-byte sectors, whatever the sector size of the disk.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    // Only a name directly below /dev can be looked up by its file name alone. A path that does
    // not exist has already set `ec`.
    if (ec || real.parent_path() != "/dev") return std::nullopt;
    std::ifstream size_file(system_path("/sys/class/block/" + real.filename().string() + "/size"));
    std::uint64_t sectors = 0;
    if (!(size_file >> sectors)) return std::nullopt;
    // For example, 1000215216 sectors give 512110190592 bytes, which rounds to 476.9 GiB.
    return sectors * 512;
}

nlohmann::ordered_json scan_to_json(const ScanResult& result) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    // Generic because the lists hold different record types; each is passed on as a DeviceRecord.
    auto list = [](const auto& records) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& r : records) {
            nlohmann::ordered_json object = record_to_json(r);
            // Beside lsblk's rounded text ("476.9G"), the exact size for scripts.
            const std::optional<std::uint64_t> bytes = device_bytes(r.name());
            // The key is written even when the size is unknown, as null, so scripts find it in
            // every record.
            object["size_bytes"] = bytes ? nlohmann::ordered_json(*bytes) : nlohmann::ordered_json(nullptr);
            array.push_back(std::move(object));
        }
        return array;
    };
    document["disks"] = list(result.disks);
    document["partitions"] = list(result.partitions);
    document["efi_partitions"] = list(result.efi_partitions);
    return document;
}

void add_scan_command(CLI::App& app, int& exit_code) {
    CLI::App* scan = app.add_subcommand("scan", "扫描磁盘和分区，列出可选的根分区、/boot 分区和 EFI 系统分区");
    // Shared with the callback, since the flag is filled in after this function has returned.
    auto as_json = std::make_shared<bool>(false);
    scan->add_flag("--json", *as_json, "以 JSON 输出到标准输出");
    scan->callback([&exit_code, as_json] { exit_code = run_scan(*as_json); });
}

}  // namespace grub_repair::cli
