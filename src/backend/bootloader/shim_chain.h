// The Secure Boot chain on the ESP: shim, the signed GRUB it starts, and
// shim's helpers (MokManager, the fallback loader), named after the
// machine's GRUB image ("grubx64.efi" -> "shimx64.efi", "mmx64.efi",
// "fbx64.efi").
#pragma once

#include <string>

namespace grub_repair {

struct ShimChainNames {
    std::string shim;         // shim<arch>.efi
    std::string mok_manager;  // mm<arch>.efi
    std::string fallback;     // fb<arch>.efi
};

ShimChainNames shim_chain_names(const std::string& efi_grub_file);

}  // namespace grub_repair
