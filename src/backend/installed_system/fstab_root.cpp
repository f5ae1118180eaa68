/*
 * Both functions scan fstab text for the first active line that mounts "/"; one returns its
 * source, the other its subvolume name. They fold line ends and split fields in the same way, so
 * both settle on the same line. They work on the text alone and read no file.
 */
#include "installed_system/fstab_root.h"

#include <vector>

#include "core/text_util.h"

namespace grub_repair {

std::string fstab_root_device(std::string_view fstab_text) {
    for (const auto& line : split_lines(fold_line_ends(fstab_text))) {
        std::vector<std::string> fields = split_whitespace(line);
        if (fields.size() < 2 || starts_with(fields[0], "#")) continue;
        if (fields[1] == "/") return fields[0];
    }
    return std::string(DEFAULT_ROOT_DEVICE);
}

std::optional<std::string> fstab_root_subvolume(std::string_view fstab_text) {
    for (const auto& line : split_lines(fold_line_ends(fstab_text))) {
        std::vector<std::string> fields = split_whitespace(line);
        if (fields.size() < 2 || starts_with(fields[0], "#")) continue;
        if (fields[1] != "/") continue;
        if (fields.size() < 4) return std::nullopt;
        std::string_view options = fields[3];
        while (!options.empty()) {
            // Takes one option per turn: "rw,subvol=/@" gives "rw", then "subvol=/@", whose name
            // becomes "@".
            const size_t comma = options.find(',');
            const std::string_view option = options.substr(0, comma);
            options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
            if (!starts_with(option, "subvol=")) continue;
            std::string name(option.substr(7));
            // For "/" alone find_first_not_of returns npos, so the whole name is erased and the
            // result is no value.
            name.erase(0, name.find_first_not_of('/'));
            if (name.empty()) return std::nullopt;
            return name;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace grub_repair
