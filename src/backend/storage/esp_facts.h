// What an EFI system partition holds: its file system, free space and the
// EFI images below EFI/<directory>/, each told by its content (shim, GRUB
// or something else). A FAT ESP is read with mtools, which reads the
// device directly: this needs no FAT driver in the running kernel and
// mounts nothing. Any other file system is looked into through a
// read-only mount (and is itself a problem: firmware reads only FAT).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grub_repair {

enum class EfiImageKind { Shim, Grub, Other };
std::string_view efi_image_kind_name(EfiImageKind kind);  // "shim", "grub", "other"

// By content: a PE image ("MZ") with shim's version banner or SBAT entry is
// a shim (tested first: shim names grubx64.efi inside it), one with GRUB's
// kernel strings or SBAT entry is GRUB; everything else is other.
EfiImageKind classify_efi_image(std::string_view content);

struct EfiImage {
    std::string path;  // "EFI/debian/shimx64.efi", as the ESP spells it
    std::uint64_t size_bytes = 0;
    EfiImageKind kind = EfiImageKind::Other;
    std::string sha256;                 // of the content; "" when it was not read
    bool windows_boot_manager = false;  // carries Windows' boot manager marks (esp_loaders.h)
};

struct EspFacts {
    std::string device;
    std::string fstype;
    bool is_fat = false;
    std::optional<std::uint64_t> free_bytes;  // no value when unknown
    std::vector<EfiImage> images;
    std::string error;  // why the contents could not be read; empty when read

    // The image at a path, compared without letter case as FAT does.
    const EfiImage* find(std::string_view path) const;
};

// "41 277 952 bytes free" at the end of mdir's listing; blanks group digits.
std::optional<std::uint64_t> parse_mdir_free_bytes(std::string_view mdir_output);
// The size of the one file an "mdir ::/path" listing shows ("1 file  3 014
// bytes"); no value when the listing shows no single file.
std::optional<std::uint64_t> parse_mdir_file_bytes(std::string_view mdir_output);

// Images larger than this are listed with their size but not copied or
// looked into.
inline constexpr std::uint64_t MAX_ESP_IMAGE_BYTES = 64 << 20;
// Paths of "EFI/<dir>/…/<name>.efi" (any letter case, at any depth below
// a directory of EFI) in a bare recursive listing (mdir -/ -b ::/EFI), without the "::/" drive prefix.
std::vector<std::string> efi_images_in_listing(std::string_view mdir_bare_output);

// A FAT image's size is read from its directory entry before it is copied
// to /tmp: one over `max_image_bytes` is not copied.
EspFacts read_esp_facts(const std::string& device, const std::string& fstype,
                        std::uint64_t max_image_bytes = MAX_ESP_IMAGE_BYTES);

// Bytes that the repair writes to an ESP at most: the GRUB image (signed,
// with its modules), shim and its helpers, once in the entry's directory
// and once more at the fallback path.
std::uint64_t esp_space_needed(bool fallback);

}  // namespace grub_repair
