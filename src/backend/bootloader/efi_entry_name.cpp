#include "bootloader/efi_entry_name.h"

namespace grub_repair {

bool is_usable_efi_bootloader_id(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
}

std::string invalid_efi_bootloader_id_text(const std::string& id) { return "无效的 EFI 启动项名称: " + id; }

}  // namespace grub_repair
