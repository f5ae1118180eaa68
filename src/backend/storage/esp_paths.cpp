#include "storage/esp_paths.h"

#include "core/log.h"
#include "core/text_util.h"

namespace grub_repair {

std::optional<std::string> find_entry_any_case(const TargetRoot& root, const std::string& parent,
                                               const std::string& wanted, std::string* error) {
    auto names = list_target_dir(root, parent, error);
    if (!names) return std::nullopt;
    for (const auto& name : *names) {
        if (to_upper_ascii(name) == wanted) return parent + "/" + name;
    }
    return std::nullopt;
}

// The listing is also made when "EFI" itself is absent, so an ESP tree that
// stores "efi" on a file system telling case apart is found as FAT would.
std::string esp_efi_dir(const TargetRoot& root) {
    if (!target_is_dir(root, ESP_MOUNT)) return ESP_EFI_DIR;
    std::string error;
    if (auto found = find_entry_any_case(root, ESP_MOUNT, "EFI", &error)) return *found;
    if (!error.empty()) log_debug("检查 EFI 目录大小写失败: " + error);
    return ESP_EFI_DIR;
}

std::string esp_boot_dir(const TargetRoot& root, const std::string& efi_dir) {
    const std::string boot_dir = efi_dir + "/Boot";
    if (!target_exists(root, efi_dir)) return boot_dir;
    std::string ignored;
    return find_entry_any_case(root, efi_dir, "BOOT", &ignored).value_or(boot_dir);
}

std::string esp_boot_dir(const TargetRoot& root) { return esp_boot_dir(root, esp_efi_dir(root)); }

}  // namespace grub_repair
