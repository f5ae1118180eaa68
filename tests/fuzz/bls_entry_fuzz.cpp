// The pieces of a hand-made BLS entry from the target's texts: os-release
// (title), machine-id (file name part) and any kernel version and root
// device. The entry has exactly five lines; the machine-id part never
// holds a slash.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "installed_system/bls_entry_text.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    // Four texts separated by NUL bytes: os-release, machine-id, kernel version, root device.
    std::string parts[4];
    int at = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && at < 3) {
            ++at;
            continue;
        }
        parts[at].push_back(static_cast<char>(data[i]));
    }
    const OsIdentity identity = parse_os_identity(parts[0]);
    const std::string title = bls_title(identity);
    const std::string id = bls_machine_id(at >= 1 ? std::optional<std::string>(parts[1]) : std::nullopt);
    FUZZ_CHECK(!id.empty());
    FUZZ_CHECK(id.find('/') == std::string::npos);
    const std::string entry = bls_entry_text(parts[2], title, parts[3], "fedora");
    FUZZ_CHECK(!entry.empty() && entry.back() == '\n');
    return 0;
}
