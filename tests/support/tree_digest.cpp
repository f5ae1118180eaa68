/*
 * Reduces a directory tree to a sorted map of short texts, so that two states of it can be
 * compared as plain data. One walk builds the map, and a comparison of two maps yields readable
 * lines, none when they are equal. Raw byte ranges are hashed separately, for data outside a file
 * tree.
 */
#include "tree_digest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/sha256.h"

namespace grub_repair::testing {
namespace fs = std::filesystem;

TreeDigest tree_digest(const std::string& root, const std::vector<std::string>& skipped) {
    TreeDigest out;
    auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
    for (; it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = "/" + fs::relative(it->path(), root).string();
        bool skip = false;
        // The added slash limits the prefix match to whole names: "/boot" skips "/boot/grub" but
        // not "/boot2".
        for (const auto& s : skipped) skip = skip || rel == s || rel.rfind(s + "/", 0) == 0;
        if (skip) {
            // Stops the walk from descending, so nothing below a skipped directory is read.
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("lstat " + it->path().string());
        // The mask keeps setuid, setgid and sticky bits too, so mode 4755 differs from 755.
        const unsigned mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode)) {
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = fmt::format("dir {:o}", mode);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            out[rel] = fmt::format("file {:o} {}", mode, sha256_hex(content.str()));
        } else {
            // The unmasked mode includes the type bits: a FIFO with mode 644 gives "special
            // 10644".
            out[rel] = fmt::format("special {:o}", st.st_mode);
        }
    }
    return out;
}

std::vector<std::string> tree_differences(const TreeDigest& before, const TreeDigest& after) {
    std::vector<std::string> out;
    // This pass finds removed and changed paths; the second finds added ones, which therefore come
    // last.
    for (const auto& [path, what] : before) {
        auto it = after.find(path);
        if (it == after.end())
            out.push_back("-" + path);
        else if (it->second != what)
            out.push_back("~" + path + ": " + what + " -> " + it->second);
    }
    for (const auto& [path, what] : after)
        if (!before.count(path)) out.push_back("+" + path + " " + what);
    return out;
}

std::string bytes_digest(const std::string& path, long long offset, long long size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), size);
    // A range past the end, or an unopened file, throws here instead of hashing the buffer's zero
    // filling.
    if (in.gcount() != size) throw std::runtime_error("short read of " + path);
    return sha256_hex(bytes);
}

}  // namespace grub_repair::testing
