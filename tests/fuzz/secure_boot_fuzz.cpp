// The SecureBoot variable's bytes as efivarfs gives them: any length, any value.
#include "fuzz_support.h"
#include "platform/platform_probes.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const auto enabled = secure_boot_from_variable(fuzz::as_text(data, size));
    FUZZ_CHECK(enabled.has_value() == (size >= 5));
    if (enabled) FUZZ_CHECK(*enabled == (data[4] == 1));
    return 0;
}
