#pragma once

#include <string>

namespace grub_repair {

// An EFI boot entry name names a directory under EFI/ on the ESP and goes
// into firmware loader paths: it must be one plain path component.
bool is_usable_efi_bootloader_id(const std::string& efi_bootloader_id);

// "无效的 EFI 启动项名称: {efi_bootloader_id}"
std::string invalid_efi_bootloader_id_text(const std::string& efi_bootloader_id);

}  // namespace grub_repair
