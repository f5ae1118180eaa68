#include "core/device_path.h"

#include <regex>

namespace grub_repair {

bool validate_device_path(const std::optional<std::string>& path) {
    if (!path || path->empty()) return false;
    // std::regex character ranges are byte ranges in the "C" locale, so the
    // classes below hold ASCII only.
    static const std::regex patterns[] = {
        std::regex("^/dev/[a-zA-Z0-9_-]+$"),
        std::regex("^/dev/mapper/[a-zA-Z0-9_-]+$"),
        std::regex("^/dev/mapper/[a-zA-Z0-9_]+-[a-zA-Z0-9_-]+$"),
        std::regex("^/dev/md[0-9]+$"),
        std::regex("^/dev/nvme[0-9]+n[0-9]+(p[0-9]+)?$"),
        std::regex("^/dev/mmcblk[0-9]+(p[0-9]+)?$"),
        std::regex("^/dev/zd[0-9]+$"),
    };
    // "$" in ECMAScript matches only at the very end (no multiline), so a
    // trailing line feed is refused.
    for (const auto& re : patterns) {
        if (std::regex_match(*path, re)) return true;
    }
    return false;
}

}  // namespace grub_repair
