/*
 * Returns the first field of the first fstab line mounted at "/", skipping comments and lines
 * under two fields; without one, DEFAULT_ROOT_DEVICE.
 */
#include "target/fstab_root.h"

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

}  // namespace grub_repair
