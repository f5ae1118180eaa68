/*
 * Lists the files below an ESP's EFI directory and decides which system each belongs to. The input
 * comes either from walking a mounted tree or from converting images that were already gathered.
 * Classification makes two passes: the first collects the directories of other distributions, the
 * second judges each file by its directory or, in the fallback directory, by its bytes. The
 * fallback lookup then searches that result.
 */
#include "storage/esp_loaders.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "core/sha256.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

constexpr std::uint64_t MAX_READ_BYTES = 64 << 20;
// The EFI directory itself counts as depth 1. A directory at depth 4 still has its files listed,
// but its subdirectories are not entered, so nothing deeper appears in the result.
constexpr int MAX_DEPTH = 4;        // EFI/<dir>/<sub>/<sub>/<file>
constexpr size_t MAX_FILES = 4096;  // an ESP holds a few dozen; a damaged one may hold garbage

std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(path.substr(start, slash - start));
    parts.push_back(path.substr(start));
    return parts;
}

// The directory directly below EFI/ (upper case), "" for a file elsewhere.
std::string efi_subdir(const std::string& path) {
    auto parts = path_parts(path);
    if (parts.size() < 3 || to_upper_ascii(parts[0]) != "EFI") return "";
    // Returned as the ESP spells it, so callers compare it through to_upper_ascii.
    // "EFI/BOOT/bootx64.efi" gives "BOOT", while a file directly in EFI has two parts and gives
    // "".
    return parts[1];
}

bool names_a_loader(const EspFile& file) {
    // Content decides first. The name is the second chance for a file that was not read, whose
    // kind is still Other: "shimx64.efi" counts even then.
    if (file.kind == EfiImageKind::Shim || file.kind == EfiImageKind::Grub) return true;
    const std::string name = to_lower_ascii(path_parts(file.path).back());
    return starts_with(name, "shim") || starts_with(name, "grub");
}

bool is_fallback_dir(const std::string& dir) { return to_upper_ascii(dir) == "BOOT"; }
bool is_windows_dir(const std::string& dir) { return to_upper_ascii(dir) == "MICROSOFT"; }

}  // namespace

std::string_view loader_owner_name(LoaderOwner owner) {
    switch (owner) {
        case LoaderOwner::Ours: return "ours";
        case LoaderOwner::Windows: return "windows";
        case LoaderOwner::OtherDistribution: return "distribution";
        case LoaderOwner::Unknown: break;
    }
    return "unknown";
}

bool has_windows_boot_manager_marks(std::string_view content) {
    if (content.substr(0, 2) != "MZ") return false;
    if (content.find("bootmgfw.pdb") != std::string_view::npos) return true;
    std::string wide;
    // Builds the UTF-16 little-endian form by putting a zero byte after each ASCII character. The
    // zero bytes are part of the search text, so it must stay a counted string and not pass
    // through a C string.
    for (char c : std::string_view("\\EFI\\Microsoft\\Boot\\BCD")) {
        wide += c;
        wide += '\0';
    }
    return content.find(wide) != std::string_view::npos;
}

