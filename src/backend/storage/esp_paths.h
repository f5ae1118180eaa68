// Where the EFI system partition lies in a mounted target, and its
// directories as the firmware finds them.
#pragma once

#include <optional>
#include <string>

#include "core/target_path.h"

namespace grub_repair {

// Target path of the ESP's mount ("/boot/efi") and of its EFI directory.
inline const std::string ESP_MOUNT = "/boot/efi";
inline const std::string ESP_EFI_DIR = ESP_MOUNT + "/EFI";

// FAT keeps no reliable letter case: the entry of `parent` that reads
// `wanted` (upper case) in upper case, first in listing order; no value
// when there is none or `parent` cannot be listed (`error` says why).
std::optional<std::string> find_entry_any_case(const TargetRoot& root, const std::string& parent,
                                               const std::string& wanted, std::string* error = nullptr);

// Target path of the ESP's EFI directory as FAT finds it ("/boot/efi/efi"
// on a tree that stores it so); ESP_EFI_DIR when there is none yet.
std::string esp_efi_dir(const TargetRoot& root);

// Target path of the removable-media fallback directory (EFI/BOOT, any
// letter case) below `efi_dir`; "<efi_dir>/Boot" when there is none yet.
std::string esp_boot_dir(const TargetRoot& root, const std::string& efi_dir);
std::string esp_boot_dir(const TargetRoot& root);

}  // namespace grub_repair
