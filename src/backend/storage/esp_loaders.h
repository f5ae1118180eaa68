// Whose boot loader each file below an ESP's EFI directory is: the repaired
// system's own, Windows', another distribution's, or nobody's we can tell.
// The repair never writes another system's loader without saying so, and
// the report and the summary name the systems these loaders start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/target_path.h"
#include "storage/esp_facts.h"

namespace grub_repair {

enum class LoaderOwner {
    Ours,               // EFI/<entry name>/, or a fallback copy of what the repair installs
    Windows,            // EFI/Microsoft/**, or a fallback copy of Windows' boot manager
    OtherDistribution,  // EFI/<dir>/ holding shim or GRUB, or a fallback copy of one of its images
    Unknown,
};
std::string_view loader_owner_name(LoaderOwner owner);  // "ours", "windows", "distribution", "unknown"

// Windows' boot manager by content: a PE image that names its program
// database "bootmgfw.pdb", or the boot configuration store
// "\EFI\Microsoft\Boot\BCD" in UTF-16 as the boot manager does.
bool has_windows_boot_manager_marks(std::string_view content);

// One file below the ESP's root.
struct EspFile {
    std::string path;  // "EFI/Microsoft/Boot/bootmgfw.efi", as the ESP spells it
    EfiImageKind kind = EfiImageKind::Other;
    std::string sha256;             // of the content; "" when it was not read
    bool windows_boot_manager = false;  // carries Windows' boot manager marks
};

struct EspLoaderContext {
    // The entry name of the repaired system (its directory EFI/<id>); empty
    // when no system is being repaired (the report): then nothing is ours.
    std::string bootloader_id;
    // The repaired system's distribution id ("debian"): its package's own
    // loader directory (EFI/debian) is its own too, not another system's.
    std::string own_os_id;
    // Digests of the images the repair installs (the target's shim and
    // GRUB): a fallback copy with these bytes is ours.
    std::vector<std::string> our_digests;
};

struct ClassifiedFile {
    EspFile file;
    LoaderOwner owner = LoaderOwner::Unknown;
    // The EFI/<dir> whose system owns it: "Microsoft", "debian", the entry
    // name; "" for an unknown file.
    std::string owner_dir;
};

// Classifies every file, in the given order. Directory names and the
// fallback directory (EFI/BOOT) are compared without letter case, as FAT
// does. A fallback file is told by its bytes: equal to an image of the
// entry directory or of `our_digests` it is ours; equal to a file below
// EFI/Microsoft, or carrying the boot manager's marks, Windows'; equal to an
// image of another distribution's directory, that distribution's. A shim or
// GRUB image there that matches nothing is ours when a system is repaired
// and no other distribution's directory exists (an older copy of our own
// GRUB), else unknown.
std::vector<ClassifiedFile> classify_esp_files(const std::vector<EspFile>& files, const EspLoaderContext& context);

// The fallback image EFI/BOOT/<boot_file> (any letter case) among them;
// nullptr when there is none.
const ClassifiedFile* find_fallback_image(const std::vector<ClassifiedFile>& files, const std::string& boot_file);

// The report's images as classifier input.
std::vector<EspFile> esp_files_of(const EspFacts& facts);

// Every regular file below the ESP's EFI directory (any letter case) at
// `esp_root` (a target path such as "/boot/efi"), read through `root`: its
// kind, digest and marks. Files deeper than four levels or larger than
// 64 MiB are listed without being read.
std::vector<EspFile> read_esp_files(const TargetRoot& root, const std::string& esp_root);

}  // namespace grub_repair
