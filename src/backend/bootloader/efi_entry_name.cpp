/*
 * Decides whether a name can serve as a directory under EFI/ and words the refusal when it cannot.
 * Both public functions go through one classification, so the yes-or-no answer and the text cannot
 * disagree.
 */
#include "bootloader/efi_entry_name.h"

#include <string_view>

#include "core/text_util.h"

namespace grub_repair {

namespace {

constexpr size_t MAX_ID_CHARACTERS = 32;

// FAT drops trailing dots and blanks from a name, so "BOOT." and "boot "
// are the directory BOOT as well.
std::string as_fat_name(std::string_view id) {
    // "BOOT. ." shrinks from seven characters to four and becomes "boot"; a name of dots and
    // blanks alone becomes empty.
    size_t end = id.size();
    while (end > 0 && (id[end - 1] == '.' || id[end - 1] == ' ')) --end;
    return to_lower_ascii(id.substr(0, end));
}

bool names_fallback_directory(std::string_view id) { return as_fat_name(id) == "boot"; }
// Windows' boot manager lives in EFI/Microsoft: never ours to write.
bool names_windows_directory(std::string_view id) { return as_fat_name(id) == "microsoft"; }

// Plain marks the refusals that get no reason in the text.
enum class Refusal { None, Plain, ControlCharacter, NotUtf8, TooLong, FallbackDirectory, WindowsDirectory };

// The first matching rule wins. Validity is tested before the length, because characters can only
// be counted in proper UTF-8.
Refusal refusal_of(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return Refusal::Plain;
    if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos) return Refusal::Plain;
    if (has_control_characters(id)) return Refusal::ControlCharacter;
    if (!is_valid_utf8(id)) return Refusal::NotUtf8;
    // Counts characters, not bytes: 32 characters of three bytes each, 96 bytes in all, still
    // pass.
    if (utf8_length(id) > MAX_ID_CHARACTERS) return Refusal::TooLong;
    if (names_fallback_directory(id)) return Refusal::FallbackDirectory;
    if (names_windows_directory(id)) return Refusal::WindowsDirectory;
    return Refusal::None;
}

}  // namespace

bool is_usable_efi_bootloader_id(const std::string& id) { return refusal_of(id) == Refusal::None; }

std::string invalid_efi_bootloader_id_text(const std::string& id) {
    std::string text = "无效的 EFI 启动项名称: " + id;
    switch (refusal_of(id)) {
        case Refusal::ControlCharacter: return text + "（不能含控制字符）";
        case Refusal::NotUtf8: return text + "（不是有效的 UTF-8 文本）";
        case Refusal::TooLong: return text + "（最多 32 个字符）";
        case Refusal::FallbackDirectory: return text + "（BOOT 是 EFI Fallback 引导目录）";
        case Refusal::WindowsDirectory: return text + "（Microsoft 是 Windows 的引导目录）";
        case Refusal::None:
        // Leaves the text without a reason, also when called for a usable name.
        case Refusal::Plain: break;
    }
    return text;
}

}  // namespace grub_repair
