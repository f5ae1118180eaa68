#pragma once

#include <string>

namespace grub_repair {

// An EFI boot entry name names a directory under EFI/ on the ESP and goes
// into firmware loader paths: it must be one plain path component of at
// most 32 characters, without control characters, and not BOOT in any
// letter case (the fallback directory, also with trailing dots or blanks,
// which FAT drops), nor Microsoft (Windows' boot manager's directory).
bool is_usable_efi_bootloader_id(const std::string& efi_bootloader_id);

// "无效的 EFI 启动项名称: {efi_bootloader_id}", followed by the reason in
// full-width brackets for a control character, a name that is no UTF-8, a
// name over 32 characters, BOOT or Microsoft.
std::string invalid_efi_bootloader_id_text(const std::string& efi_bootloader_id);

}  // namespace grub_repair
