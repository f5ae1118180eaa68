/*
 * Turns the text printed by efibootmgr -v into a boot order and a list of entries.
 * read_firmware_entries() runs the command and hands its output to parse_efibootmgr(), which needs
 * no firmware and can be given any text. The parser goes line by line, cuts each entry into label
 * and device path, and leaves the path to hd_partition_id() and device_path_file(). `available`
 * tells an empty list of entries from one that could not be read.
 */
#include "platform/firmware_entries.h"

#include <filesystem>

#include "core/command_runner.h"
#include "core/text_util.h"
#include "platform/efi_device_path.h"
#include "platform/system_root.h"

namespace grub_repair {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// "\EFI\debian\shimx64.efi" -> "EFI/debian/shimx64.efi"
std::string slash_path(std::string raw) {
    // Separators are converted first, so the loop below removes leading ones of either kind.
    for (char& c : raw)
        if (c == '\\') c = '/';
    while (!raw.empty() && raw.front() == '/') raw.erase(0, 1);
    return raw;
}

}  // namespace

FirmwareEntries parse_efibootmgr(std::string_view output) {
    FirmwareEntries result;
    result.available = true;
    for (const std::string& line : split_lines(output)) {
        if (starts_with(line, "BootOrder:")) {
            std::string list = trim(line.substr(10));
            size_t start = 0;
            for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1)
                result.order.push_back(trim(list.substr(start, comma - start)));
            // The last id has no comma after it; a list of one id gets here without the loop
            // running. The check keeps an empty order from gaining an empty id.
            if (!list.empty()) result.order.push_back(trim(list.substr(start)));
            continue;
        }
        // "Boot0001* label<TAB>path" (or two blanks before the path).
        if (line.size() < 9 || !starts_with(line, "Boot") || !is_hex(line[4]) || !is_hex(line[5]) ||
            !is_hex(line[6]) || !is_hex(line[7]))
            continue;
        FirmwareEntry entry;
        // In "Boot0001* debian" the id is at 4 to 7 and the mark at 8; the label starts after it.
        entry.id = line.substr(4, 4);
        size_t rest = 8;
        if (line[rest] == '*') {
            entry.active = true;
            ++rest;
        }
        std::string tail = line.substr(rest);
        size_t split = tail.find('\t');
        // The tab is tried first because a label may itself contain two blanks.
        if (split == std::string::npos) split = tail.find("  ");
        std::string path;
        if (split != std::string::npos) {
            path = tail.substr(split);
            tail = tail.substr(0, split);
        }
        entry.label = trim(tail);
        // Without a separator `path` is empty, so the partition and file come out as "" while the
        // entry keeps its label.
        entry.partuuid = hd_partition_id(path);
        entry.file = slash_path(device_path_file(path));
        result.entries.push_back(std::move(entry));
    }
    return result;
}

FirmwareEntries read_firmware_entries() {
    std::error_code ec;
    // The command is not started at all on a system without this directory; the default result has
    // `available` false.
    if (!std::filesystem::is_directory(system_path("/sys/firmware/efi/efivars"), ec)) return {};
    CommandResult r = run_command({"efibootmgr", "-v"}, "读取固件启动项", 10);
    if (!r.success) return {};
    return parse_efibootmgr(r.stdout_text);
}

}  // namespace grub_repair
