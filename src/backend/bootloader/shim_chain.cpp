#include "bootloader/shim_chain.h"

namespace grub_repair {

ShimChainNames shim_chain_names(const std::string& efi_grub_file) {
    // "<arch>.efi" is what follows "grub" in the GRUB image's name.
    const std::string prefix = "grub";
    std::string arch = efi_grub_file.rfind(prefix, 0) == 0 ? efi_grub_file.substr(prefix.size()) : "x64.efi";
    return {"shim" + arch, "mm" + arch, "fb" + arch};
}

}  // namespace grub_repair
