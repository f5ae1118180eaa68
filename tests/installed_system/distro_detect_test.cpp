// Distribution detection over small target trees.
#include "installed_system/distro_detect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

using testing::LogCapture;
using testing::TempDir;

// One small target tree and what detection must make of it. Paths begin with a slash as seen from
// inside the target.
struct DistroCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;     // target path -> content
    std::vector<std::pair<std::string, std::string>> symlinks;  // target path -> link text
    std::string expected;
    std::vector<std::pair<std::string, LogLevel>> logged;       // lines that must appear
    std::vector<std::string> not_logged;                        // lines that must not
};

// Becomes part of the test's name, for which GoogleTest wants unique names of letters, digits and
// underscores.
std::string case_name(const ::testing::TestParamInfo<DistroCase>& info) { return info.param.name; }

class DistroDetect : public ::testing::TestWithParam<DistroCase> {};

TEST_P(DistroDetect, NamesTheTargetsDistribution) {
    const DistroCase& c = GetParam();
    TempDir root("distro");
    for (const auto& [path, content] : c.files) root.write(path.substr(1), content);
    for (const auto& [path, link] : c.symlinks) {
        // The leading slash has to go first: joining a path with an absolute one discards the left
        // side, and the link would then be made on the host itself.
        std::filesystem::path host = std::filesystem::path(root.path()) / path.substr(1);
        std::filesystem::create_directories(host.parent_path());
        // The link text is stored as given. An absolute text like /usr/lib/os-release would lead
        // to the host's file if opened plainly, so detection has to resolve it against the
        // target's root.
        std::filesystem::create_symlink(link, host);
    }
    // Started after the tree is built, so the log holds what detection wrote.
    LogCapture log;
    EXPECT_EQ(detect_distro_type(Target(root.path())), c.expected) << log.dump();
    for (const auto& [line, level] : c.logged) EXPECT_TRUE(log.contains(line, level)) << line << "\n" << log.dump();
    for (const auto& line : c.not_logged) EXPECT_FALSE(log.contains(line)) << line << "\n" << log.dump();
}