std::vector<ClassifiedFile> classify_esp_files(const std::vector<EspFile>& files, const EspLoaderContext& context) {
    const std::string own = to_upper_ascii(context.bootloader_id);
    const std::string own_os = to_upper_ascii(context.own_os_id);
    auto is_own_dir = [&own, &own_os](const std::string& dir) {
        const std::string upper = to_upper_ascii(dir);
        // An empty id matches no directory. With both ids empty, as in a report, no directory is
        // ours.
        return (!own.empty() && upper == own) || (!own_os.empty() && upper == own_os);
    };
    // Directories of other distributions: any EFI/<dir>/ (not ours, not
    // Windows', not the fallback) that holds shim or GRUB.
    std::vector<std::string> distribution_dirs;
    // This pass has to finish before any file is judged: a fallback file may come before the
    // directory it was copied from, and the last rule below asks whether any such directory
    // exists.
    for (const EspFile& f : files) {
        const std::string dir = efi_subdir(f.path);
        if (dir.empty() || is_own_dir(dir) || is_windows_dir(dir) || is_fallback_dir(dir) || !names_a_loader(f)) continue;
        const std::string upper = to_upper_ascii(dir);
        // Spellings that differ just in case count as one directory, and the first one seen is
        // kept for display.
        if (std::none_of(distribution_dirs.begin(), distribution_dirs.end(),
                         [&upper](const std::string& d) { return to_upper_ascii(d) == upper; }))
            distribution_dirs.push_back(dir);
    }
    auto distribution_dir = [&distribution_dirs](const std::string& dir) -> std::string {
        for (const auto& d : distribution_dirs)
            if (to_upper_ascii(d) == to_upper_ascii(dir)) return d;
        return "";
    };
    // The directory outside EFI/BOOT holding a file with these bytes, and
    // whether it matched one.
    auto same_bytes_in = [&files](const EspFile& copy, const std::function<bool(const std::string&)>& dir_wanted) {
        // An empty digest means the content was not read. Without this test, two unread files
        // would pass as equal.
        if (copy.sha256.empty()) return std::string();
        for (const EspFile& f : files) {
            const std::string dir = efi_subdir(f.path);
            if (&f == &copy || dir.empty() || is_fallback_dir(dir) || f.sha256 != copy.sha256) continue;
            if (dir_wanted(dir)) return dir;
        }
        return std::string();
    };

    std::vector<ClassifiedFile> out;
    for (const EspFile& f : files) {
        // The tests below run from strongest to weakest, and the first that fits decides. Outside
        // the fallback directory the directory name settles the owner; the digest rules are
        // reached just by files in EFI/BOOT. What fits nothing keeps this value.
        ClassifiedFile c{f, LoaderOwner::Unknown, ""};
        const std::string dir = efi_subdir(f.path);
        if (dir.empty()) {
            // outside EFI/<dir>/: nobody's loader
        } else if (is_windows_dir(dir)) {
            c = {f, LoaderOwner::Windows, dir};
        } else if (is_own_dir(dir)) {
            c = {f, LoaderOwner::Ours, dir};
        } else if (!is_fallback_dir(dir)) {
            const std::string d = distribution_dir(dir);
            // A directory without shim or GRUB was not collected above, so its files stay Unknown.
            if (!d.empty()) c = {f, LoaderOwner::OtherDistribution, d};
        } else if (!f.sha256.empty() && std::find(context.our_digests.begin(), context.our_digests.end(), f.sha256) !=
                                            context.our_digests.end()) {
            c = {f, LoaderOwner::Ours, context.bootloader_id};
        } else if (auto d = same_bytes_in(f, is_own_dir); !d.empty()) {
            c = {f, LoaderOwner::Ours, d};
        } else if (auto d = same_bytes_in(f, is_windows_dir); !d.empty() || f.windows_boot_manager) {
            // The marks are enough without an equal file, for instance when the boot manager in
            // EFI/Microsoft has another version. No directory was matched then, so the usual name
            // stands in.
            c = {f, LoaderOwner::Windows, d.empty() ? std::string("Microsoft") : d};
        } else if (auto d = same_bytes_in(f, [&](const std::string& x) { return !distribution_dir(x).empty(); });
                   !d.empty()) {
            // d has the spelling of the matching file's path; the lookup turns it into the
            // spelling kept for the whole directory.
            c = {f, LoaderOwner::OtherDistribution, distribution_dir(d)};
        } else if (!own.empty() && distribution_dirs.empty() &&
                   (f.kind == EfiImageKind::Shim || f.kind == EfiImageKind::Grub)) {
            // Suppose EFI/BOOT/grubx64.efi is a GRUB whose bytes match nothing. With EFI/debian as
            // our own and no other loader directory, it is ours. As soon as another directory
            // holds a shim or GRUB, it could come from there and stays Unknown.
            c = {f, LoaderOwner::Ours, context.bootloader_id};
        }
        out.push_back(std::move(c));
    }
    return out;
}

