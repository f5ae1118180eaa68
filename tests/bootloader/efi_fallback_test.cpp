/*
 * Runs install_efi_fallback on throwaway directory trees whose boot/efi plays the ESP, and checks
 * both the files left behind and the log lines. Two parameterised tables cover directory layouts
 * and shim chains; the plain tests after them cover a failed GRUB copy, file metadata and symbolic
 * links. The tests build the tree first, then start the log capture, make the call and read the
 * result back through host paths. Table paths are relative to boot/efi and are joined to the ESP's
 * host path when checked.
 */
#include "bootloader/efi_fallback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <ostream>
#include <functional>
#include <fstream>
#include <map>

#include "log_capture.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::LogCapture;
using grub_repair::testing::read_file;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A mounted target stand-in: a directory tree whose boot/efi is the ESP.
// This kernel cannot mount FAT, so letter case is laid out explicitly.
struct FallbackCase {
    // Also the generated test's name, so it must be unique within the table and hold only
    // characters GoogleTest accepts there, which excludes blanks and dashes.
    const char* name;
    std::map<std::string, std::string> files;  // paths below boot/efi -> content
    // Needed for directories that must exist while empty, such as EFI/Boot before the first copy;
    // the parents of listed files need no entry.
    std::vector<std::string> dirs;             // extra directories below boot/efi
    std::string bootloader_id;
    std::string grub_file;
    std::string boot_file;
    bool ok;
    // Spelled with the letter case the tree has, because the check opens this very path: with
    // efi/boot laid out, the copy must be efi/boot/bootx64.efi, not a new EFI/Boot beside it.
    std::string expected_target;   // below boot/efi; empty: no copy
    std::string expected_content;  // of the target after the copy
    std::string expected_source;   // below boot/efi, as the success line names it
    bool boot_dir_created;
    bool alternative_search;       // the warning about the search is logged
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

class FallbackTable : public ::testing::TestWithParam<FallbackCase> {};

// One call per row, with files and log checked against the same row. The checks are mostly EXPECT,
// so one failing row reports all its differences together.
TEST_P(FallbackTable, CopiesTheRightImageToTheFallbackPath) {
    const FallbackCase& c = GetParam();
    TempDir target("fallback");
    const std::string esp = target.mkdir("boot/efi");
    for (const auto& [path, content] : c.files) target.write("boot/efi/" + path, content);
    for (const auto& dir : c.dirs) target.mkdir("boot/efi/" + dir);

    // Started after the tree is built and before the call, so the messages checked below come from
    // the installation.
    LogCapture log;
    bool ok = install_efi_fallback(Target(target.path()), c.grub_file, c.boot_file, c.bootloader_id);

    EXPECT_EQ(ok, c.ok) << log.dump();
    // The step title and the target file detail are expected on failing rows too, so they must be
    // logged before the source search can give up.
    EXPECT_TRUE(log.contains("安装 EFI Fallback", LogLevel::STEP)) << log.dump();
    EXPECT_TRUE(log.contains("详情: 目标文件: " + c.boot_file, LogLevel::STEP)) << log.dump();
    // Comparing with the flag checks both directions: the warning must appear when the search was
    // needed and must stay away when a named candidate was found.
    EXPECT_EQ(log.contains("找不到源 EFI 文件，尝试查找任何 .efi 文件", LogLevel::WARNING), c.alternative_search)
        << log.dump();
    if (c.ok) {
        EXPECT_EQ(read_file(esp + "/" + c.expected_target), c.expected_content);
        // The success line shows full host paths with the letter case found on disk, so a source
        // picked from the wrong directory fails here even if its content happens to match.
        EXPECT_TRUE(log.contains("✓ EFI fallback 安装成功: " + esp + "/" + c.expected_source + " -> " + esp + "/" +
                                     c.expected_target,
                                 LogLevel::SUCCESS))
            << log.dump();
    } else {
        EXPECT_TRUE(log.contains("无法找到源 EFI 文件", LogLevel::ERROR)) << log.dump();
    }
    // The created directory is spelled EFI/Boot, the form used when no variant exists yet.
    if (c.boot_dir_created) {
        EXPECT_TRUE(log.contains("创建 Boot 目录: " + esp + "/EFI/Boot", LogLevel::INFO)) << log.dump();
        EXPECT_TRUE(fs::is_directory(esp + "/EFI/Boot"));
    } else {
        // rfind with position 0 matches only at the start of the line, so npos means the line does
        // not begin with the creation message.
        for (const auto& line : log.messages()) EXPECT_EQ(line.rfind("创建 Boot 目录", 0), std::string::npos) << line;
    }
}

// Rows run from the exact source path to the fallbacks. For id GRUB, EFI/grub/grubx64.efi is still
// a direct candidate and logs no warning, while EFI/GRUB/shimx64.efi is found only by the search
// and does. Id Linux has no directory of its own, so the search reaches EFI/grub/core.efi.
// GRUBX64.EFI matches neither the name nor the .efi suffix, so that row ends in failure after the
// warning. The closing lambda turns the row name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FallbackTable,
    ::testing::Values(
        FallbackCase{"StandardLayout", {{"EFI/GRUB/grubx64.efi", "grub"}}, {"EFI/Boot"}, "GRUB", "grubx64.efi",
                     "bootx64.efi", true, "EFI/Boot/bootx64.efi", "grub", "EFI/GRUB/grubx64.efi", false, false},
        FallbackCase{"LowerCaseEfiAndBootDirectories", {{"efi/GRUB/grubx64.efi", "grub"}}, {"efi/boot"}, "GRUB",
                     "grubx64.efi", "bootx64.efi", true, "efi/boot/bootx64.efi", "grub", "efi/GRUB/grubx64.efi",
                     false, false},
        FallbackCase{"UpperCaseBootDirectory", {{"EFI/debian/grubx64.efi", "deb"}}, {"EFI/BOOT"}, "debian",
                     "grubx64.efi", "bootx64.efi", true, "EFI/BOOT/bootx64.efi", "deb", "EFI/debian/grubx64.efi",
                     false, false},
        FallbackCase{"MissingBootDirectoryIsCreated", {{"EFI/GRUB/grubx64.efi", "grub"}}, {}, "GRUB", "grubx64.efi",
                     "bootx64.efi", true, "EFI/Boot/bootx64.efi", "grub", "EFI/GRUB/grubx64.efi", true, false},
        FallbackCase{"LowerCaseIdDirectoryIsTheSecondCandidate", {{"EFI/grub/grubx64.efi", "lower"}}, {"EFI/Boot"},
                     "GRUB", "grubx64.efi", "bootx64.efi", true, "EFI/Boot/bootx64.efi", "lower",
                     "EFI/grub/grubx64.efi", false, false},
        FallbackCase{"AnyEfiFileOfTheIdDirectoryServes", {{"EFI/GRUB/shimx64.efi", "shim"}}, {"EFI/Boot"}, "GRUB",
                     "grubx64.efi", "bootx64.efi", true, "EFI/Boot/bootx64.efi", "shim", "EFI/GRUB/shimx64.efi",
                     false, true},
        FallbackCase{"GrubDirectorySearchedForAnotherId", {{"EFI/grub/core.efi", "core"}}, {"EFI/Boot"}, "Linux",
                     "grubx64.efi", "bootx64.efi", true, "EFI/Boot/bootx64.efi", "core", "EFI/grub/core.efi", false,
                     true},
        FallbackCase{"UpperCaseSuffixIsNeverTaken", {{"EFI/GRUB/GRUBX64.EFI", "upper"}}, {"EFI/Boot"}, "GRUB",
                     "grubx64.efi", "bootx64.efi", false, "", "", "", false, true},
        FallbackCase{"NoImageAnywhere", {}, {"EFI/Boot"}, "GRUB", "grubx64.efi", "bootx64.efi", false, "", "", "",
                     false, true},
        FallbackCase{"ThirtyTwoBitNames", {{"EFI/GRUB/grubia32.efi", "ia32"}}, {"EFI/Boot"}, "GRUB", "grubia32.efi",
                     "bootia32.efi", true, "EFI/Boot/bootia32.efi", "ia32", "EFI/GRUB/grubia32.efi", false, false},
        FallbackCase{"ExistingFallbackImageIsReplaced",
                     {{"EFI/GRUB/grubx64.efi", "new"}, {"EFI/Boot/bootx64.efi", "old image"}}, {}, "GRUB",
                     "grubx64.efi", "bootx64.efi", true, "EFI/Boot/bootx64.efi", "new", "EFI/GRUB/grubx64.efi",
                     false, false}),
    [](const auto& info) { return info.param.name; });