// Detection goes from os-release to /etc/issue to marker files, and a later source counts only
// when the earlier ones gave nothing to go on. A missing os-release, or a dangling link, moves on
// to /etc/issue. One that exists but is unreadable, not UTF-8 or without a known ID ends in
// "unknown", even if a marker file would name the system. ID_LIKE is searched by a fixed order of
// names and not by the order in the text: "fedora rhel" gives centos, since rhel is tried before
// fedora. It matches parts of words, so archlinux gives arch.
INSTANTIATE_TEST_SUITE_P(
    Cases, DistroDetect,
    ::testing::Values(
        DistroCase{"QuotedIdFoldsIntoCentos",
                   {{"/etc/os-release", "NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n"}},
                   {},
                   "centos",
                   {{"ID=rocky, ID_LIKE=rhel centos fedora", LogLevel::INFO},
                    {"检测到发行版: centos (ID=rocky)", LogLevel::INFO}},
                   {}},
        DistroCase{"SingleQuotesStripped",
                   {{"/etc/os-release", "ID='debian'\n"}},
                   {},
                   "debian",
                   {{"ID=debian, ID_LIKE=", LogLevel::INFO}},
                   {}},
        DistroCase{"DerivativeMapsToArch",
                   {{"/etc/os-release", "ID=endeavouros\nID_LIKE=arch\n"}},
                   {},
                   "arch",
                   {{"检测到发行版: arch (ID=endeavouros)", LogLevel::INFO}},
                   {}},
        DistroCase{"IdLikeTriesRhelBeforeFedora",
                   {{"/etc/os-release", "ID=examplelinux\nID_LIKE=\"fedora rhel\"\n"}},
                   {},
                   "centos",
                   {{"通过 ID_LIKE 推断: centos", LogLevel::INFO}},
                   {}},
        DistroCase{"IdLikeUbuntuBeforeDebian",
                   {{"/etc/os-release", "ID=pop\nID_LIKE=\"debian ubuntu\"\n"}},
                   {},
                   "ubuntu",
                   {{"通过 ID_LIKE 推断: ubuntu", LogLevel::INFO}},
                   {}},
        DistroCase{"IdLikeSuseSubstring",
                   {{"/etc/os-release", "ID=sles-sap\nID_LIKE=\"suse opensuse\"\n"}},
                   {},
                   "opensuse",
                   {},
                   {}},
        DistroCase{"IdLikeArchSubstring",
                   {{"/etc/os-release", "ID=someos\nID_LIKE=archlinux\n"}},
                   {},
                   "arch",
                   {},
                   {}},
        DistroCase{"CaseSensitiveIdIsUnknown",
                   {{"/etc/os-release", "NAME=Ubuntu\nID=Ubuntu\n"}},
                   {},
                   "unknown",
                   {{"无法识别的发行版，ID=Ubuntu, ID_LIKE=", LogLevel::WARNING}},
                   {}},
        DistroCase{"FirstNonEmptyIdLineCounts",
                   {{"/etc/os-release", "ID=\nID=fedora\nID=debian\n"}},
                   {},
                   "fedora",
                   {},
                   {}},
        DistroCase{"BlanksAreNotTrimmed",
                   {{"/etc/os-release", "ID= debian\n"}},
                   {},
                   "unknown",
                   {{"无法识别的发行版，ID= debian, ID_LIKE=", LogLevel::WARNING}},
                   {}},
        DistroCase{"IdLikeLineIsNotAnIdLine",
                   {{"/etc/os-release", "ID_LIKE=debian\nVERSION_ID=12\n"}},
                   {},
                   "debian",
                   {{"ID=, ID_LIKE=debian", LogLevel::INFO}},
                   {}},
        DistroCase{"OsReleaseWinsOverMarkerFile",
                   {{"/etc/os-release", "NAME=Something\n"}, {"/etc/arch-release", ""}},
                   {},
                   "unknown",
                   {},
                   {"通过 arch-release 检测到: arch"}},
        DistroCase{"AbsoluteLinkResolvesInsideTarget",
                   {{"/usr/lib/os-release", "ID=gentoo\n"}},
                   {{"/etc/os-release", "/usr/lib/os-release"}},
                   "gentoo",
                   {{"检测到发行版: gentoo (ID=gentoo)", LogLevel::INFO}},
                   {}},
        DistroCase{"RelativeLinkClimbingOutStaysInside",
                   {{"/usr/lib/os-release", "ID=nixos\n"}},
                   {{"/etc/os-release", "../../../../../../../../usr/lib/os-release"}},
                   "nixos",
                   {},
                   {}},
        DistroCase{"DanglingLinkCountsAsMissing",
                   {{"/etc/issue", "Void Linux \\r (\\l)\n"}},
                   {{"/etc/os-release", "/usr/lib/os-release"}},
                   "void",
                   {{"通过 /etc/issue 检测到: void", LogLevel::INFO}},
                   {}},
        DistroCase{"OsReleaseDirectoryIsAReadFailure",
                   {{"/etc/os-release/x", ""}, {"/etc/issue", "Ubuntu 22.04\n"}},
                   {},
                   "unknown",
                   {{"读取 os-release 文件失败: Is a directory", LogLevel::ERROR}},
                   {"通过 /etc/issue 检测到: ubuntu"}},
        DistroCase{"OsReleaseNotUtf8IsAReadFailure",
                   {{"/etc/os-release", "ID=debian\nNAME=\xff\xfe\n"}},
                   {},
                   "unknown",
                   {{"读取 os-release 文件失败: 文件不是有效的 UTF-8 文本", LogLevel::ERROR}},
                   {}},
        DistroCase{"IssueUbuntuTestedBeforeDebian",
                   {{"/etc/issue", "Debian-based UBUNTU 24.04 LTS \\n \\l\n"}},
                   {},
                   "ubuntu",
                   {{"通过 /etc/issue 检测到: ubuntu", LogLevel::INFO},
                    {"/etc/issue 内容: debian-based ubuntu 24.04 lts \\n \\l\n", LogLevel::DEBUG}},
                   {}},
        DistroCase{"IssueRhelIsCentos",
                   {{"/etc/issue", "Red Hat Enterprise Linux (RHEL) 9\n"}},
                   {},
                   "centos",
                   {},
                   {}},
        DistroCase{"IssueWithoutNameFallsToMarker",
                   {{"/etc/issue", "Welcome\n"}, {"/etc/gentoo-release", "Gentoo Base System\n"}},
                   {},
                   "gentoo",
                   {{"通过 gentoo-release 检测到: gentoo", LogLevel::INFO}},
                   {}},
        DistroCase{"UnreadableIssueSkipsToMarker",
                   {{"/etc/issue/x", ""}, {"/etc/nixos/configuration.nix", "{ }\n"}},
                   {},
                   "nixos",
                   {{"读取 /etc/issue 失败: Is a directory", LogLevel::WARNING},
                    {"通过 configuration.nix 检测到: nixos", LogLevel::INFO}},
                   {}},
        DistroCase{"MarkerOrderArchFirst",
                   {{"/etc/arch-release", ""}, {"/etc/gentoo-release", ""}},
                   {},
                   "arch",
                   {{"通过 arch-release 检测到: arch", LogLevel::INFO}},
                   {}},
        DistroCase{"NothingAtAll", {}, {}, "unknown", {}, {}}),
    case_name);

