// The disk that the window proposes for a chosen partition: any device
// name. The answer is the path itself or a proper prefix of it.
#include <string>

#include "display_names.h"
#include "fuzz_support.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const std::string path(fuzz::as_text(data, size));
    const std::string disk = _extract_disk_from_partition(path);
    FUZZ_CHECK(path.rfind(disk, 0) == 0);
    return 0;
}
