// A whole disk named on the command line (report --disk), checked before
// anything looks at it.
#pragma once

#include <optional>
#include <string>

namespace grub_repair::cli {

// Why `device`, given with `option`, is no whole disk, in a line that says
// what is accepted; no value when it is one.
std::optional<std::string> whole_disk_refusal(const std::string& option, const std::string& device);

}  // namespace grub_repair::cli
