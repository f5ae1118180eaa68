// Reaching the files of the mounted target from the host.
//
// The installed system is outside input: its symbolic links must resolve as
// they would for the target's own programs (an absolute link points into the
// target, ".." stops at the target's root), never onto the live system.
// Every path below is a path of the target ("/etc/os-release"), resolved
// with openat2(RESOLVE_IN_ROOT) below `root`, the host path of the mount point.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace grub_repair {

// Host path of a target path, for log lines: root + "/" + path less its leading "/".
std::string host_path(const std::string& root, const std::string& target_path);

// Opens a target path; returns the descriptor or -errno. Symbolic links,
// the last component's included, are followed inside the target.
int open_in_target(const std::string& root, const std::string& path, int flags, mode_t mode = 0);

// stat() inside the target; follow_last=false gives lstat() of the last component.
std::optional<struct stat> stat_in_target(const std::string& root, const std::string& path,
                                          bool follow_last = true);
bool target_exists(const std::string& root, const std::string& path);
bool target_is_dir(const std::string& root, const std::string& path);
bool target_is_file(const std::string& root, const std::string& path);

// Where the target path really lies, as a host path (links resolved inside
// the target); no value when it does not exist.
std::optional<std::string> resolve_in_target(const std::string& root, const std::string& path);

// Reads a whole file. On failure returns no value and sets *error to the
// system's description.
std::optional<std::string> read_target_file(const std::string& root, const std::string& path,
                                            std::string* error = nullptr);

// Names in a directory of the target (no "." and ".."), unsorted. No value on failure.
std::optional<std::vector<std::string>> list_target_dir(const std::string& root, const std::string& path,
                                                        std::string* error = nullptr);

// Creates the directory and its missing parents inside the target.
bool make_target_dirs(const std::string& root, const std::string& path, mode_t mode = 0755,
                      std::string* error = nullptr);

// Writes a whole file inside the target (created with `mode`, truncated when
// it exists). A last component that is a symbolic link is written through
// only if the link stays inside the target.
bool write_target_file(const std::string& root, const std::string& path, const std::string& content,
                       mode_t mode = 0644, std::string* error = nullptr);

// Removes a file or symbolic link (not a directory) of the target.
bool remove_target_entry(const std::string& root, const std::string& path, std::string* error = nullptr);

// Reads a symbolic link of the target itself (the last component is not followed).
std::optional<std::string> read_target_link(const std::string& root, const std::string& path);
// Creates a symbolic link inside the target with the given content.
bool make_target_symlink(const std::string& root, const std::string& link_text, const std::string& path,
                         std::string* error = nullptr);

// Copies a file: source and destination are target paths of possibly
// different roots (pass the same root twice for a copy inside the target,
// "/" as source root for a file of the live system). Keeps the source's
// permission bits and times and replaces an existing destination. The data
// goes to a temporary file beside the destination, is flushed to disk and
// renamed over it, so an interrupted copy never leaves a half-written file.
bool copy_file_to_target(const std::string& src_root, const std::string& src_path,
                         const std::string& dst_root, const std::string& dst_path,
                         std::string* error = nullptr);

}  // namespace grub_repair
