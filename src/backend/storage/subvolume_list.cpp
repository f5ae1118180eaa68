// Reading "btrfs subvolume list" output and checking subvolume names: text
// only, no command.
#include <optional>

#include "core/text_util.h"
#include "storage/filesystem_probes.h"

namespace grub_repair {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The name after the first "path" that is followed by blanks and then a
// non-blank character: the rest of the line, blanks inside kept (btrfs
// prints the path last and unquoted). Not anchored and no word boundary:
// "subpath  x" yields "x" as well.
std::optional<std::string> name_after_path(const std::string& line) {
    for (size_t at = line.find("path"); at != std::string::npos; at = line.find("path", at + 1)) {
        size_t start = at + 4;
        while (start < line.size() && is_blank(line[start])) ++start;
        if (start == at + 4 || start == line.size()) continue;
        return line.substr(start);
    }
    return std::nullopt;
}
}  // namespace

std::vector<std::string> parse_subvolume_list(const std::string& output) {
    std::vector<std::string> names;
    for (const std::string& line : split_lines(output)) {
        if (trim(line).empty()) continue;
        if (auto name = name_after_path(line)) names.push_back(*name);
    }
    return names;
}

bool is_usable_subvolume_name(std::string_view name) {
    return !name.empty() && name.find(',') == std::string_view::npos && !has_control_characters(name);
}

std::string unusable_subvolume_name_text(std::string_view name) {
    return "无效的 Btrfs 子卷名称: " + std::string(name) + "（不能含逗号或控制字符）";
}

}  // namespace grub_repair