// Shim beside the GRUB image: firmware that trusts only the Microsoft keys
// must meet shim at the fallback path, with the signed GRUB it starts (and
// shim's helpers) beside it under their own names.
struct ShimChainCase {
    const char* name;
    std::map<std::string, std::string> files;     // below boot/efi -> content
    std::string grub_file;
    std::string boot_file;
    // Files that must exist with this content afterwards. It need not list the whole directory;
    // paths that must not appear go into the next field.
    std::map<std::string, std::string> expected;  // below boot/efi -> content afterwards
    std::vector<std::string> absent;              // below boot/efi
    // The source of the boot image only: with a shim chain this is shim, even though the GRUB
    // image is copied in the same call.
    std::string shown_source;                     // below boot/efi, as the success line names it
};

void PrintTo(const ShimChainCase& c, std::ostream* os) { *os << c.name; }

class FallbackShimChain : public ::testing::TestWithParam<ShimChainCase> {};

// The id is fixed to GRUB, so rows differ only in the files laid out and the architecture's file
// names. The call is an ASSERT because the content checks mean nothing after a failed
// installation.
TEST_P(FallbackShimChain, ShimStaysTheBootImage) {
    const ShimChainCase& c = GetParam();
    TempDir target("fallback");
    const std::string esp = target.mkdir("boot/efi");
    for (const auto& [path, content] : c.files) target.write("boot/efi/" + path, content);

    LogCapture log;
    ASSERT_TRUE(install_efi_fallback(Target(target.path()), c.grub_file, c.boot_file, "GRUB"))
        << log.dump();
    for (const auto& [path, content] : c.expected) EXPECT_EQ(read_file(esp + "/" + path), content) << path;
    for (const auto& path : c.absent) EXPECT_FALSE(fs::exists(esp + "/" + path)) << path;
    EXPECT_TRUE(log.contains("✓ EFI fallback 安装成功: " + esp + "/" + c.shown_source + " -> " + esp + "/EFI/Boot/" +
                                 c.boot_file,
                             LogLevel::SUCCESS))
        << log.dump();
}

