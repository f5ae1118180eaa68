#pragma once

#include <optional>
#include <string>

namespace grub_repair {

// True only for plain device node names directly below /dev or /dev/mapper
// made of ASCII letters, digits, "_" and "-". Logs nothing.
bool validate_device_path(const std::optional<std::string>& path);

}  // namespace grub_repair
