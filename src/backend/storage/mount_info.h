// What the kernel has mounted, from /proc/self/mountinfo: the only source
// the tool trusts when it decides what to unmount. A path test on the host
// (stat, lstat) follows links in the middle of a path, and those can come
// from the target ("boot -> /").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grub_repair {

// Mount points at `path` or below it, in the order they were mounted (a
// mount stacked on another comes after it). Unmounting goes the other way.
std::vector<std::string> mounts_at_or_below(const std::string& path);

// The same from a mountinfo text: the fifth field of each line, decoded.
std::vector<std::string> mount_points_in_mountinfo(std::string_view mountinfo, const std::string& path);
// Whether something is mounted exactly at `path`.
bool is_listed_mount(const std::string& path);

// One mount point field of mountinfo with its octal escapes (\040 for a
// blank) decoded.
std::string decode_mountinfo_path(const std::string& field);

}  // namespace grub_repair
