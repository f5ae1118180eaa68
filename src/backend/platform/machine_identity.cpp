/*
 * Builds a string that identifies the machine from what its firmware reports. A usable SMBIOS UUID
 * is taken as it is; otherwise several firmware texts are joined and hashed. The prefix "uuid:" or
 * "firmware:" keeps the two kinds from being equal by chance. Callers should compare the whole
 * string and treat an empty one as unknown, not as a match.
 */
#include "platform/machine_identity.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "core/sha256.h"
#include "core/text_util.h"
#include "platform/system_root.h"

namespace grub_repair {
namespace {

std::string read_small(const std::string& path) {
    std::ifstream in(system_path(path), std::ios::binary);
    if (!in) return "";
    // At most 4096 bytes are kept; gcount() gives the real length, as a shorter file sets the
    // stream's fail state.
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return trim(text);
}

// Firmware that has no UUID to give fills it with one repeated digit.
bool is_placeholder(const std::string& uuid) {
    std::string digits;
    for (char c : uuid)
        if (c != '-') digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An unreadable UUID arrives empty and counts as a placeholder. So does "ffffffff-ffff-...",
    // whose digits all equal the first.
    return digits.empty() || std::all_of(digits.begin(), digits.end(), [&](char c) { return c == digits[0]; });
}

}  // namespace

std::string machine_identity() {
    std::string uuid = read_small("/sys/class/dmi/id/product_uuid");
    // Lower case makes the identity independent of how the UUID's hex digits are spelled.
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!is_placeholder(uuid)) return "uuid:" + uuid;
    std::string marks;
    // `marks` gets a newline per file even if nothing could be read, so its length cannot show
    // whether there was any text.
    bool any = false;
    for (const char* file : {"/sys/class/dmi/id/sys_vendor", "/sys/class/dmi/id/product_name",
                             "/sys/class/dmi/id/product_serial", "/sys/class/dmi/id/board_vendor",
                             "/sys/class/dmi/id/board_name", "/sys/class/dmi/id/board_serial",
                             "/sys/firmware/efi/systab"}) {
        const std::string text = read_small(file);
        any = any || !text.empty();
        // The newline holds the place of an empty text, so the same word as vendor or as product
        // name gives different digests. Changing the list or its order changes the identity of
        // machines without a UUID.
        marks += text + '\n';
    }
    return any ? "firmware:" + sha256_hex(marks) : "";
}

}  // namespace grub_repair
