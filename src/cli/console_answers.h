// What the command line's reporters share: the log level a run's line
// names, and how a typed y/N answer is read.
#pragma once

#include <string>

#include "core/log.h"

namespace grub_repair::cli {

// "debug", "warning", "error", "success", "step"; anything else is INFO.
LogLevel level_named(const std::string& name);

// "y" or "yes", any case, blanks around it allowed.
bool is_yes(std::string answer);

}  // namespace grub_repair::cli
