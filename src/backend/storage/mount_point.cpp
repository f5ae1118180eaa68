#include <sys/stat.h>

#include "storage/target_mount.h"

namespace grub_repair {

// A mount point exists, is no symbolic link, and lies on another file system
// than its parent directory, or is its own parent ("/").
bool is_mount_point(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    struct stat parent {};
    if (::lstat((path + "/..").c_str(), &parent) != 0) return false;
    return st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
}

}  // namespace grub_repair
