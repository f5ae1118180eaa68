/*
 * Collects what an ESP holds, choosing the way by file system type: FAT goes through mtools
 * commands, another supported type through a read-only mount. Both ways fill the same EspFacts,
 * and a failure to read ends as text in its error field. The FAT way lists the tree, asks for each
 * image's size, copies one image at a time to a temporary directory and judges the copy by its
 * content. The functions that parse mdir's output work on text alone and run no command.
 */
#include "storage/esp_facts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "core/sha256.h"
#include "storage/esp_loaders.h"
#include "storage/readonly_mount.h"

namespace grub_repair {
namespace {

// Applies to each mdir or mcopy run by itself, so an ESP with many images can take many times this
// long in total.
constexpr int MTOOLS_TIMEOUT = 30;                   // seconds
constexpr std::uint64_t MIB = 1 << 20;

bool ends_with_efi(std::string_view name) {
    // The length test asks for more than the suffix: ".efi" alone is rejected, while "a.efi" with
    // five characters passes.
    return name.size() > 4 && to_lower_ascii(name.substr(name.size() - 4)) == ".efi";
}

// "EFI/<dir>/…/<name>.efi" below the ESP's root, any letter case: Windows
// keeps its boot manager in EFI/Microsoft/Boot/.
bool is_entry_image(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(path.substr(start, slash - start));
    parts.push_back(path.substr(start));
    // "EFI/debian/shimx64.efi" splits into three parts and passes. "EFI/shimx64.efi" has two and
    // fails, as does "EFI//shimx64.efi" with its empty second part. A path ending in a slash has
    // an empty last part, so a directory entry is dropped too.
    return parts.size() >= 3 && to_upper_ascii(parts[0]) == "EFI" && !parts[1].empty() && ends_with_efi(parts.back());
}

// Sets the same three facts that read_esp_files works out for a mounted ESP, so images compare
// alike whichever way they were read. The size is left to the caller.
void describe_content(EfiImage& image, std::string_view content) {
    image.kind = classify_efi_image(content);
    image.sha256 = sha256_hex(content);
    image.windows_boot_manager = has_windows_boot_manager_marks(content);
}

RunOptions mtools_env() {
    RunOptions options;
    // No mtools configuration of the live system, no check that the FAT
    // geometry is what mtools expects: only reading happens.
    options.env = EnvEntries{{"MTOOLS_SKIP_CHECK", "1"}, {"MTOOLSRC", "/dev/null"}};
    return options;
}

std::optional<std::string> read_host_file(const std::string& path, std::uint64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content;
    // The buffer takes the full limit at once, whatever the file's size, and is cut afterwards to
    // what arrived. A file shorter than the limit puts the stream in a failed state, yet gcount
    // still holds the number of bytes read, so that state is not treated as an error.
    content.resize(limit);
    in.read(content.data(), static_cast<std::streamsize>(limit));
    content.resize(static_cast<size_t>(in.gcount()));
    return content;
}

void read_fat(EspFacts& facts, std::uint64_t max_image_bytes) {
    // No EFI folder only means no boot loader on it; an unreadable FAT
    // shows in the free-space reading below.
    RunOptions listing_options = mtools_env();
    listing_options.probe = true;
    CommandResult listing = run_command({"mdir", "-i", facts.device, "-/", "-b", "::/EFI"},
                                        "列出 ESP 文件: " + facts.device, MTOOLS_TIMEOUT, listing_options);
    CommandResult root = run_command({"mdir", "-i", facts.device, "::/"}, "读取 ESP 剩余空间: " + facts.device,
                                     MTOOLS_TIMEOUT, mtools_env());
    if (root.success) facts.free_bytes = parse_mdir_free_bytes(root.stdout_text);
    // The root listing decides whether the FAT is readable at all. A failed EFI listing on its own
    // leaves the error empty and the image list empty, while the free space is still reported.
    if (!root.success) {
        facts.error = trim(root.stderr_text);
        return;
    }
    if (!listing.success) return;  // no EFI directory: nothing below it
    std::string dir = "/tmp/grub_repair_esp_XXXXXX";
    // mkdtemp replaces the X characters in place, so dir must be a writable string and holds the
    // real name from here on. The directory is created for the current user alone.
    if (::mkdtemp(dir.data()) == nullptr) {
        facts.error = std::string("无法创建临时目录: ") + std::strerror(errno);
        return;
    }
    // Every image lands on one fixed name, so no name on the ESP decides
    // where a file is written on the live system.
    const std::string copy = dir + "/image";
    for (const std::string& path : efi_images_in_listing(listing.stdout_text)) {
        EfiImage image;
        image.path = path;
        // The size from the directory entry first: /tmp is often memory,
        // and a broken or hostile ESP can claim a file of gigabytes.
        CommandResult entry = run_command({"mdir", "-i", facts.device, "::/" + path}, "读取 EFI 文件大小: " + path,
                                          MTOOLS_TIMEOUT, mtools_env());
        const std::optional<std::uint64_t> size = entry.success ? parse_mdir_file_bytes(entry.stdout_text) : std::nullopt;
        // An image of unknown size is treated like one that is too large: it stays in the list but
        // is not copied. With the default limit of 67108864 bytes, a 70 MiB file is recorded with
        // size 73400320, kind Other and an empty digest.
        if (!size || *size > max_image_bytes) {
            if (size) {
                image.size_bytes = *size;
                log_info("EFI 文件过大，不读取内容（" + std::to_string(*size / MIB) + " MiB）: " + path);
            }
            facts.images.push_back(std::move(image));
            continue;
        }
        image.size_bytes = *size;
        CommandResult copied = run_command({"mcopy", "-i", facts.device, "-n", "::/" + path, copy},
                                           "读取 EFI 文件: " + path, MTOOLS_TIMEOUT, mtools_env());
        struct stat st {};
        // lstat does not follow a link, so just a regular file that lies at the copy's own path is
        // read.
        if (copied.success && ::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            image.size_bytes = static_cast<std::uint64_t>(st.st_size);
            // The limit is tested again on the copy, because the earlier test relied on the size
            // claimed by the directory entry. read_host_file stops at the limit without telling,
            // and a cut file would get a wrong digest.
            if (image.size_bytes <= max_image_bytes) {
                if (auto content = read_host_file(copy, max_image_bytes)) describe_content(image, *content);
            }
        }
        ::unlink(copy.c_str());
        // Added even when copying or reading failed. The empty digest then tells that the content
        // was not seen.
        facts.images.push_back(std::move(image));
    }
    ::rmdir(dir.c_str());
}

void read_mounted(EspFacts& facts) {
    ReadOnlyMount mount(facts.device, facts.fstype);
    if (!mount.ok()) {
        facts.error = mount.error();
        return;
    }
    TargetRoot root(mount.path());
    // The empty second argument means that the mount's own root is the ESP's root, so the paths
    // come back as "EFI/..." just as in the FAT listing. The walk returns all kinds of regular
    // files, hence the filter below.
    for (const EspFile& file : read_esp_files(root, "")) {
        if (!is_entry_image(file.path)) continue;
        EfiImage image;
        image.path = file.path;
        // EspFile carries no size, so it is asked for again here; it stays 0 when that fails.
        if (auto st = stat_in_target(root, "/" + file.path)) image.size_bytes = static_cast<std::uint64_t>(st->st_size);
        image.kind = file.kind;
        image.sha256 = file.sha256;
        image.windows_boot_manager = file.windows_boot_manager;
        facts.images.push_back(std::move(image));
    }
}

}  // namespace

std::string_view efi_image_kind_name(EfiImageKind kind) {
    switch (kind) {
        case EfiImageKind::Shim: return "shim";
        case EfiImageKind::Grub: return "grub";
        case EfiImageKind::Other: break;
    }
    return "other";
}

EfiImageKind classify_efi_image(std::string_view content) {
    if (content.substr(0, 2) != "MZ") return EfiImageKind::Other;
    auto has = [&content](std::string_view marker) { return content.find(marker) != std::string_view::npos; };
    // The leading newline ties the marker to the start of an SBAT line, where the component name
    // stands. "\ngrub," below therefore does not match a line that begins with "grub.debian,".
    if (has("UEFI SHIM") || has("\nshim,")) return EfiImageKind::Shim;
    if (has("grub_platform") || has("Welcome to GRUB") || has("\ngrub,")) return EfiImageKind::Grub;
    return EfiImageKind::Other;
}

const EfiImage* EspFacts::find(std::string_view path) const {
    const std::string wanted = to_lower_ascii(path);
    // The result points into images, so it is valid just as long as that vector is neither changed
    // nor destroyed.
    for (const EfiImage& image : images)
        if (to_lower_ascii(image.path) == wanted) return &image;
    return nullptr;
}

std::optional<std::uint64_t> parse_mdir_free_bytes(std::string_view output) {
    std::optional<std::uint64_t> found;
    for (const std::string& line : split_lines(output)) {
        size_t at = line.find("bytes free");
        if (at == std::string::npos) continue;
        std::string digits;
        // Collects the digits directly before "bytes free" and drops the separators: "41 277 952
        // bytes free" gives 41277952. Any other character clears what was gathered, so a number
        // earlier in the line does not run into the count. If several lines match, the last one
        // wins.
        for (size_t i = 0; i < at; ++i) {
            char c = line[i];
            if (c >= '0' && c <= '9') digits += c;
            else if (c != ' ' && c != ',' && c != '.' && c != '\'') digits.clear();
        }
        if (!digits.empty()) found = std::strtoull(digits.c_str(), nullptr, 10);
    }
    return found;
}

std::optional<std::uint64_t> parse_mdir_file_bytes(std::string_view output) {
    std::optional<std::uint64_t> found;
    for (const std::string& line : split_lines(output)) {
        const std::vector<std::string> words = split_whitespace(line);
        // "1 file  3 014 bytes" splits into "1", "file", "3", "014" and "bytes"; the words between
        // the second and the last join to "3014". Four words are the least, for a size without
        // grouping.
        if (words.size() < 4 || words[0] != "1" || words[1] != "file" || words.back() != "bytes") continue;
        std::string digits;
        for (size_t i = 2; i + 1 < words.size(); ++i) digits += words[i];
        // Nineteen digits fit in 64 bits even when all are nines, while twenty could overflow, so
        // longer counts are refused. A malformed count ends the search without a value.
        if (digits.empty() || digits.size() > 19 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        found = std::strtoull(digits.c_str(), nullptr, 10);
    }
    return found;
}

std::vector<std::string> efi_images_in_listing(std::string_view output) {
    std::vector<std::string> paths;
    for (std::string line : split_lines(output)) {
        while (!line.empty() && (line.back() == '\r')) line.pop_back();
        if (!starts_with(line, "::/")) continue;
        // Cuts the three characters of "::/", so "::/EFI/debian/shimx64.efi" becomes
        // "EFI/debian/shimx64.efi". read_fat puts the prefix back when it names the file to
        // mtools.
        std::string path = line.substr(3);
        if (is_entry_image(path)) paths.push_back(path);
    }
    return paths;
}

EspFacts read_esp_facts(const std::string& device, const std::string& fstype, std::uint64_t max_image_bytes) {
    EspFacts facts;
    facts.device = device;
    facts.fstype = fstype;
    facts.is_fat = fstype == "vfat" || fstype == "msdos" || fstype == "fat";
    // FAT is tested first, so it is not mounted even where a mount would be possible.
    if (facts.is_fat) {
        read_fat(facts, max_image_bytes);
    } else if (read_only_mount_options(fstype)) {
        read_mounted(facts);
    } else {
        // Free space has no value and the images stay empty here, so callers need the error text
        // to tell this from an ESP without loaders.
        facts.error = "无法读取的文件系统: " + (fstype.empty() ? std::string("无") : fstype);
    }
    return facts;
}

// Gives 5242880 bytes for the entry's directory alone and 10485760 with the fallback copy.
std::uint64_t esp_space_needed(bool fallback) { return (fallback ? 10 : 5) * MIB; }

}  // namespace grub_repair
