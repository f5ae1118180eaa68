// The fstab's root line: any text gives one non-empty device word without
// white space, which goes into a boot entry's "root=" option.
#include <string>

#include "fuzz_support.h"
#include "installed_system/fstab_root.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const std::string device = fstab_root_device(fuzz::as_text(data, size));
    FUZZ_CHECK(!device.empty());
    for (char c : device) FUZZ_CHECK(c != ' ' && c != '\t' && c != '\n' && c != '\r');
    return 0;
}
