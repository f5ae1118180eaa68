// validate_device_path on any text: an accepted path is a plain node name
// one level below /dev or /dev/mapper, made of ASCII letters, digits, "_"
// and "-".
#include <string>

#include "core/device_path.h"
#include "fuzz_support.h"

using namespace grub_repair;

namespace {
bool plain_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char c : name)
        if (!(('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const std::string path(fuzz::as_text(data, size));
    const bool accepted = validate_device_path(path);
    std::string_view rest = path;
    bool expected = false;
    if (rest.rfind("/dev/mapper/", 0) == 0 && plain_name(rest.substr(12))) expected = true;
    if (rest.rfind("/dev/", 0) == 0 && plain_name(rest.substr(5))) expected = true;
    FUZZ_CHECK(accepted == expected);
    return 0;
}
