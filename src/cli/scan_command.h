// `grub-repair-cli scan [--json]`: the block device scan as an aligned
// table, or as one JSON object on standard output.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

#include "storage/partition_scan.h"

namespace grub_repair::cli {

void add_scan_command(CLI::App& app, int& exit_code);

// A record as a JSON object with exactly its keys: texts, null for no
// value, flags as true/false, lists as arrays.
nlohmann::ordered_json record_to_json(const DeviceRecord& record);
// {"disks": [...], "partitions": [...], "efi_partitions": [...]}; each
// record's object also carries "size_bytes" (device_bytes, null without).
nlohmann::ordered_json scan_to_json(const ScanResult& result);

// The size of a device in bytes as the kernel counts it; no value when the
// path leads to no block device the kernel knows.
std::optional<std::uint64_t> device_bytes(const std::string& device);

}  // namespace grub_repair::cli
