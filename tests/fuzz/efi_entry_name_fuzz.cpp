// The EFI boot entry name check: a usable name is one path component of at
// most 32 characters, no control character, not BOOT; a refused one gets
// its text.
#include <string>

#include "bootloader/efi_entry_name.h"
#include "core/text_util.h"
#include "fuzz_support.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    const std::string name(fuzz::as_text(data, size));
    if (is_usable_efi_bootloader_id(name)) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
        FUZZ_CHECK(name != "." && name != "..");
        FUZZ_CHECK(is_valid_utf8(name) && utf8_length(name) <= 32);
        FUZZ_CHECK(!has_control_characters(name));
        FUZZ_CHECK(to_upper_ascii(name) != "BOOT");
    } else {
        FUZZ_CHECK(invalid_efi_bootloader_id_text(name).rfind("无效的 EFI 启动项名称: ", 0) == 0);
    }
    return 0;
}
