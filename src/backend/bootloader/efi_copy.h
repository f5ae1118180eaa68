// Copies of EFI images within the mounted target (ESP included).
#pragma once

#include <string>
#include "installed_system/target.h"

namespace grub_repair {

// True when `name` ends with ".efi" exactly (lower case, as the firmware's
// own tools write it).
bool has_efi_suffix(const std::string& name);

// Copies the target file `src` to the target path `dst` of the same target,
// both resolved inside `mount_point`. A copy whose source is the destination
// file itself is refused. Otherwise the copy goes through a temporary file
// beside the destination and keeps the source's times and permission bits.
// On failure *error holds the reason.
bool copy_efi_image(const Target& target, const std::string& src, const std::string& dst,
                    std::string* error);

}  // namespace grub_repair
