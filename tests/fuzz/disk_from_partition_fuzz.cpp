// The disk that a partition's name gives: any device name. The answer is
// a proper prefix of the name.
#include <string>

#include "fuzz_support.h"
#include "storage/disk_of.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const std::string path(fuzz::as_text(data, size));
    if (const auto disk = disk_of_name(path)) FUZZ_CHECK(disk->size() < path.size() && path.rfind(*disk, 0) == 0);
    return 0;
}
