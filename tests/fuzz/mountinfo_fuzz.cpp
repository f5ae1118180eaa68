// /proc/self/mountinfo lines: any text, with the path to look below taken
// from the input's first line. Every mount point found is the path itself
// or lies below it.
#include <string>

#include "fuzz_support.h"
#include "storage/mount_info.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const std::string_view text = fuzz::as_text(data, size);
    const size_t end = text.find('\n');
    std::string path(text.substr(0, end));
    const std::string_view table = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    for (const auto& mount : mount_points_in_mountinfo(table, path))
        FUZZ_CHECK(mount == base || mount.rfind(base + "/", 0) == 0);
    const std::string decoded = decode_mountinfo_path(path);
    FUZZ_CHECK(decoded.size() <= path.size());
    return 0;
}