// Runs on an empty tree, so each source is missing. The messages name the full path on the host,
// below the temporary root, and not the target's own /etc/os-release.
TEST(DistroDetectLog, MissingOsReleaseNamesTheHostPath) {
    TempDir root("distro");
    LogCapture log;
    EXPECT_EQ(detect_distro_type(Target(root.path())), "unknown");
    const std::string path = root.path() + "/etc/os-release";
    EXPECT_TRUE(log.contains("检查文件: " + path, LogLevel::INFO)) << log.dump();
    EXPECT_TRUE(log.contains("未找到 " + path + "，尝试 /etc/issue", LogLevel::WARNING)) << log.dump();
    // The banner, the two lines above, and nothing after the last fall-back.
    EXPECT_EQ(log.lines().back().message, "未找到 " + path + "，尝试 /etc/issue");
}

// The cut applies to the log and not to the search. The text has one Chinese character, 250 x and
// a blank before "fedora", which thus starts at character 253, beyond the logged part, and is
// still found.
TEST(DistroDetectLog, IssueLogShowsOnlyTheFirst200Characters) {
    TempDir root("distro");
    std::string issue = "中" + std::string(250, 'x') + " fedora";
    root.write("etc/issue", issue);
    LogCapture log;
    EXPECT_EQ(detect_distro_type(Target(root.path())), "fedora");
    // The limit counts characters and not bytes: 1 Chinese character and 199 x make 200
    // characters, but 202 bytes in UTF-8. A cut at 200 bytes would leave only 197 x.
    EXPECT_TRUE(log.contains("/etc/issue 内容: 中" + std::string(199, 'x'), LogLevel::DEBUG)) << log.dump();
}

// The whole content is one message, its line breaks and quotes included, unlike the shortened
// /etc/issue text.
TEST(DistroDetectLog, OsReleaseContentIsLoggedWhole) {
    TempDir root("distro");
    root.write("etc/os-release", "ID=void\nNAME=\"Void\"\n");
    LogCapture log;
    EXPECT_EQ(detect_distro_type(Target(root.path())), "void");
    EXPECT_TRUE(log.contains("/etc/os-release 内容:\nID=void\nNAME=\"Void\"\n", LogLevel::DEBUG)) << log.dump();
}

// Expected answers of the three family questions for one type; a row with three times false
// belongs to none of them.
struct FamilyCase {
    const char* type;
    bool redhat, debian, arch;
};

// The families do not overlap: no row has more than one true. Types such as opensuse or void are
// known to detection but have no family, so callers cannot treat the three as covering everything.
// The comparison is exact, so "Fedora" with a capital is in none, and neither is the empty type.
// The Red Hat question accepts rocky and rhel too, although detection turns an ID of rocky into
// centos.
TEST(DistroFamilies, MembershipOfEveryKnownType) {
    const FamilyCase cases[] = {
        {"centos", true, false, false},  {"rhel", true, false, false},     {"fedora", true, false, false},
        {"rocky", true, false, false},   {"almalinux", true, false, false}, {"debian", false, true, false},
        {"ubuntu", false, true, false},  {"arch", false, false, true},     {"manjaro", false, false, true},
        {"opensuse", false, false, false}, {"void", false, false, false},  {"gentoo", false, false, false},
        {"nixos", false, false, false},  {"unknown", false, false, false}, {"Fedora", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_redhat_family(c.type), c.redhat) << c.type;
        EXPECT_EQ(is_debian_family(c.type), c.debian) << c.type;
        EXPECT_EQ(is_arch_family(c.type), c.arch) << c.type;
    }
}

}  // namespace
}  // namespace grub_repair
