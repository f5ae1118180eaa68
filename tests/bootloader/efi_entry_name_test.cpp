// The EFI boot entry name names GRUB's directory under EFI/ on the ESP and
// goes into firmware loader paths and NVRAM entries.
#include "bootloader/efi_entry_name.h"

#include <gtest/gtest.h>

#include <string>

using namespace grub_repair;

namespace {

// A row carries the exact refusal string, so rewording a refusal in the code under test means
// editing these rows too.
struct NameCase {
    const char* what;
    std::string id;
    bool usable;
    std::string refusal;  // the whole refusal text; unused when usable
};

// Shared opening of all refusals. It is followed by the name as given and, for some reasons, a
// note in full-width brackets: "." is refused with the prefix and "." alone, while "BOOT" also
// gets the fallback note.
const std::string PREFIX = "无效的 EFI 启动项名称: ";

TEST(EfiEntryName, UsableNamesAndTheRefusalThatNamesTheReason) {
    const std::string control_note = "（不能含控制字符）";
    const std::string length_note = "（最多 32 个字符）";
    const std::string fallback_note = "（BOOT 是 EFI Fallback 引导目录）";
    std::string chinese_32, chinese_33;
    // The character used takes three bytes in UTF-8, so 32 of them make 96 bytes and 33 make 99.
    // The pair shows that the limit counts characters: a byte limit of 32 would refuse the first
    // string already.
    for (int i = 0; i < 32; ++i) chinese_32 += "引";
    chinese_33 = chinese_32 + "引";
    // Refusals quote the name as typed, not a normalised form: "BOOT." keeps its dot and "boot  "
    // its two blanks, although both are matched as BOOT. The NUL row passes the length 5 because a
    // std::string built from the bare literal would stop at "GR" and hold no control character.
    const NameCase cases[] = {
        {"the default", "GRUB", true, ""},
        {"a distribution's name", "debian", true, ""},
        {"blanks and punctuation", "My GRUB-2 (test)", true, ""},
        {"32 ASCII characters", std::string(32, 'g'), true, ""},
        {"32 Chinese characters (96 bytes)", chinese_32, true, ""},
        {"a name that only starts like BOOT", "BOOTX", true, ""},
        {"BOOT inside a longer name", "myboot", true, ""},

        {"empty", "", false, PREFIX},
        {"dot", ".", false, PREFIX + "."},
        {"dot dot", "..", false, PREFIX + ".."},
        {"slash", "EFI/GRUB", false, PREFIX + "EFI/GRUB"},
        {"backslash", "a\\b", false, PREFIX + "a\\b"},

        {"33 characters", std::string(33, 'g'), false, PREFIX + std::string(33, 'g') + length_note},
        {"33 Chinese characters", chinese_33, false, PREFIX + chinese_33 + length_note},
        {"BOOT", "BOOT", false, PREFIX + "BOOT" + fallback_note},
        {"boot in lower case", "boot", false, PREFIX + "boot" + fallback_note},
        {"Boot mixed case", "bOoT", false, PREFIX + "bOoT" + fallback_note},
        // FAT drops trailing dots and blanks: these land in EFI/BOOT too.
        {"BOOT with a trailing dot", "BOOT.", false, PREFIX + "BOOT." + fallback_note},
        {"boot with trailing blanks", "boot  ", false, PREFIX + "boot  " + fallback_note},
        // Windows' boot manager's directory is never ours to write.
        {"Microsoft", "Microsoft", false, PREFIX + "Microsoft" + "（Microsoft 是 Windows 的引导目录）"},
        {"microsoft with a trailing dot", "microsoft.", false, PREFIX + "microsoft." + "（Microsoft 是 Windows 的引导目录）"},
        {"a name that only starts like Microsoft", "MicrosoftLinux", true, ""},

        {"line feed", "GRUB\nx", false, PREFIX + "GRUB\nx" + control_note},
        {"escape sequence", "GRUB\x1b[2J", false, PREFIX + "GRUB\x1b[2J" + control_note},
        {"tab", "GR\tUB", false, PREFIX + "GR\tUB" + control_note},
        {"DEL", "GRUB\x7f", false, PREFIX + "GRUB\x7f" + control_note},
        {"C1 control (CSI, U+009B)", "GRUB\xc2\x9b", false, PREFIX + "GRUB\xc2\x9b" + control_note},
        {"NUL inside", std::string("GR\0UB", 5), false, PREFIX + std::string("GR\0UB", 5) + control_note},
        {"bytes that are no UTF-8", "GRUB\xff", false, PREFIX + "GRUB\xff" + "（不是有效的 UTF-8 文本）"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_usable_efi_bootloader_id(c.id), c.usable) << c.what;
        // The refusal text is requested only for refused names, so nothing here fixes what the
        // function returns for a usable one.
        if (!c.usable) {
            EXPECT_EQ(invalid_efi_bootloader_id_text(c.id), c.refusal) << c.what;
        }
    }
}

}  // namespace
