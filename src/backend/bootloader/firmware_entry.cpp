/*
 * Makes the firmware start the repaired loader first, by running efibootmgr and reading its
 * listing. The preconditions are checked before anything is changed; then the listing is parsed, a
 * matching entry is looked up, entries with missing files are removed, and the match is reused or
 * a new entry created. The last step rewrites BootOrder with that entry in front. An entry belongs
 * to this installation when its label equals the id and its partition GUID equals that of the ESP,
 * and the same listing serves all steps. Parsing and order building run no commands, so they can
 * be used on plain text.
 */
#include "bootloader/firmware_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "bootloader/shim_chain.h"
#include "core/command_runner.h"
#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "platform/efi_device_path.h"
#include "platform/system_root.h"
#include "storage/disk_of.h"
#include "storage/esp_paths.h"

namespace grub_repair {
namespace {

constexpr int EFIBOOTMGR_TIMEOUT = 10;
constexpr int BLKID_TIMEOUT = 10;
const std::string EFIVARS = "/sys/firmware/efi/efivars";

// efivarfs mounted read-write at its usual place on the running system.
bool efi_variables_writable() {
    std::ifstream mounts(system_path("/proc/mounts"));
    std::string line;
    while (std::getline(mounts, line)) {
        auto fields = split_whitespace(line);
        // The fields of /proc/mounts are device, mount point, type and options. The first line
        // that matches settles the answer.
        if (fields.size() < 4 || fields[1] != EFIVARS || fields[2] != "efivarfs") continue;
        // The added commas make the test match a whole option: "rw,nosuid" becomes ",rw,nosuid,"
        // and contains ",rw,", also when rw is the first or last one.
        auto options = "," + fields[3] + ",";
        return contains(options, ",rw,");
    }
    return false;
}

std::string partition_guid(const std::string& device) {
    CommandResult result =
        run_command({"blkid", "-s", "PARTUUID", "-o", "value", device}, "读取 EFI 分区 PARTUUID", BLKID_TIMEOUT);
    // Lower case matches the spelling kept in the parsed entries. On failure the result is empty,
    // and same_esp then matches no entry, so none is reused or removed.
    return result.success ? to_lower_ascii(trim(result.stdout_text)) : "";
}

// The loader that the entry starts: shim when the loader directory holds
// one (it starts the signed GRUB beside it), else the GRUB image.
std::optional<std::string> installed_loader(const Target& target, const EfiParameters& params, const std::string& id) {
    for (const auto& file : {shim_chain_names(params.grub_file).shim, params.grub_file}) {
        // The file is checked by its target path, but returned in the form a firmware entry uses:
        // id "GRUB" and "shimx64.efi" give "\EFI\GRUB\shimx64.efi".
        if (target_exists(target.root(), ESP_EFI_DIR + "/" + id + "/" + file)) return "\\EFI\\" + id + "\\" + file;
    }
    return std::nullopt;
}

// "\EFI\GRUB\grubx64.efi" -> "/boot/efi/EFI/GRUB/grubx64.efi"
std::string esp_target_path(const std::string& loader_path) {
    std::string path = loader_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    // A path listed without a leading separator gets one, so that it joins the mount point
    // correctly.
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    return ESP_MOUNT + path;
}

std::optional<BootListing> read_listing() {
    CommandResult result = run_command({"efibootmgr", "-v"}, "读取固件启动项", EFIBOOTMGR_TIMEOUT);
    if (!result.success) {
        log_warning("读取固件启动项失败: " + result.stderr_text);
        return std::nullopt;
    }
    return parse_boot_listing(result.stdout_text);
}

bool same_esp(const BootEntryRecord& entry, const std::string& guid) {
    // Entries without a hard disk path have an empty GUID as well. Without the first test, an
    // unknown ESP would seem to match all of them.
    return !guid.empty() && entry.partition_guid == guid;
}

// Entries of this name on this ESP whose file is gone: the old line is
// logged before removal, so it can be written again by hand.
std::vector<std::string> remove_stale_entries(const Target& target, const BootListing& listing,
                                              const std::string& id, const std::string& guid,
                                              const BootEntryRecord* current) {
    std::vector<std::string> removed;
    for (const auto& entry : listing.entries) {
        // The comparison is by address, so `current` must point into this very listing or be null.
        if (&entry == current) continue;
        // An entry whose path names no file cannot be checked for a missing one, so it is left
        // alone.
        if (entry.label != id || !same_esp(entry, guid) || entry.file_path.empty()) continue;
        if (target_exists(target.root(), esp_target_path(entry.file_path))) continue;
        log_info("删除失效启动项（文件已不存在），原内容: " + entry.line);
        CommandResult result = run_command({"efibootmgr", "-b", entry.number, "-B"},
                                           "删除失效启动项 Boot" + entry.number, EFIBOOTMGR_TIMEOUT);
        if (result.success) {
            // Only numbers really deleted are recorded. An entry whose deletion failed still
            // exists and therefore keeps its place in BootOrder.
            removed.push_back(entry.number);
        } else {
            log_warning("删除启动项 Boot" + entry.number + " 失败: " + result.stderr_text);
        }
    }
    return removed;
}

// Loader paths are compared without regard to case, as FAT file names are, while the label must
// match exactly. The returned pointer is valid only as long as the listing lives and its entries
// are not changed.
const BootEntryRecord* find_current(const BootListing& listing, const std::string& id, const std::string& guid,
                                    const std::string& loader) {
    for (const auto& entry : listing.entries) {
        if (entry.label == id && same_esp(entry, guid) && to_lower_ascii(entry.file_path) == to_lower_ascii(loader)) {
            return &entry;
        }
    }
    return nullptr;
}

// Creates the entry; its number is the one of that name that was not there
// before.
std::optional<std::string> create_entry(const BootListing& before, const PartitionPlace& esp, const std::string& id,
                                        const std::string& loader) {
    CommandResult result =
        run_command({"efibootmgr", "-c", "-d", esp.disk, "-p", esp.number, "-L", id, "-l", loader},
                    "创建固件启动项 " + id, EFIBOOTMGR_TIMEOUT);
    if (!result.success) {
        log_warning("创建固件启动项失败: " + result.stderr_text);
        return std::nullopt;
    }
    // efibootmgr prints the resulting listing after creating an entry, so no second call is needed
    // to learn the number.
    for (const auto& entry : parse_boot_listing(result.stdout_text).entries) {
        bool existed = std::any_of(before.entries.begin(), before.entries.end(),
                                   [&](const BootEntryRecord& old) { return old.number == entry.number; });
        if (entry.label == id && !existed) return entry.number;
    }
    log_warning("创建固件启动项后找不到它的编号");
    return std::nullopt;
}

std::vector<std::string> split_order(const std::optional<std::string>& order) {
    std::vector<std::string> numbers;
    if (!order) return numbers;
    std::string item;
    // The appended comma flushes the last number, so no extra step is needed after the loop. Empty
    // items, as in "0003,,0001", are dropped.
    for (char c : *order + ",") {
        if (c != ',') {
            item += c;
        } else if (!trim(item).empty()) {
            numbers.push_back(to_upper_ascii(trim(item)));
            item.clear();
        }
    }
    return numbers;
}

bool put_first(const std::string& number, const std::optional<std::string>& old_order,
               const std::vector<std::string>& removed) {
    // efibootmgr -o replaces the entire BootOrder, so the full list is passed and not just the new
    // first number.
    const std::string text = join(boot_order_with_first(number, old_order, removed), ",");
    CommandResult result = run_command({"efibootmgr", "-o", text}, "设置启动顺序", EFIBOOTMGR_TIMEOUT);
    if (!result.success) {
        log_warning("设置启动顺序失败: " + result.stderr_text);
        return false;
    }
    log_info("新 BootOrder: " + text);
    return true;
}

}  // namespace

std::vector<std::string> boot_order_with_first(const std::string& number, const std::optional<std::string>& old_order,
                                               const std::vector<std::string>& removed) {
    const std::string first = to_upper_ascii(trim(number));
    std::vector<std::string> order = {first};
    // With number "0003", old order "0001,0003,0002" and "0002" removed, 0001 is appended, 0003 is
    // skipped as already present and 0002 as gone, which leaves 0003,0001. Without an old order
    // the result is the one number.
    for (const auto& n : split_order(old_order)) {
        if (std::find(order.begin(), order.end(), n) != order.end()) continue;
        bool gone = false;
        for (const auto& r : removed) gone = gone || to_upper_ascii(r) == n;
        if (!gone) order.push_back(n);
    }
    return order;
}

BootListing parse_boot_listing(const std::string& text) {
    // Four hexadecimal digits must follow "Boot", so lines such as "BootCurrent: 0001" do not
    // match and are passed over. The star is optional and marks an active entry.
    static const std::regex entry_re(R"(^Boot([0-9A-Fa-f]{4})(\*?)\s(.*)$)");
    BootListing listing;
    for (const auto& raw : split_lines(text)) {
        const std::string line = trim(raw);
        if (starts_with(line, "BootOrder:")) {
            // 10 is the length of "BootOrder:".
            listing.boot_order = trim(line.substr(10));
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, entry_re)) continue;
        BootEntryRecord entry;
        entry.number = to_upper_ascii(m[1].str());
        entry.active = m[2].length() > 0;
        entry.line = line;
        // The label ends at a tab (version 17) or two blanks (version 18).
        const std::string rest = m[3].str();
        // The tab is looked for first, since a label ended by a tab may itself contain two blanks.
        // When neither is found, the whole rest is the label and the path stays empty.
        size_t end = rest.find('\t');
        if (end == std::string::npos) end = rest.find("  ");
        // When an inactive line has a blank in place of the star, one blank is left before the
        // label, and trim removes it.
        entry.label = trim(rest.substr(0, end));
        const std::string path = end == std::string::npos ? "" : rest.substr(end);
        entry.partition_guid = hd_partition_id(path);
        entry.file_path = device_path_file(path);
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

std::optional<FirmwareEntry> write_firmware_boot_entry(const Target& target, const EfiParameters& params,
                                                       const std::string& efi_bootloader_id) {
    log_step("写入固件启动项");
    if (!is_efi_booted()) {
        log_warning("当前系统不是以 UEFI 启动，无法写入固件启动项");
        return std::nullopt;
    }
    if (!efi_variables_writable()) {
        log_warning("EFI 变量不可写（" + EFIVARS + "），无法写入固件启动项");
        return std::nullopt;
    }
    const auto& esp_device = target.layout().esp_device;
    if (!esp_device) {
        log_warning("未挂载 EFI 分区，无法写入固件启动项");
        return std::nullopt;
    }
    auto loader = installed_loader(target, params, efi_bootloader_id);
    if (!loader) {
        log_warning("EFI/" + efi_bootloader_id + " 中没有引导程序，无法写入固件启动项");
        return std::nullopt;
    }
    // efibootmgr takes the disk and the partition number as separate arguments, so the device name
    // has to be split into both.
    auto esp = partition_place(*esp_device);
    if (!esp) {
        log_warning("无法确定 EFI 分区所在的磁盘和分区号: " + *esp_device);
        return std::nullopt;
    }
    log_info(fmt::format("EFI 分区 {}: 磁盘 {}，分区号 {}", *esp_device, esp->disk, esp->number));
    const std::string guid = partition_guid(*esp_device);
    auto listing = read_listing();
    if (!listing) return std::nullopt;
    log_info("原 BootOrder: " + listing->boot_order.value_or("（无）"));

    // The match is looked up before the clean-up, which must leave it alone. Both work on the same
    // unmodified listing, so the pointer stays valid through the steps below.
    const BootEntryRecord* current = find_current(*listing, efi_bootloader_id, guid, *loader);
    const std::vector<std::string> removed = remove_stale_entries(target, *listing, efi_bootloader_id, guid, current);
    std::optional<std::string> number;
    if (current) {
        number = current->number;
        log_info("已有同名启动项指向该引导程序: Boot" + *number);
        // Reusing the entry keeps repeated repairs from piling up duplicates. A failed activation
        // is only a warning, and the entry is still put first.
        if (!current->active &&
            !run_command({"efibootmgr", "-b", *number, "-a"}, "启用启动项 Boot" + *number, EFIBOOTMGR_TIMEOUT)
                 .success) {
            log_warning("启用启动项 Boot" + *number + " 失败");
        }
    } else {
        number = create_entry(*listing, *esp, efi_bootloader_id, *loader);
    }
    // No value here does not mean that nothing changed: an entry may have been created or stale
    // ones deleted before setting the order failed.
    if (!number || !put_first(*number, listing->boot_order, removed)) return std::nullopt;
    log_success(fmt::format("✓ 固件启动项已写入: Boot{} {} -> {}", *number, efi_bootloader_id, *loader));
    return FirmwareEntry{*number, efi_bootloader_id, *loader};
}

}  // namespace grub_repair
