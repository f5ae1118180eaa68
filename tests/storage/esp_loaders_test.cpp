// Whose loader each file on an ESP is: the repaired system's, Windows', another
// distribution's or unknown. The repair never replaces another system's
// loader without saying so, so a wrong answer here costs a user Windows.
#include "storage/esp_loaders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "core/sha256.h"
#include "row_name.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

const std::string WINDOWS_BOOT_MANAGER = "MZ windows boot manager";  // no marks: told by being the same bytes
const std::string MARKED_BOOT_MANAGER = "MZ ..RSDS..bootmgfw.pdb..";
const std::string DEBIAN_SHIM = "MZ debian UEFI SHIM";
const std::string DEBIAN_GRUB = "MZ debian grub_platform";
const std::string FEDORA_SHIM = "MZ fedora UEFI SHIM";
const std::string OUR_GRUB = "MZ our grub_platform";
const std::string OLD_GRUB = "MZ an older grub_platform";

EspFile file(const std::string& path, const std::string& content) {
    EspFile f;
    f.path = path;
    f.kind = classify_efi_image(content);
    f.sha256 = sha256_hex(content);
    f.windows_boot_manager = has_windows_boot_manager_marks(content);
    return f;
}

struct Expected {
    LoaderOwner owner;
    std::string dir;
};

struct OwnerCase {
    const char* name;
    std::vector<EspFile> files;
    EspLoaderContext context;
    std::map<std::string, Expected> expected;  // path -> owner (every file of the case)
};

using grub_repair::testing::PrintTo;

class EspOwners : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(EspOwners, EachFileHasItsOwner) {
    const OwnerCase& c = GetParam();
    const std::vector<ClassifiedFile> out = classify_esp_files(c.files, c.context);
    ASSERT_EQ(out.size(), c.files.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].file.path, c.files[i].path) << "order kept";
        auto it = c.expected.find(out[i].file.path);
        ASSERT_NE(it, c.expected.end()) << out[i].file.path;
        EXPECT_EQ(loader_owner_name(out[i].owner), loader_owner_name(it->second.owner)) << out[i].file.path;
        EXPECT_EQ(out[i].owner_dir, it->second.dir) << out[i].file.path;
    }
}

const EspLoaderContext REPAIR_GRUB{"GRUB", "", {}};
const LoaderOwner OURS = LoaderOwner::Ours, WINDOWS = LoaderOwner::Windows,
                  DISTRIBUTION = LoaderOwner::OtherDistribution, UNKNOWN = LoaderOwner::Unknown;

