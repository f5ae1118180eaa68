#include "bootloader/manual_efi_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <map>

#include "chroot_fixture.h"
#include "command_log.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> MKIMAGE_WORDS = {
    "grub2-mkimage", "-o", "/boot/efi/EFI/GRUB/grubx64.efi", "-O", "x86_64-efi", "-p", "/boot/grub2",
    "part_gpt", "part_msdos", "fat", "ext2", "xfs", "btrfs", "normal", "boot", "linux", "configfile",
    "search", "search_fs_uuid", "search_fs_file"};

// Writes its output file like the real tool would.
const char* MKIMAGE_WRITES_OUTPUT = "mkdir -p \"$(dirname \"$2\")\" && echo built > \"$2\"";

// Builds the part of the list that does not depend on what is on disk: 7 directories times 4
// names, then 6 single paths, 34 in all. Duplicates are kept on purpose. For grubx64.efi the
// centos image appears three times: first and fourth in its directory's group, and again among the
// single paths.
std::vector<std::string> fixed_candidates(const std::string& grub_file, const std::string& efi_target) {
    std::vector<std::string> expected;
    for (const char* dir : {"centos", "redhat", "fedora", "rocky", "almalinux", "BOOT", "boot"}) {
        // The std::string wrappers are needed because a braced list in a range-for must have one
        // element type; a bare literal beside grub_file would not compile.
        for (const std::string& file : {grub_file, std::string("shimx64.efi"), std::string("shim.efi"),
                                        std::string("grubx64.efi")}) {
            expected.push_back(std::string("/boot/efi/EFI/") + dir + "/" + file);
        }
    }
    for (const std::string& p : {"/boot/efi/" + grub_file, std::string("/boot/efi/shimx64.efi"),
                                 "/usr/lib/grub/" + efi_target + "/grubx64.efi",
                                 std::string("/boot/efi/EFI/centos/grubx64.efi"),
                                 std::string("/boot/efi/EFI/centos/shimx64.efi"),
                                 std::string("/usr/share/grub2/grubx64.efi")}) {
        expected.push_back(p);
    }
    return expected;
}

// The first comparison runs before any image is written, so the fixed paths are returned whether
// or not they exist. Its 32-bit names show that both the target and the file name are put into the
// paths.
TEST(ManualEfiCandidates, FixedListThenTheEfiTreeDepthFirst) {
    ChrootFixture target;
    EXPECT_EQ(manual_efi_candidates(target.mounted(), "i386-efi", "grubia32.efi"),
              fixed_candidates("grubia32.efi", "i386-efi"));

    // One entry per directory keeps the listing order fixed.
    target.write_file("/boot/efi/EFI/top.efi", "t");
    // A directory's own image is expected before those of its subdirectory: top, then mid, then
    // low.
    target.write_file("/boot/efi/EFI/vendor/mid.efi", "m");
    target.write_file("/boot/efi/EFI/vendor/deep/low.efi", "l");
    // Left out of the expected list below, which is compared as a whole, so gathering it would
    // fail the test.
    target.write_file("/boot/efi/EFI/vendor/deep/UPPER.EFI", "u");
    std::vector<std::string> expected = fixed_candidates("grubx64.efi", "x86_64-efi");
    expected.push_back("/boot/efi/EFI/top.efi");
    expected.push_back("/boot/efi/EFI/vendor/mid.efi");
    expected.push_back("/boot/efi/EFI/vendor/deep/low.efi");
    EXPECT_EQ(manual_efi_candidates(target.mounted(), "x86_64-efi", "grubx64.efi"), expected);
}

// Rows are filled by position, so a new field must be added to each row in the same place.
// mkimage_runs means that a build is attempted, not that the tool exists: EmptyEspWithoutMkimage
// has it true with status -1. mkimage_writes matters only when the status is 0 or more.
struct ManualCase {
    const char* name;
    std::map<std::string, std::string> files;  // target path -> content
    int mkimage_status;                        // -1: the target has no grub2-mkimage
    bool mkimage_writes;
    bool ok;
    std::map<std::string, std::string> expected;  // target path -> content afterwards
    std::vector<std::string> success_lines;       // "{src}>{dst}" pairs as target paths, in order
    bool mkimage_runs;
    std::string error_prefix;  // of the ERROR line when not ok
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const ManualCase& c, std::ostream* os) { *os << c.name; }

