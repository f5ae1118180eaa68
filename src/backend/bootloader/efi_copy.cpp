/*
 * Recognises EFI images by their name and copies one within the target, refusing to copy a file
 * onto itself.
 */
#include "bootloader/efi_copy.h"

#include <fmt/format.h>

#include "core/target_path.h"

namespace grub_repair {

bool has_efi_suffix(const std::string& name) {
    static const std::string suffix = ".efi";
    // The length test must come first: for a shorter name the unsigned subtraction would wrap
    // around.
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool copy_efi_image(const Target& target, const std::string& src, const std::string& dst,
                    std::string* error) {
    auto src_stat = stat_in_target(target.root(), src);
    auto dst_stat = stat_in_target(target.root(), dst);
    // Device and inode together identify a file, so different spellings and hard links are caught
    // too. A missing source falls through to the copy, which reports the reason.
    if (src_stat && dst_stat && src_stat->st_dev == dst_stat->st_dev && src_stat->st_ino == dst_stat->st_ino) {
        if (error) {
            *error = fmt::format("'{}' and '{}' are the same file", target.host_path(src),
                                 target.host_path(dst));
        }
        return false;
    }
    std::string reason;
    if (copy_file_to_target(target.root(), src, target.root(), dst, &reason)) return true;
    if (error) *error = fmt::format("{}: '{}' -> '{}'", reason, target.host_path(src), target.host_path(dst));
    return false;
}

}  // namespace grub_repair
