// The subvolume-list line rule and the blkid/btrfs probes, with fake tools.
// The same probes on real file systems are exercised in partition_scan_test.
#include "storage/filesystem_probes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "fake_tools.h"
#include "log_capture.h"

using namespace grub_repair;
using grub_repair::testing::FakeTools;
using grub_repair::testing::FAKE_MOUNTED_DEVICE;
using grub_repair::testing::LogCapture;
using grub_repair::testing::sh_single_quote;

namespace {

using Names = std::vector<std::string>;

// Feeds fixed listings to the btrfs parser, checks names against the rule for mount options, and
// runs the blkid and btrfs probes against shell scripts that take the tools' places. A probe test
// sets up FakeTools and its scripts first, then a LogCapture, and only then calls the probe;
// afterwards it compares the arguments the scripts recorded and the captured log. The mount tests
// learn the temporary directory from the recorded mount call, because its name is not known
// beforehand, and check the later calls and the disk against it.
struct ListCase {
    std::string name;
    std::string output;
    // In the order of the lines, duplicates included; empty when no line yields a name.
    Names expected;
};

class SubvolumeListRule : public ::testing::TestWithParam<ListCase> {};

TEST_P(SubvolumeListRule, TakesTheWordAfterPath) {
    EXPECT_EQ(parse_subvolume_list(GetParam().output), GetParam().expected);
}

// The match is the first "path" with a blank after it, wherever it stands. In "ID 1 pathx y path
// z" the first "path" is followed by x, so the second one counts and gives "z"; in "ID 1 path path
// foo" the first one counts and the other belongs to the name. Blanks between "path" and the name
// are dropped, so "ID 1 path   " leaves no name and the line is skipped.
INSTANTIATE_TEST_SUITE_P(
    Listings, SubvolumeListRule,
    ::testing::Values(
        ListCase{"BtrfsListing",
                 "ID 256 gen 9 top level 5 path @\nID 257 gen 10 top level 5 path @home\n", {"@", "@home"}},
        ListCase{"NestedPathsKeepTheirSlashes", "ID 258 gen 3 top level 256 path @/var/lib/portables\n",
                 {"@/var/lib/portables"}},
        // The name is the rest of the line: btrfs prints it last, unquoted.
        ListCase{"BlanksInsideANameAreKept", "ID 259 gen 3 top level 5 path my volume\n", {"my volume"}},
        ListCase{"BlanksInsideANestedNameAreKept", "ID 259 gen 3 top level 5 path @/Old Snapshots/1 a\n",
                 {"@/Old Snapshots/1 a"}},
        ListCase{"TrailingBlanksBelongToTheName", "ID 1 path a \nID 2 path b\n", {"a ", "b"}},
        ListCase{"ACommaIsPartOfTheName", "ID 1 path a,dev=/dev/sdz\n", {"a,dev=/dev/sdz"}},
        ListCase{"TabCountsAsBlank", "ID 260 gen 3 top level 5 path\t@snap\n", {"@snap"}},
        ListCase{"NoWordBoundaryNeeded", "ID 1 subpath  data\n", {"data"}},
        ListCase{"FirstPlaceThatMatchesWins", "ID 1 pathx y path z\n", {"z"}},
        ListCase{"PathStartsTheName", "ID 1 path path foo\n", {"path foo"}},
        ListCase{"LinesWithoutANameAreSkipped", "path\nID 1 path   \nno match here\nID 2 path ok\n", {"ok"}},
        ListCase{"EmptyLinesAndLeadingBlanksIgnored", "\n\n  ID 1 path a\n \n\nID 2 path b\n\n", {"a", "b"}},
        ListCase{"DuplicatesStayInOrder", "ID 3 path b\nID 1 path a\nID 2 path b\n", {"b", "a", "b"}},
        ListCase{"UpperCasePathDoesNotCount", "ID 1 PATH a\n", {}},
        ListCase{"EmptyOutput", "", {}}),
    [](const auto& info) { return info.param.name; });

// A subvolume name goes into the mount option "subvol={name}": a comma
// would start further options (subvol=a,dev=...), and control characters
// have no place in a name the user picks from a list.
TEST(SubvolumeName, CommasAndControlCharactersAreRefused) {
    // "@\xc2\x9b" is the UTF-8 form of the control character U+009B. Both its bytes lie above
    // 0x7f, so a test for single bytes below 0x20 or equal to 0x7f would let it through, while
    // refusing all high bytes would lose the Chinese name.
    const struct {
        std::string name;
        bool usable;
    } cases[] = {
        {"@", true},
        {"@home", true},
        {"@/var/lib/portables", true},
        {"my volume", true},
        {"快照 1", true},
        {"a=b", true},
        {"", false},
        {"a,dev=/dev/sdz", false},
        {",", false},
        {"@,", false},
        {"a\nb", false},
        {"a\tb", false},
        {"\x1b[31m@", false},
        {"@\x7f", false},
        {"@\xc2\x9b", false},
        {"@\r", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_usable_subvolume_name(c.name), c.usable) << '"' << c.name << '"';
    }
    EXPECT_EQ(unusable_subvolume_name_text("a,dev=/dev/sdz"),
              "无效的 Btrfs 子卷名称: a,dev=/dev/sdz（不能含逗号或控制字符）");
}

// --- blkid ---------------------------------------------------------------

struct BlkidCase {
    std::string name;
    std::optional<std::string> output;  // no value: blkid is not installed
    // Exit status of the fake blkid; without effect when output has no value.
    int status;
    std::string expected;
};

class DetectFilesystemType : public ::testing::TestWithParam<BlkidCase> {};

TEST_P(DetectFilesystemType, TrimsBlkidOrSaysUnknown) {
    const BlkidCase& c = GetParam();
    // The missing case depends on this mode: with no script added, a blkid installed on the test
    // machine must not answer instead.
    FakeTools tools(FakeTools::PathMode::ONLY);
    if (c.output) tools.add_printing("blkid", *c.output, c.status);
    LogCapture capture;
    EXPECT_EQ(detect_filesystem_type("/dev/sdz2"), c.expected);
    EXPECT_TRUE(capture.contains("执行命令: blkid -s TYPE -o value /dev/sdz2", LogLevel::INFO)) << capture.dump();
    // Empty output with status 0 is still a success: the type is then "" and not "unknown", which
    // is kept for a failed or missing blkid.
    bool succeeded = c.output && c.status == 0;
    // Compared in both directions, so a failed probe that logs a detected type fails the test too.
    EXPECT_EQ(capture.contains("/dev/sdz2 的文件系统类型: " + c.expected, LogLevel::DEBUG), succeeded)
        << capture.dump();
    if (c.output) {
        EXPECT_EQ(tools.calls_of("blkid"), "-s TYPE -o value /dev/sdz2\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    FakeBlkid, DetectFilesystemType,
    ::testing::Values(BlkidCase{"Ext4WithLineEnd", "ext4\n", 0, "ext4"},
                      BlkidCase{"SurroundingBlanksTrimmed", "  btrfs \n\n", 0, "btrfs"},
                      BlkidCase{"NoOutputIsTheEmptyText", "", 0, ""},
                      BlkidCase{"FailureIsUnknown", "", 2, "unknown"},
                      BlkidCase{"FailureWithOutputIsUnknown", "ext4\n", 1, "unknown"},
                      BlkidCase{"MissingBlkidIsUnknown", std::nullopt, 0, "unknown"}),
    [](const auto& info) { return info.param.name; });

// --- btrfs ---------------------------------------------------------------

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Builds a listing with ids counting up from 256: {"home", "@"} gives "ID 256 gen 7 top level 5
// path home" and then the same with 257 and "@".
std::string listing(const Names& names) {
    std::string out;
    int id = 256;
    for (const auto& n : names) out += "ID " + std::to_string(id++) + " gen 7 top level 5 path " + n + "\n";
    return out;
}

// A device that is not mounted is listed on a temporary read-only mount,
// taken down again whatever the listing gives.
TEST(BtrfsTemporaryMount, ListsOnAReadOnlyMountTakenDownAfterwards) {
    // Status 1 still prints the whole listing, so success has to follow the exit status and not
    // the output, and the cleanup checks below hold for both.
    for (int status : {0, 1}) {
        FakeTools tools(FakeTools::PathMode::ONLY);
        tools.add_passthrough_sudo();
        tools.add_fake_mounts();
        std::string data = tools.write_data("listing", listing({"home", "@"}));
        // The script records its arguments, finds the device behind the directory it was given and
        // lists only for /dev/sdz3. A probe that called btrfs without mounting first, or after
        // unmounting, would get status 1 and no listing.
        tools.add("btrfs", "printf '%s\\n' \"$*\" >> " + sh_single_quote(tools.calls_file("btrfs")) + "\n" +
                               FAKE_MOUNTED_DEVICE + "\n[ \"$dev\" = /dev/sdz3 ] || exit 1\n/bin/cat " +
                               sh_single_quote(data) + "\nexit " + std::to_string(status));
        LogCapture capture;
        const CommandResult result = list_btrfs_subvolumes("/dev/sdz3", "列出 btrfs 子卷: /dev/sdz3");
        EXPECT_EQ(result.success, status == 0) << capture.dump();
        if (status == 0) EXPECT_EQ(parse_subvolume_list(result.stdout_text), (Names{"home", "@"}));

        const std::string mount_call = first_line(tools.calls_of("mount"));
        // A read-only btrfs mount may still replay its log and so write to the device;
        // rescue=nologreplay prevents that. The last three options keep device nodes, setuid bits
        // and programs on the foreign file system without effect.
        const std::string options = "-t btrfs -o ro,rescue=nologreplay,nodev,nosuid,noexec /dev/sdz3 ";
        // With start position 0, rfind can match only at the beginning, so this is a prefix test.
        // It must stop the test on failure, since substr below throws when the recorded call is
        // shorter than options.
        ASSERT_EQ(mount_call.rfind(options + "/tmp/grub_repair_look_", 0), 0u) << mount_call;
        const std::string dir = mount_call.substr(options.size());
        EXPECT_EQ(tools.calls_of("btrfs"), "subvolume list " + dir + "\n");
        // Exactly one call: a lazy retry after a successful unmount would add a second line.
        EXPECT_EQ(tools.calls_of("umount"), dir + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
        EXPECT_TRUE(capture.contains("执行命令: btrfs subvolume list " + dir, LogLevel::INFO)) << capture.dump();
    }
}

TEST(BtrfsTemporaryMount, FailedMountListsNothingAndLeavesNoDirectory) {
    FakeTools tools(FakeTools::PathMode::ONLY);
    tools.add_passthrough_sudo();
    // The loop leaves the last argument, the mount directory, in dir, and only that is recorded.
    // The recorded line is therefore the directory itself, with no options to cut off.
    tools.add("mount", "for word; do dir=$word; done\nprintf '%s\\n' \"$dir\" >> " +
                           sh_single_quote(tools.calls_file("mount")) + "\necho 'mount: wrong fs type' >&2\nexit 32");
    // This btrfs would succeed if it were called, so the failure expected below can only come from
    // the mount.
    tools.add_printing("btrfs", "ID 256 gen 7 top level 5 path @\n");
    LogCapture capture;
    EXPECT_FALSE(list_btrfs_subvolumes("/dev/sdz3", "列出 btrfs 子卷: /dev/sdz3").success);
    const std::string dir = first_line(tools.calls_of("mount"));
    ASSERT_EQ(dir.rfind("/tmp/grub_repair_look_", 0), 0u) << dir;
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(tools.calls_of("btrfs"), "") << "nothing to list without a mount";
}

// The temporary read-only mount of a scan never stays behind: an unmount
// that fails (the file system is busy) is done lazily and the directory
// removed; only an empty directory is ever removed.
TEST(BtrfsTemporaryMount, BusyUnmountIsRetriedLazilyAndTheDirectoryRemoved) {
    FakeTools tools(FakeTools::PathMode::ONLY);
    tools.add_passthrough_sudo();
    // Comes before the umount script below, which has to replace the one that belongs to the fake
    // mounts.
    tools.add_fake_mounts();
    // Busy for a plain unmount; a lazy one detaches.
    tools.add("umount", "printf '%s\\n' \"$*\" >> " + sh_single_quote(tools.calls_file("umount")) +
                            "\n[ \"$1\" = -l ] || { echo 'umount: target is busy.' >&2; exit 32; }\n"
                            "/bin/rm -f \"$2/.fake-device\"");
    tools.add_printing("btrfs", listing({"@", "@home"}));
    LogCapture capture;
    EXPECT_EQ(parse_subvolume_list(list_btrfs_subvolumes("/dev/sdz3", "列出 btrfs 子卷").stdout_text),
              (Names{"@", "@home"})) << capture.dump();
    const std::string mount_call = first_line(tools.calls_of("mount"));
    const std::string dir = mount_call.substr(mount_call.rfind(' ') + 1);
    ASSERT_EQ(dir.rfind("/tmp/grub_repair_look_", 0), 0u) << mount_call;
    // The plain unmount comes first and -l only after it has failed, both on the same directory.
    EXPECT_EQ(tools.calls_of("umount"), dir + "\n-l " + dir + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
    EXPECT_FALSE(capture.contains("临时目录未能删除: " + dir, LogLevel::WARNING)) << capture.dump();
}

// Here umount fails with and without -l, so the probe has to give up on the cleanup.
TEST(BtrfsTemporaryMount, DirectoryThatStaysMountedIsNotRemoved) {
    FakeTools tools(FakeTools::PathMode::ONLY);
    tools.add_passthrough_sudo();
    tools.add_fake_mounts();
    tools.add("umount", "printf '%s\\n' \"$*\" >> " + sh_single_quote(tools.calls_file("umount")) +
                            "\necho 'umount: target is busy.' >&2\nexit 32");
    tools.add_printing("btrfs", listing({"@"}));
    LogCapture capture;
    // A failed cleanup does not spoil the listing that was already read; it shows only as the
    // warning checked below.
    EXPECT_TRUE(list_btrfs_subvolumes("/dev/sdz3", "列出 btrfs 子卷").success);
    const std::string mount_call = first_line(tools.calls_of("mount"));
    const std::string dir = mount_call.substr(mount_call.rfind(' ') + 1);
    ASSERT_EQ(dir.rfind("/tmp/grub_repair_look_", 0), 0u) << mount_call;
    EXPECT_EQ(tools.calls_of("umount"), dir + "\n-l " + dir + "\n");
    // The fake mount's note is still inside: the directory is kept, not emptied.
    EXPECT_TRUE(std::filesystem::exists(dir + "/.fake-device"));
    EXPECT_TRUE(capture.contains("临时目录未能删除: " + dir, LogLevel::WARNING)) << capture.dump();
    // Nothing is really mounted here, so the test can delete the directory with the note inside,
    // which the probe had to leave alone.
    std::filesystem::remove_all(dir);
}

}  // namespace