class ManualInstallTable : public ::testing::TestWithParam<ManualCase> {};

TEST_P(ManualInstallTable, PlacesImagesOrBuildsOne) {
    const ManualCase& c = GetParam();
    ChrootFixture target;
    for (const auto& [path, content] : c.files) target.write_file(path, content);
    if (c.mkimage_status >= 0) {
        target.add_stand_in("grub2-mkimage", c.mkimage_status, "", c.mkimage_status ? "mkimage broke" : "",
                            c.mkimage_writes ? MKIMAGE_WRITES_OUTPUT : "");
    }

    LogCapture log;
    bool ok = manual_install_efi_files(target.mounted(), "x86_64-efi", "grubx64.efi", "bootx64.efi", "GRUB");

    EXPECT_EQ(ok, c.ok) << log.dump();
    // This step line and the directory line after it are expected from failing rows too.
    EXPECT_TRUE(log.contains("详情: 目标: grubx64.efi", LogLevel::STEP)) << log.dump();
    EXPECT_TRUE(log.contains("创建/确认 EFI 目录: " + target.host("/boot/efi/EFI/GRUB"), LogLevel::INFO));
    // Only the paths a row lists are compared; other files in the target are not looked at.
    for (const auto& [path, content] : c.expected) EXPECT_EQ(target.read_file(path), content) << path;
    std::vector<std::string> successes;
    for (const auto& line : log.messages(LogLevel::SUCCESS)) {
        // Keeps the copy lines and drops the success line of a build, which is checked separately
        // further down.
        if (line.rfind("✓ 复制", 0) == 0) successes.push_back(line);
    }
    std::vector<std::string> expected_successes;
    for (const auto& pair : c.success_lines) {
        // The destination decides the wording:
        // "/boot/efi/EFI/centos/shimx64.efi>/boot/efi/EFI/GRUB/shimx64.efi" splits at ">" and
        // becomes a Shim line, other destinations a GRUB line.
        auto sep = pair.find('>');
        std::string src = pair.substr(0, sep), dst = pair.substr(sep + 1);
        const char* kind = dst.find("shimx64") != std::string::npos ? "✓ 复制 Shim: " : "✓ 复制 GRUB: ";
        expected_successes.push_back(kind + target.host(src) + " -> " + target.host(dst));
    }
    // Order and number both count. An image that occurs several times among the candidates still
    // gives a single copy line, and GRUB comes before shim.
    EXPECT_EQ(successes, expected_successes) << log.dump();

    auto runs = target.calls_of("grub2-mkimage");
    if (c.mkimage_runs) {
        bool shim_found = false;
        // The expected warning is derived from the row's own input: a path containing "shim"
        // selects the shim-only message, anything else the nothing-found message.
        for (const auto& [path, content] : c.files) shim_found |= path.find("shim") != std::string::npos;
        EXPECT_TRUE(log.contains(shim_found ? "只找到 shim，没有 GRUB 映像，尝试使用 grub-mkimage 生成..."
                                            : "未找到现有 EFI 文件，尝试使用 grub-mkimage 生成...",
                                 LogLevel::WARNING))
            << log.dump();
        if (c.mkimage_status >= 0) {
            // Must be an ASSERT, as runs[0] is read next.
            ASSERT_EQ(runs.size(), 1u) << log.dump();
            EXPECT_EQ(runs[0].words(), MKIMAGE_WORDS);
            auto logged = grub_repair::testing::logged_runs(log);
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].description, "使用 grub-mkimage 生成 EFI 文件");
            EXPECT_EQ(logged[0].timeout, 60);
        }
    } else {
        // Also covers the image that is already in place: that row fails, yet must not fall back
        // to a build.
        EXPECT_TRUE(runs.empty());
    }
    if (ok && c.mkimage_runs) {
        EXPECT_TRUE(log.contains("✓ 成功生成 EFI 文件: " + target.host("/boot/efi/EFI/GRUB/grubx64.efi"),
                                 LogLevel::SUCCESS));
    }
    if (!c.ok) {
        auto errors = log.messages(LogLevel::ERROR);
        ASSERT_FALSE(errors.empty()) << log.dump();
        // Only the last error line is compared, so other error lines may precede it. The ASSERT
        // above keeps back() from being called on an empty list.
        EXPECT_EQ(errors.back().rfind(c.error_prefix, 0), 0u) << errors.back();
    }
}

