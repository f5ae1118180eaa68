// The log a user can keep: each repair's lines in the kept log file, and
// the log view's text copied or saved by the buttons under it.
#pragma once

#include <string>

#include "core/log.h"

namespace grub_repair {

// The level of a log view style name; INFO for a name of no level.
LogLevel log_level_of_style(const std::string& style);

// The closing dialog's text with the kept log file named.
std::string with_log_file_note(const std::string& text, const std::string& log_path);

}  // namespace grub_repair