// A complete signed directory, used by two table rows and by the failure test below. The CSV file
// is included because it must stay behind: the first row lists it as absent from EFI/Boot.
const std::map<std::string, std::string> DEBIAN_SIGNED_DIR = {
    {"EFI/GRUB/shimx64.efi", "shim"}, {"EFI/GRUB/grubx64.efi", "signed grub"}, {"EFI/GRUB/mmx64.efi", "mok"},
    {"EFI/GRUB/fbx64.efi", "fb"},     {"EFI/GRUB/grub.cfg", "stub cfg"},       {"EFI/GRUB/BOOTX64.CSV", "csv"}};

// Takes the base map by value, so the shared constant is left unchanged. On a path present in both
// maps the second one wins; the call below adds two new paths to the six of the signed directory,
// giving eight.
std::map<std::string, std::string> with(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string>& more) {
    for (const auto& [path, content] : more) files[path] = content;
    return files;
}

// With shim present, shim becomes bootx64.efi and GRUB keeps its own name beside it, so the "old"
// grubx64.efi of the removable row must turn into "signed grub". Without a usable shim, GRUB
// itself becomes bootx64.efi and no grubx64.efi is added, as the shimaa64.efi row shows. The
// 32-bit row requires the ia32 ending to carry through to shim and its helper.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FallbackShimChain,
    ::testing::Values(
        ShimChainCase{"WholeSignedDirectory", DEBIAN_SIGNED_DIR, "grubx64.efi", "bootx64.efi",
                      {{"EFI/Boot/bootx64.efi", "shim"}, {"EFI/Boot/grubx64.efi", "signed grub"},
                       {"EFI/Boot/mmx64.efi", "mok"}, {"EFI/Boot/fbx64.efi", "fb"}, {"EFI/Boot/grub.cfg", "stub cfg"}},
                      {"EFI/Boot/shimx64.efi", "EFI/Boot/BOOTX64.CSV"}, "EFI/GRUB/shimx64.efi"},
        // A removable installation already put shim at the fallback path:
        // the copy must not replace it with the GRUB image.
        ShimChainCase{"RemovableShimIsNotOverwrittenByGrub",
                      with(DEBIAN_SIGNED_DIR, {{"EFI/Boot/bootx64.efi", "shim"}, {"EFI/Boot/grubx64.efi", "old"}}),
                      "grubx64.efi", "bootx64.efi",
                      {{"EFI/Boot/bootx64.efi", "shim"}, {"EFI/Boot/grubx64.efi", "signed grub"}}, {},
                      "EFI/GRUB/shimx64.efi"},
        ShimChainCase{"HelpersOnlyWhenPresent",
                      {{"EFI/GRUB/shimx64.efi", "shim"}, {"EFI/GRUB/grubx64.efi", "signed grub"}}, "grubx64.efi",
                      "bootx64.efi", {{"EFI/Boot/bootx64.efi", "shim"}, {"EFI/Boot/grubx64.efi", "signed grub"}},
                      {"EFI/Boot/mmx64.efi", "EFI/Boot/fbx64.efi", "EFI/Boot/grub.cfg"}, "EFI/GRUB/shimx64.efi"},
        ShimChainCase{"ThirtyTwoBitNames",
                      {{"EFI/GRUB/shimia32.efi", "shim32"}, {"EFI/GRUB/grubia32.efi", "grub32"},
                       {"EFI/GRUB/mmia32.efi", "mok32"}},
                      "grubia32.efi", "bootia32.efi",
                      {{"EFI/Boot/bootia32.efi", "shim32"}, {"EFI/Boot/grubia32.efi", "grub32"},
                       {"EFI/Boot/mmia32.efi", "mok32"}},
                      {}, "EFI/GRUB/shimia32.efi"},
        // Shim of another architecture is no chain for this machine.
        ShimChainCase{"OtherArchitecturesShimIsIgnored",
                      {{"EFI/GRUB/shimaa64.efi", "shim arm"}, {"EFI/GRUB/grubx64.efi", "grub"}}, "grubx64.efi",
                      "bootx64.efi", {{"EFI/Boot/bootx64.efi", "grub"}}, {"EFI/Boot/grubx64.efi"},
                      "EFI/GRUB/grubx64.efi"}),
    [](const auto& info) { return info.param.name; });

