// The window's "save" buttons: a whole text written to a file the user
// chose, and why not in the user's words when it could not be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace grub_repair {

// Writes `data` to `path` (made, or emptied first). No value when all of it
// is written; otherwise the reason ("目录不存在", "磁盘空间不足", ...).
std::optional<std::string> save_file(const std::string& path, std::string_view data);

}  // namespace grub_repair
