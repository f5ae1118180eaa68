// Distribution detection from /etc/os-release and /etc/issue texts (the
// first line of the input chooses which). The answer is always one of the
// known tokens.
#include <set>
#include <string>

#include "core/text_util.h"
#include "fuzz_support.h"
#include "installed_system/distro_detect.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    static const std::set<std::string> tokens = {"ubuntu", "debian", "arch",   "centos", "fedora",
                                                 "opensuse", "void", "gentoo", "nixos",  "unknown",
                                                 "rhel", "rocky", "almalinux", "manjaro"};
    if (size == 0) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    // The files are read only when they are UTF-8 text.
    if (!is_valid_utf8(text)) return 0;
    if (data[0] & 1) {
        const std::string type = distro_type_from_os_release(text);
        FUZZ_CHECK(tokens.count(type) == 1);
    } else if (auto type = distro_type_from_issue(text)) {
        FUZZ_CHECK(tokens.count(*type) == 1);
    }
    return 0;
}