// The status and writes columns separate the ways a build can end: 0 with output succeeds, 1
// fails, and 0 without output must fail as well, so the exit status alone is not enough. Row names
// become test names, which must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Esps, ManualInstallTable,
    ::testing::Values(
        // Both images of a vendor directory: each keeps its own name and
        // content, so shim finds the GRUB image it starts.
        ManualCase{"VendorShimAndGrub",
                   {{"/boot/efi/EFI/centos/shimx64.efi", "shim"}, {"/boot/efi/EFI/centos/grubx64.efi", "grub"}},
                   0, true, true,
                   {{"/boot/efi/EFI/GRUB/grubx64.efi", "grub"}, {"/boot/efi/EFI/GRUB/shimx64.efi", "shim"}},
                   {"/boot/efi/EFI/centos/grubx64.efi>/boot/efi/EFI/GRUB/grubx64.efi",
                    "/boot/efi/EFI/centos/shimx64.efi>/boot/efi/EFI/GRUB/shimx64.efi"},
                   false, ""},
        // Shim alone: it goes under its own name and the GRUB image is built.
        ManualCase{"ShimWithoutGrubBuildsTheGrubImage",
                   {{"/boot/efi/EFI/centos/shimx64.efi", "shim"}}, 0, true, true,
                   {{"/boot/efi/EFI/GRUB/grubx64.efi", "built\n"}, {"/boot/efi/EFI/GRUB/shimx64.efi", "shim"}},
                   {"/boot/efi/EFI/centos/shimx64.efi>/boot/efi/EFI/GRUB/shimx64.efi"}, true, ""},
        // The EFI tree is walked last, so an image on the ESP beats the
        // distribution's packaged one.
        ManualCase{"WalkedImageBeatsPackagedOne",
                   {{"/usr/lib/grub/x86_64-efi/grubx64.efi", "packaged"}, {"/boot/efi/EFI/opensuse/grubx64.efi", "esp"}},
                   0, true, true, {{"/boot/efi/EFI/GRUB/grubx64.efi", "esp"}},
                   {"/boot/efi/EFI/opensuse/grubx64.efi>/boot/efi/EFI/GRUB/grubx64.efi"}, false, ""},
        ManualCase{"PackagedImageAlone", {{"/usr/lib/grub/x86_64-efi/grubx64.efi", "packaged"}}, 0, true, true,
                   {{"/boot/efi/EFI/GRUB/grubx64.efi", "packaged"}},
                   {"/usr/lib/grub/x86_64-efi/grubx64.efi>/boot/efi/EFI/GRUB/grubx64.efi"}, false, ""},
        // Neither "shim" nor "grub" in the path: found, logged, never copied.
        ManualCase{"UnrelatedImageOnlyTriggersABuild", {{"/boot/efi/EFI/BOOT/mmx64.efi", "mok"}}, 0, true, true,
                   {{"/boot/efi/EFI/GRUB/grubx64.efi", "built\n"}}, {}, true, ""},
        ManualCase{"GrubImageAlreadyInPlaceIsNotCopiedOntoItself",
                   {{"/boot/efi/EFI/GRUB/grubx64.efi", "in place"}}, 0, true, false,
                   {{"/boot/efi/EFI/GRUB/grubx64.efi", "in place"}}, {}, false, "手动安装 EFI 文件失败: "},
        ManualCase{"EmptyEspBuildsTheImage", {}, 0, true, true, {{"/boot/efi/EFI/GRUB/grubx64.efi", "built\n"}}, {},
                   true, ""},
        ManualCase{"EmptyEspWithoutMkimage", {}, -1, false, false, {}, {}, true, "生成 EFI 文件失败: "},
        ManualCase{"MkimageFails", {}, 1, false, false, {}, {}, true, "生成 EFI 文件失败: mkimage broke"},
        ManualCase{"MkimageSucceedsWithoutOutput", {}, 0, false, false, {}, {}, true, "生成 EFI 文件失败: "},
        // Upper-case suffixes are not gathered by the walk.
        ManualCase{"UpperCaseSuffixIsIgnored", {{"/boot/efi/EFI/debian/GRUBX64.EFI", "upper"}}, 0, true, true,
                   {{"/boot/efi/EFI/GRUB/grubx64.efi", "built\n"}}, {}, true, ""}),
    [](const auto& info) { return info.param.name; });

