// The walk over lsblk's JSON device tree, with the Btrfs subvolume listing
// replaced by a stand-in that answers with the second part of the input
// (after a NUL byte). A device object of the wrong shape may be refused
// with an exception (the scan turns it into a failed scan); nothing else
// may happen, and every ESP record also stands among the partitions.
#include <algorithm>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "storage/filesystem_probes.h"
#include "storage/partition_scan.h"

using namespace grub_repair;

namespace {
std::string subvolume_listing;
}  // namespace

namespace grub_repair {
// The stand-in: no command, the fuzzer's text as the listing.
CommandResult list_btrfs_subvolumes(const std::string&, const std::string&, const std::optional<std::string>&) {
    return {true, subvolume_listing, ""};
}
}  // namespace grub_repair

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const std::string_view input = fuzz::as_text(data, size);
    const size_t split = input.find('\0');
    const std::string_view document = input.substr(0, split);
    subvolume_listing = split == std::string_view::npos ? "" : std::string(input.substr(split + 1));

    const nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return 0;
    auto devices = parsed.find("blockdevices");
    if (devices == parsed.end() || !devices->is_array()) return 0;
    std::vector<DiskInfo> disks;
    std::vector<PartitionInfo> partitions;
    std::vector<PartitionInfo> efi;
    for (const auto& device : *devices) {
        try {
            process_partition(device, disks, partitions, efi);
        } catch (const std::exception&) {
            // Refused device object: the scan reports a failure.
        }
    }
    for (const auto& esp : efi)
        FUZZ_CHECK(std::find(partitions.begin(), partitions.end(), esp) != partitions.end());
    for (const auto& p : partitions)
        for (const auto& name : p.list("subvolumes")) FUZZ_CHECK(!name.empty());
    return 0;
}
