// The target's /etc/resolv.conf during a repair: replaced by the live
// system's so package managers inside the target can resolve names, and put
// back as it was when the repair ends.
//
// The original is kept inside the target itself, renamed to
// /etc/.resolv.conf.grub-repair (or marked absent by an empty
// /etc/.resolv.conf.grub-repair-absent), so a run that dies before its
// restore leaves it where the next run or shell puts it back.
#pragma once

#include <string>

#include "installed_system/target.h"

namespace grub_repair {

inline constexpr const char* KEPT_RESOLV_CONF = "/etc/.resolv.conf.grub-repair";
inline constexpr const char* ABSENT_RESOLV_CONF = "/etc/.resolv.conf.grub-repair-absent";

// Whether the live system has an /etc/resolv.conf to copy (its links
// followed as the live system resolves them).
bool live_resolv_conf_exists();

// Copies the live system's /etc/resolv.conf over the target's. The first
// call keeps the target's original (the file or symbolic link itself, with
// its bytes, mode, owner and times); a link is replaced by a regular file,
// never written through. Writes only inside the target, and without
// telling the target's write watch (the swap is no change of the repair's;
// restore_target_resolv_conf takes it back). On failure the
// target's file is left as it was and *error holds the reason.
bool replace_target_resolv_conf(const Target& target, std::string* error = nullptr);

// Puts a kept original back and forgets it; does nothing when nothing is
// kept. True when an original was kept (put back, or its restore failed
// and was logged).
bool restore_target_resolv_conf(const Target& target);

// Right after the target is mounted: a run that was killed during its swap
// left the original kept inside the target. Puts it back and says so.
// True when one was found.
bool recover_left_resolv_conf(const Target& target);

}  // namespace grub_repair