// The GRUB image cannot be placed: shim must not be left at the fallback path
// without it (it would start nothing), nor replace the image there.
TEST(EfiFallback, ShimIsPlacedOnlyAfterItsGrub) {
    TempDir target("fallback");
    for (const auto& [path, content] : DEBIAN_SIGNED_DIR) target.write("boot/efi/" + path, content);
    target.write("boot/efi/EFI/Boot/bootx64.efi", "previous image");
    // A regular file can neither be opened for writing at nor renamed over a directory, so this
    // makes the GRUB copy fail without depending on permissions, which root would bypass.
    target.mkdir("boot/efi/EFI/Boot/grubx64.efi");  // a directory where the GRUB copy must go
    LogCapture log;
    EXPECT_FALSE(install_efi_fallback(Target(target.path()), "grubx64.efi", "bootx64.efi", "GRUB"));
    // Holds only if GRUB is copied before shim: in the reverse order bootx64.efi would already
    // contain "shim" when the failure occurs.
    EXPECT_EQ(read_file(target.path() + "/boot/efi/EFI/Boot/bootx64.efi"), "previous image");
    // Must stop the test when there is no error, because the next line indexes the first one.
    ASSERT_FALSE(log.messages(LogLevel::ERROR).empty()) << log.dump();
    // Only the start of the message is compared, leaving the text after the colon free.
    EXPECT_EQ(log.messages(LogLevel::ERROR)[0].rfind("复制 EFI fallback 文件失败: ", 0), 0u) << log.dump();
}

TEST(EfiFallback, CopyKeepsModeAndTimesAndLeavesNoTemporaryFile) {
    TempDir target("fallback");
    // Mode 0600 differs from what a newly created file usually gets, so a copy that ignored the
    // source's mode would show.
    const std::string src = target.write("boot/efi/EFI/GRUB/grubx64.efi", "image", 0600);
    target.mkdir("boot/efi/EFI/Boot");
    // The fields are access time, then modification time. Two different values in the past reveal
    // both swapped times and a copy stamped with the current time.
    struct utimbuf times {1000000000, 1200000000};
    ASSERT_EQ(::utime(src.c_str(), &times), 0);

    LogCapture log;
    ASSERT_TRUE(install_efi_fallback(Target(target.path()), "grubx64.efi", "bootx64.efi", "GRUB")) << log.dump();

    struct stat st {};
    ASSERT_EQ(::stat((target.path() + "/boot/efi/EFI/Boot/bootx64.efi").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1200000000);
    // Copying reads the source, which can advance the source's own access time. The expected value
    // is the one set before the call, so the times have to be taken before the content is read.
    EXPECT_EQ(st.st_atime, 1000000000);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.path() + "/boot/efi/EFI/Boot")) {
        names.push_back(e.path().filename());
    }
    // Comparing the whole listing catches a leftover under whatever name it has. Directory order
    // is unspecified, which does not matter with a single expected entry.
    EXPECT_EQ(names, std::vector<std::string>{"bootx64.efi"});
}

