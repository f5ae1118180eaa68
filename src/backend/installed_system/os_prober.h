// Other systems in the target's GRUB menu: GRUB 2.06 and later run
// os-prober from grub-mkconfig only when /etc/default/grub says
// GRUB_DISABLE_OS_PROBER=false, and only when the target has os-prober.
// The setting stays in the target, so the system's own next update-grub
// (after a kernel update) keeps the entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "installed_system/target.h"

namespace grub_repair {

inline constexpr const char* OS_PROBER_SETTING = "GRUB_DISABLE_OS_PROBER";
inline constexpr const char* DEFAULT_GRUB = "/etc/default/grub";

// The text of /etc/default/grub with the probe turned on: the last active
// GRUB_DISABLE_OS_PROBER line set to false (the shell takes the last one),
// or a line added at the end with a comment. No value when it is already
// on (the line's value, without quotes, is "false").
std::optional<std::string> with_os_prober_enabled(std::string_view default_grub);

// Target path of os-prober, when the target has it.
std::optional<std::string> find_os_prober(const Target& target);
// The same below any system's root (one looked into read-only).
std::optional<std::string> find_os_prober(const TargetRoot& root);

// Makes sure the target has os-prober: installs it with the family's
// package tool (like GRUB's own packages) when it is missing. False, with
// the reason logged, when it cannot be had.
bool ensure_os_prober(const Target& target, const std::string& distro_type);

// Sets GRUB_DISABLE_OS_PROBER=false in the target's /etc/default/grub (a
// missing file is created). A write through the target's root, so the
// repair's backup set keeps the old file and undo puts it back.
bool enable_os_prober(const Target& target);

}  // namespace grub_repair
