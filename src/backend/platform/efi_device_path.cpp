/*
 * Pulls two facts out of the printed text of a device path: the identifier of the partition and
 * the name of the file to start. Both functions are pure text parsing; they open nothing and
 * answer "" when the piece they look for is absent. Neither depends on the other, so a caller can
 * hand the same path to both and still get one answer when the other is empty.
 */
#include "platform/efi_device_path.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/text_util.h"

namespace grub_repair {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string hd_partition_id(std::string_view device_path) {
    const size_t at = device_path.find("HD(");
    if (at == std::string_view::npos) return "";
    const size_t end = device_path.find(')', at);
    if (end == std::string_view::npos) return "";
    std::vector<std::string> fields;
    const std::string inner(device_path.substr(at + 3, end - at - 3));
    size_t start = 0;
    // Cuts the text between the brackets at its commas; the piece after the last comma is added
    // once the loop ends. "1,MBR,0xabc" gives "1", "MBR" and "0xabc".
    for (size_t comma; (comma = inner.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(trim(inner.substr(start, comma - start)));
    fields.push_back(trim(inner.substr(start)));
    if (fields.size() < 3) return "";
    const std::string scheme = to_upper_ascii(fields[1]);
    if (scheme == "GPT") return to_lower_ascii(fields[2]);
    if (scheme != "MBR") return "";
    std::string signature = to_lower_ascii(fields[2]);
    if (starts_with(signature, "0x")) signature.erase(0, 2);
    // std::stoul throws on text without digits, so both fields are checked first. At most eight
    // hex digits also keeps the signature within the padded width used below.
    if (signature.empty() || signature.size() > 8 || fields[0].empty() ||
        !std::all_of(signature.begin(), signature.end(), is_hex) ||
        !std::all_of(fields[0].begin(), fields[0].end(), is_digit))
        return "";
    const unsigned long number = std::stoul(fields[0]);
    if (number == 0 || number > 255) return "";
    char text[16];
    // Pads to eight and two hex digits: signature "abc" with partition 10 becomes "00000abc-0a".
    // That is 11 characters, so the buffer has room for the terminator.
    std::snprintf(text, sizeof text, "%08lx-%02lx", std::stoul(signature, nullptr, 16), number);
    return text;
}

std::string device_path_file(std::string_view device_path) {
    const std::string path(device_path);
    std::string raw;
    // A File(...) node of its own, not the firmware volume's FvFile(...).
    size_t at = path.find("File(");
    while (at != std::string::npos && at != 0 && path[at - 1] != '/') at = path.find("File(", at + 1);
    if (at != std::string::npos) {
        const size_t end = path.find(')', at);
        raw = path.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
    } else {
        size_t slash = path.find(")/\\");
        if (slash == std::string::npos) slash = path.find(")\\");
        if (slash == std::string::npos) return "";
        // `slash` is the index of the bracket, so the search goes on from there to the first
        // backslash and drops a "/" in between.
        raw = path.substr(path.find('\\', slash));
        const size_t stop = raw.find_first_of(" \t");
        if (stop != std::string::npos) raw = raw.substr(0, stop);
        // efibootmgr 18 prints an entry's optional data as hex straight
        // after the path: the file's name ends with its ".efi".
        const size_t name = raw.rfind('\\');
        // Starting at the last backslash keeps a directory name with ".efi" in it from ending the
        // path early. In "\EFI\debian\shimx64.efi0000424f" the name starts at 11 and ".efi" at 19,
        // so 23 characters are kept.
        const size_t efi = to_lower_ascii(raw).find(".efi", name);
        if (efi != std::string::npos) raw = raw.substr(0, efi + 4);
    }
    return raw;
}

}  // namespace grub_repair