// The target holds one image, so of the 34 fixed candidates and the one walked, just 4 exist and
// are logged. Missing candidates leave no line, and repeats are not merged.
TEST(ManualEfiInstall, FoundFilesAreLoggedInCandidateOrderEvenWhenRepeated) {
    ChrootFixture target;
    target.write_file("/boot/efi/EFI/centos/grubx64.efi", "grub");
    LogCapture log;
    ASSERT_TRUE(manual_install_efi_files(target.mounted(), "x86_64-efi", "grubx64.efi", "bootx64.efi", "GRUB"))
        << log.dump();
    const std::string found = "找到 EFI 文件: " + target.host("/boot/efi/EFI/centos/grubx64.efi");
    std::vector<std::string> found_lines;
    for (const auto& line : log.messages(LogLevel::INFO)) {
        if (line.rfind("找到 EFI 文件: ", 0) == 0) found_lines.push_back(line);
    }
    // Twice in the vendor list (as the GRUB image's name and as grubx64.efi),
    // once in the fixed list, once by the walk.
    EXPECT_EQ(found_lines, std::vector<std::string>(4, found)) << log.dump();
}

// A file system that tells case apart and stores "efi": the manual path uses
// "EFI" exactly, so it creates a new EFI directory and walks nothing.
TEST(ManualEfiInstall, LowerCaseEfiDirectoryIsNotSearched) {
    ChrootFixture target;
    // fedora is one of the fixed directories, so a lookup that ignored case would find this image
    // and copy "lower" instead of building. The test needs a host file system that tells case
    // apart.
    target.write_file("/boot/efi/efi/fedora/grubx64.efi", "lower");
    target.add_stand_in("grub2-mkimage", 0, "", "", MKIMAGE_WRITES_OUTPUT);
    LogCapture log;
    EXPECT_TRUE(manual_install_efi_files(target.mounted(), "x86_64-efi", "grubx64.efi", "bootx64.efi", "GRUB"));
    EXPECT_TRUE(fs::is_directory(target.host("/boot/efi/EFI/GRUB")));
    EXPECT_EQ(target.read_file("/boot/efi/EFI/GRUB/grubx64.efi"), "built\n");
    EXPECT_EQ(target.read_file("/boot/efi/efi/fedora/grubx64.efi"), "lower");
}

// The same absolute path exists on the live system and inside the target with different content,
// so the copied text tells which one was read.
TEST(ManualEfiInstall, SourceLinkedToALiveSystemFileIsReadInsideTheTarget) {
    ChrootFixture target;
    TempDir outside("live-system");
    const std::string secret = outside.write("secret/grubx64.efi", "live system file");
    target.write_file(secret, "target's own file");  // same path, inside the target
    target.mkdir("/boot/efi/EFI/centos");
    // The link stores the live system's absolute path unchanged. Followed by the host it gives
    // "live system file"; followed with the target as root it gives "target's own file".
    fs::create_symlink(secret, target.host("/boot/efi/EFI/centos/grubx64.efi"));
    LogCapture log;
    ASSERT_TRUE(manual_install_efi_files(target.mounted(), "x86_64-efi", "grubx64.efi", "bootx64.efi", "GRUB"))
        << log.dump();
    EXPECT_EQ(target.read_file("/boot/efi/EFI/GRUB/grubx64.efi"), "target's own file");
}

}  // namespace