// The target's links are followed as the target's own programs would see
// them: an absolute link names a path of the target, never of the live system.
TEST(EfiFallback, LinksInTheTargetNeverLeadACopyOutsideIt) {
    // Stands for the live system: a separate tree holding a file that must not be read into the
    // target, a file that must not be overwritten and a directory that must stay empty. All the
    // cases share it, so damage done by one would also show in the later ones.
    TempDir outside("outside");
    const std::string secret = outside.write("secret.efi", "live system file");
    const std::string victim = outside.write("victim.efi", "untouched");
    const std::string victim_dir = outside.mkdir("boot");

    struct Case {
        const char* name;
        // Builds one layout in a fresh target. The lambdas capture the outside paths by reference,
        // which is fine because those strings outlive the loop.
        std::function<void(const TempDir&)> lay_out;
    };
    const std::vector<Case> cases = {
        {"SourceLinksToALiveSystemFile",
         [&](const TempDir& t) {
             t.mkdir("boot/efi/EFI/GRUB");
             t.mkdir("boot/efi/EFI/Boot");
             // The absolute path exists on the host, but taken from the target's root it names
             // nothing. A copy that let the host resolve it would put "live system file" on the
             // ESP.
             fs::create_symlink(secret, t.path() + "/boot/efi/EFI/GRUB/grubx64.efi");
         }},
        {"DestinationLinksToALiveSystemFile",
         [&](const TempDir& t) {
             t.write("boot/efi/EFI/GRUB/grubx64.efi", "grub");
             t.mkdir("boot/efi/EFI/Boot");
             // Opening this path for writing in the ordinary way would follow the link and
             // truncate the victim file.
             fs::create_symlink(victim, t.path() + "/boot/efi/EFI/Boot/bootx64.efi");
         }},
        {"BootDirectoryLinksToALiveSystemDirectory",
         [&](const TempDir& t) {
             t.write("boot/efi/EFI/GRUB/grubx64.efi", "grub");
             // Here a parent directory is the link, so looking only at the final file name would
             // miss it: the copy would land in the outside directory as bootx64.efi.
             fs::create_symlink(victim_dir, t.path() + "/boot/efi/EFI/Boot");
         }},
        {"BootDirectoryLinksUpwardsOutOfTheTarget",
         [&](const TempDir& t) {
             t.write("boot/efi/EFI/GRUB/grubx64.efi", "grub");
             // Three steps up from the link's directory reach the target's root and the further
             // ones leave it. Since .. at the host's root stays there, the appended absolute path
             // names the outside directory. Resolved inside the target, the climb has to stop at
             // the target's root.
             fs::create_symlink("../../../../../../../.." + victim_dir, t.path() + "/boot/efi/EFI/Boot");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir target("fallback");
        c.lay_out(target);
        LogCapture log;
        // The result is not fixed, since either refusing or replacing the link keeps the outside
        // intact. The three outside checks therefore come first and apply to both outcomes.
        bool ok = install_efi_fallback(Target(target.path()), "grubx64.efi", "bootx64.efi", "GRUB");
        EXPECT_EQ(read_file(victim), "untouched");
        EXPECT_TRUE(fs::is_empty(victim_dir)) << log.dump();
        EXPECT_EQ(read_file(secret), "live system file");
        const std::string written = target.path() + "/boot/efi/EFI/Boot/bootx64.efi";
        if (ok) {
            EXPECT_FALSE(fs::is_symlink(written));
            // In the first layout no file contains "grub", so a reported success there would fail
            // here. The host resolves this path, so success with EFI/Boot still linking outside
            // would fail as well.
            EXPECT_EQ(read_file(written), "grub");
        } else {
            std::error_code ec;
            // symlink_status does not follow the last component, so a destination link left in
            // place is not read through to the victim. The error code overload keeps an unreadable
            // path from throwing.
            if (fs::is_regular_file(fs::symlink_status(written, ec))) {
                EXPECT_NE(read_file(written), "live system file");
            }
            // A refusal must also be explained: returning false without an error line fails the
            // case.
            EXPECT_FALSE(log.messages(LogLevel::ERROR).empty()) << log.dump();
        }
    }
}

}  // namespace
