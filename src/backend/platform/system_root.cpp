/*
 * Keeps one process-wide root prefix and puts it in front of absolute paths; while it is "/",
 * paths come back unchanged.
 */
#include "platform/system_root.h"

namespace grub_repair {

namespace {
std::string& root_storage() {
    static std::string root = "/";
    return root;
}
}  // namespace

void set_system_root(const std::string& root) {
    root_storage() = root.empty() ? "/" : root;
}

const std::string& system_root() { return root_storage(); }

std::string system_path(const std::string& absolute_path) {
    const std::string& root = root_storage();
    if (root == "/") return absolute_path;
    // Trailing slashes go first: root "/tmp/fix/" and path "/sys" give "/tmp/fix/sys".
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (absolute_path.empty() || absolute_path.front() != '/') return base + "/" + absolute_path;
    return base + absolute_path;
}

}  // namespace grub_repair
