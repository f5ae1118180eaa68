// The target's /etc/resolv.conf during a repair: replaced by the live
// system's so package managers inside the target can resolve names, and put
// back as it was when the repair ends.
#pragma once

#include <string>

namespace grub_repair {

// Whether the live system has an /etc/resolv.conf to copy (its links
// followed as the live system resolves them).
bool live_resolv_conf_exists();

// Copies the live system's /etc/resolv.conf over the target's. The first
// call for a mount point keeps the target's original (bytes and mode, or the
// symbolic link itself); a link is replaced by a regular file, never written
// through. Writes only inside the target. On failure the target's file is
// left as it was and *error holds the reason.
bool replace_target_resolv_conf(const std::string& mount_point, std::string* error = nullptr);

// Puts the kept original back and forgets it; does nothing when nothing was replaced.
void restore_target_resolv_conf(const std::string& mount_point);

}  // namespace grub_repair