INSTANTIATE_TEST_SUITE_P(
    Esps, EspOwners,
    ::testing::Values(
        OwnerCase{"WindowsFallbackSameBytesAsItsBootManager",
                  {file("EFI/Microsoft/Boot/bootmgfw.efi", WINDOWS_BOOT_MANAGER),
                   file("EFI/Microsoft/Boot/BCD", "bcd store"), file("EFI/BOOT/BOOTX64.EFI", WINDOWS_BOOT_MANAGER),
                   file("EFI/GRUB/grubx64.efi", OUR_GRUB)},
                  REPAIR_GRUB,
                  {{"EFI/Microsoft/Boot/bootmgfw.efi", {WINDOWS, "Microsoft"}},
                   {"EFI/Microsoft/Boot/BCD", {WINDOWS, "Microsoft"}},
                   {"EFI/BOOT/BOOTX64.EFI", {WINDOWS, "Microsoft"}},
                   {"EFI/GRUB/grubx64.efi", {OURS, "GRUB"}}}},
        // Windows' directory gone (or on another ESP): its marks still tell it.
        OwnerCase{"WindowsFallbackByItsMarksAlone",
                  {file("efi/boot/bootx64.efi", MARKED_BOOT_MANAGER)},
                  REPAIR_GRUB,
                  {{"efi/boot/bootx64.efi", {WINDOWS, "Microsoft"}}}},
        OwnerCase{"OurFallbackCopySameBytesAsOurImage",
                  {file("EFI/grub/grubx64.efi", OUR_GRUB), file("EFI/Boot/bootx64.efi", OUR_GRUB),
                   file("EFI/fedora/shimx64.efi", FEDORA_SHIM)},
                  REPAIR_GRUB,
                  {{"EFI/grub/grubx64.efi", {OURS, "grub"}},
                   {"EFI/Boot/bootx64.efi", {OURS, "grub"}},
                   {"EFI/fedora/shimx64.efi", {DISTRIBUTION, "fedora"}}}},
        OwnerCase{"OurFallbackByThePackagesImage",
                  {file("EFI/BOOT/BOOTX64.EFI", DEBIAN_SHIM), file("EFI/fedora/shimx64.efi", FEDORA_SHIM)},
                  EspLoaderContext{"GRUB", "", {sha256_hex(DEBIAN_SHIM)}},
                  {{"EFI/BOOT/BOOTX64.EFI", {OURS, "GRUB"}}, {"EFI/fedora/shimx64.efi", {DISTRIBUTION, "fedora"}}}},
        OwnerCase{"AnotherDistributionsShimAsTheFallback",
                  {file("EFI/fedora/shimx64.efi", FEDORA_SHIM), file("EFI/fedora/mmx64.efi", "MZ mok"),
                   file("EFI/BOOT/BOOTX64.EFI", FEDORA_SHIM), file("EFI/BOOT/fbx64.efi", "MZ fb")},
                  REPAIR_GRUB,
                  {{"EFI/fedora/shimx64.efi", {DISTRIBUTION, "fedora"}},
                   {"EFI/fedora/mmx64.efi", {DISTRIBUTION, "fedora"}},
                   {"EFI/BOOT/BOOTX64.EFI", {DISTRIBUTION, "fedora"}},
                   {"EFI/BOOT/fbx64.efi", {UNKNOWN, ""}}}},
        // The repaired system's own distribution directory (Debian's package
        // writes EFI/debian) is its own, and so is a copy of it.
        OwnerCase{"OwnDistributionsDirectoryIsOurs",
                  {file("EFI/debian/shimx64.efi", DEBIAN_SHIM), file("EFI/debian/grubx64.efi", DEBIAN_GRUB),
                   file("EFI/BOOT/BOOTX64.EFI", DEBIAN_SHIM)},
                  EspLoaderContext{"GRUB", "debian", {}},
                  {{"EFI/debian/shimx64.efi", {OURS, "debian"}},
                   {"EFI/debian/grubx64.efi", {OURS, "debian"}},
                   {"EFI/BOOT/BOOTX64.EFI", {OURS, "debian"}}}},
        // A GRUB fallback matching nothing: an older copy of our own GRUB
        // when no other distribution has a directory; unknown beside one.
        OwnerCase{"UnmatchedGrubFallbackAlone",
                  {file("EFI/BOOT/BOOTX64.EFI", OLD_GRUB)},
                  REPAIR_GRUB,
                  {{"EFI/BOOT/BOOTX64.EFI", {OURS, "GRUB"}}}},
        OwnerCase{"UnmatchedGrubFallbackBesideAnotherDistribution",
                  {file("EFI/BOOT/BOOTX64.EFI", OLD_GRUB), file("EFI/ubuntu/grubx64.efi", "MZ ubuntu grub_platform")},
                  REPAIR_GRUB,
                  {{"EFI/BOOT/BOOTX64.EFI", {UNKNOWN, ""}}, {"EFI/ubuntu/grubx64.efi", {DISTRIBUTION, "ubuntu"}}}},
        OwnerCase{"SomethingElseAsTheFallback",
                  {file("EFI/BOOT/BOOTX64.EFI", "MZ some vendor's recovery tool")},
                  REPAIR_GRUB,
                  {{"EFI/BOOT/BOOTX64.EFI", {UNKNOWN, ""}}}},
        // A directory named like a loader but without shim or GRUB is nobody's
        // we can tell; a loader named grub by name only still makes it a distribution's.
        OwnerCase{"DirectoriesWithAndWithoutLoaders",
                  {file("EFI/Dell/diag.efi", "MZ vendor tool"), file("EFI/arch/grubx64.efi", "not read"),
                   file("EFI/top.efi", OUR_GRUB)},
                  REPAIR_GRUB,
                  {{"EFI/Dell/diag.efi", {UNKNOWN, ""}},
                   {"EFI/arch/grubx64.efi", {DISTRIBUTION, "arch"}},
                   {"EFI/top.efi", {UNKNOWN, ""}}}},
        // The report repairs nothing: nothing is ours, Windows and distributions still are theirs.
        OwnerCase{"ReportHasNoOwnSystem",
                  {file("EFI/GRUB/grubx64.efi", OUR_GRUB), file("EFI/BOOT/BOOTX64.EFI", OLD_GRUB),
                   file("EFI/Microsoft/Boot/bootmgfw.efi", WINDOWS_BOOT_MANAGER)},
                  EspLoaderContext{},
                  {{"EFI/GRUB/grubx64.efi", {DISTRIBUTION, "GRUB"}},
                   {"EFI/BOOT/BOOTX64.EFI", {UNKNOWN, ""}},
                   {"EFI/Microsoft/Boot/bootmgfw.efi", {WINDOWS, "Microsoft"}}}},
        // An entry name spelled in another case is the same FAT directory.
        OwnerCase{"EntryNameInAnyCase",
                  {file("EFI/grub/grubx64.efi", OUR_GRUB), file("EFI/MICROSOFT/BOOT/BOOTMGFW.EFI", WINDOWS_BOOT_MANAGER)},
                  REPAIR_GRUB,
                  {{"EFI/grub/grubx64.efi", {OURS, "grub"}},
                   {"EFI/MICROSOFT/BOOT/BOOTMGFW.EFI", {WINDOWS, "MICROSOFT"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EspLoaders, WindowsBootManagerMarks) {
    std::string wide_bcd;
    for (char c : std::string("\\EFI\\Microsoft\\Boot\\BCD")) wide_bcd += std::string(1, c) + '\0';
    EXPECT_TRUE(has_windows_boot_manager_marks("MZ....bootmgfw.pdb"));
    EXPECT_TRUE(has_windows_boot_manager_marks("MZ...." + wide_bcd + "...."));
    EXPECT_FALSE(has_windows_boot_manager_marks("MZ....\\EFI\\Microsoft\\Boot\\BCD")) << "narrow text is not the mark";
    EXPECT_FALSE(has_windows_boot_manager_marks("bootmgfw.pdb")) << "not a PE image";
    EXPECT_FALSE(has_windows_boot_manager_marks("MZ UEFI SHIM names bootmgfw.efi"));
}

TEST(EspLoaders, FallbackImageFoundInAnyCaseOnlyAtItsPlace) {
    const std::vector<ClassifiedFile> files = classify_esp_files(
        {file("EFI/BOOT/sub/bootx64.efi", "x"), file("EFI/boot/BootX64.EFI", WINDOWS_BOOT_MANAGER),
         file("EFI/BOOT/bootia32.efi", "y")},
        REPAIR_GRUB);
    const ClassifiedFile* found = find_fallback_image(files, "bootx64.efi");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->file.path, "EFI/boot/BootX64.EFI");
    EXPECT_EQ(find_fallback_image(files, "bootaa64.efi"), nullptr);
}

// The ESP as a mounted tree: every file below EFI (any case), read and
// told; a link is not followed, deep trees are cut off.
TEST(EspLoaders, ReadsTheMountedTree) {
    testing::TempDir dir("esp-loaders");
    dir.write("boot/efi/efi/Microsoft/Boot/bootmgfw.efi", MARKED_BOOT_MANAGER);
    dir.write("boot/efi/efi/debian/shimx64.efi", DEBIAN_SHIM);
    dir.write("boot/efi/efi/a/b/c/d/too-deep.efi", "x");
    dir.write("boot/efi/outside.efi", "not below EFI");
    dir.write("outside-esp", "secret");
    ASSERT_EQ(::symlink((dir.path() + "/outside-esp").c_str(), (dir.path() + "/boot/efi/efi/debian/link.efi").c_str()), 0);
    const std::vector<EspFile> files = read_esp_files(TargetRoot(dir.path()), "/boot/efi");
    std::map<std::string, EspFile> by_path;
    for (const EspFile& f : files) by_path[f.path] = f;
    EXPECT_EQ(by_path.size(), 2u) << "the two files, not the link, the file outside EFI or the one five levels down";
    ASSERT_TRUE(by_path.count("efi/Microsoft/Boot/bootmgfw.efi"));
    EXPECT_TRUE(by_path["efi/Microsoft/Boot/bootmgfw.efi"].windows_boot_manager);
    ASSERT_TRUE(by_path.count("efi/debian/shimx64.efi"));
    EXPECT_EQ(by_path["efi/debian/shimx64.efi"].kind, EfiImageKind::Shim);
    EXPECT_EQ(by_path["efi/debian/shimx64.efi"].sha256, sha256_hex(DEBIAN_SHIM));
    EXPECT_TRUE(read_esp_files(TargetRoot(dir.path()), "/no/such/esp").empty());
}

}  // namespace
}  // namespace grub_repair
