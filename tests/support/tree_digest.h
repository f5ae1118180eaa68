// Whole-tree digests for "put back exactly" checks: every directory, file
// and link below a host directory with its kind, permission bits, content
// digest or link text, without following links.
//
//   TreeDigest before = tree_digest(mnt, {"/var/backups/grub-repair"});
//   ... repair, undo ...
//   EXPECT_EQ(tree_differences(before, tree_digest(mnt, {...})), std::vector<std::string>{});
#pragma once

#include <map>
#include <string>
#include <vector>

namespace grub_repair::testing {

// Relative path ("/boot/grub/grub.cfg") -> "file 644 <sha256>", "dir 755", "link <text>".
using TreeDigest = std::map<std::string, std::string>;

// `skipped`: relative paths left out with everything below them.
TreeDigest tree_digest(const std::string& root, const std::vector<std::string>& skipped = {});

// One line per path that differs: "+path", "-path" or "~path: before -> after".
std::vector<std::string> tree_differences(const TreeDigest& before, const TreeDigest& after);

// SHA-256 of `size` bytes at `offset` of a file or device.
std::string bytes_digest(const std::string& path, long long offset, long long size);

}  // namespace grub_repair::testing