const ClassifiedFile* find_fallback_image(const std::vector<ClassifiedFile>& files, const std::string& boot_file) {
    for (const ClassifiedFile& c : files) {
        // Exactly three parts are needed, so a file of the same name in a subdirectory of EFI/BOOT
        // is not taken. The returned pointer refers to an element of files and lives no longer
        // than that vector.
        auto parts = path_parts(c.file.path);
        if (parts.size() == 3 && to_upper_ascii(parts[0]) == "EFI" && is_fallback_dir(parts[1]) &&
            to_lower_ascii(parts[2]) == to_lower_ascii(boot_file))
            return &c;
    }
    return nullptr;
}

std::vector<EspFile> esp_files_of(const EspFacts& facts) {
    std::vector<EspFile> files;
    // Sizes are dropped, since ownership does not depend on them. An image that was not read
    // brings its empty digest along and so matches no other file.
    for (const EfiImage& image : facts.images)
        files.push_back({image.path, image.kind, image.sha256, image.windows_boot_manager});
    return files;
}

std::vector<EspFile> read_esp_files(const TargetRoot& root, const std::string& esp_root) {
    std::vector<EspFile> files;
    auto efi_names = list_target_dir(root, esp_root.empty() ? "/" : esp_root);
    if (!efi_names) return files;
    // A std::function, because the walk calls itself by name. dir is the path used for reading and
    // shown the path reported: with esp_root "/boot/efi" they are "/boot/efi/EFI/debian" and
    // "EFI/debian".
    std::function<void(const std::string&, const std::string&, int)> walk = [&](const std::string& dir,
                                                                                 const std::string& shown, int depth) {
        auto names = list_target_dir(root, dir);
        if (!names) return;
        // Directory order is arbitrary. Sorting keeps the result the same from run to run, which
        // matters because the first equal file decides an owner's directory and the file limit
        // cuts off the rest.
        std::sort(names->begin(), names->end());
        for (const std::string& name : *names) {
            // Tested before each entry at each level, so once the list is full the outer loops end
            // at their next entry too.
            if (files.size() >= MAX_FILES) return;
            const std::string path = dir + "/" + name;
            // Links are not followed: FAT has none, a tree that has them is not an ESP's.
            auto st = stat_in_target(root, path, false);
            if (!st) continue;
            if (S_ISDIR(st->st_mode)) {
                if (depth < MAX_DEPTH) walk(path, shown + "/" + name, depth + 1);
                continue;
            }
            if (!S_ISREG(st->st_mode)) continue;
            EspFile file;
            file.path = shown + "/" + name;
            // A file that is too large or cannot be read is still listed, with kind Other and no
            // digest. It can then be classified by its path alone.
            if (static_cast<std::uint64_t>(st->st_size) <= MAX_READ_BYTES) {
                if (auto content = read_target_file(root, path, nullptr, MAX_READ_BYTES)) {
                    file.kind = classify_efi_image(*content);
                    file.sha256 = sha256_hex(*content);
                    file.windows_boot_manager = has_windows_boot_manager_marks(*content);
                }
            }
            files.push_back(std::move(file));
        }
    };
    for (const std::string& name : *efi_names) {
        auto st = stat_in_target(root, esp_root + "/" + name, false);
        // The type is tested along with the name, so a plain file called "efi" does not end the
        // search. The first matching directory in listing order is walked and any further one is
        // ignored.
        if (to_upper_ascii(name) == "EFI" && st && S_ISDIR(st->st_mode)) {
            walk(esp_root + "/" + name, name, 1);
            break;
        }
    }
    return files;
}

}  // namespace grub_repair
