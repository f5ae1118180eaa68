#pragma once

#include <optional>
#include <string>

namespace grub_repair {

// True only for plain device node names directly below /dev or /dev/mapper
// made of ASCII letters, digits, "_" and "-", at most 255 of them (a name
// longer than NAME_MAX cannot exist). Logs nothing; any length of input is
// answered without deep recursion.
bool validate_device_path(const std::optional<std::string>& path);

}  // namespace grub_repair
