/*
 * Turns the text of the kernel's mount table into a filtered list of mount points.
 * mounts_at_or_below reads the whole table and hands it to mount_points_in_mountinfo, which
 * touches no file and so works on any text; is_listed_mount narrows that list to an exact match.
 */
#include "storage/mount_info.h"

#include <fstream>
#include <sstream>

namespace grub_repair {

std::string decode_mountinfo_path(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape needs three octal digits after the backslash: \040 is octal 40, or 32, a
        // blank. A backslash too near the end or before other characters is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<std::string> mount_points_in_mountinfo(std::string_view mountinfo, const std::string& path) {
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::vector<std::string> found;
    std::istringstream in{std::string(mountinfo)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string word, target;
        for (int i = 0; i < 5 && fields >> word; ++i) target = word;
        target = decode_mountinfo_path(target);
        // The added slash keeps siblings out: for /mnt, /mnt/boot matches and /mnt2 does not.
        if (target == base || target.rfind(base + "/", 0) == 0) found.push_back(target);
    }
    return found;
}

std::vector<std::string> mounts_at_or_below(const std::string& path) {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return mount_points_in_mountinfo(text.str(), path);
}

bool is_listed_mount(const std::string& path) {
    for (const auto& mount : mounts_at_or_below(path)) {
        std::string base = path;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        if (mount == base) return true;
    }
    return false;
}

}  // namespace grub_repair
