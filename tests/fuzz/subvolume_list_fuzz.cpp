// "btrfs subvolume list" output: any text. Names are single lines, never
// empty, and a name that passes the check carries no comma and no control
// character into the mount option.
#include <string>

#include "core/text_util.h"
#include "fuzz_support.h"
#include "storage/filesystem_probes.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const std::string output(fuzz::as_text(data, size));
    for (const auto& name : parse_subvolume_list(output)) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find('\n') == std::string::npos);
        if (is_usable_subvolume_name(name)) {
            FUZZ_CHECK(name.find(',') == std::string::npos);
            FUZZ_CHECK(!has_control_characters(name));
        } else {
            FUZZ_CHECK(!unusable_subvolume_name_text(name).empty());
        }
    }
    return 0;
}
