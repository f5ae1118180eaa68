#include "core/device_path.h"

#include <string_view>

namespace grub_repair {

namespace {

// A device node's name is one directory entry: at most NAME_MAX bytes.
constexpr size_t MAX_NAME_LENGTH = 255;

bool is_name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One or more of [a-zA-Z0-9_-], nothing else, and not longer than a name can be.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name.size() > MAX_NAME_LENGTH) return false;
    for (char c : name)
        if (!is_name_character(c)) return false;
    return true;
}

}  // namespace

// The accepted shapes are "^/dev/[a-zA-Z0-9_-]+$" and
// "^/dev/mapper/[a-zA-Z0-9_-]+$"; the narrower md, nvme, mmcblk, zd and
// "vg-lv" forms all fall inside them. Matched by hand rather than with
// std::regex, whose recursion overflows the stack on long input.
bool validate_device_path(const std::optional<std::string>& path) {
    if (!path || path->empty()) return false;
    const std::string_view text(*path);
    constexpr std::string_view dev = "/dev/";
    constexpr std::string_view mapper = "/dev/mapper/";
    if (text.substr(0, mapper.size()) == mapper && is_plain_name(text.substr(mapper.size()))) return true;
    return text.substr(0, dev.size()) == dev && is_plain_name(text.substr(dev.size()));
}

}  // namespace grub_repair
