// Commands inside the target, run for real through sudo and chroot in the
// small fixture tree; also checks that the fixture's stand-ins tell the
// truth, since every later stage's tests rely on them.
#include "installed_system/chroot_command.h"
#include "installed_system/target.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chroot_fixture.h"
#include "core/command_runner.h"
#include "log_capture.h"
#include "temp_dir.h"

using grub_repair::chroot_cmd_prefix;
using grub_repair::Target;
using grub_repair::run_command;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;
using Words = std::vector<std::string>;

// The command is a list of words, never one shell string, so the blank in "/mnt x" needs no
// quoting. An empty command yields the bare prefix.
TEST(ChrootCommand, PrefixIsSudoChrootMountPoint) {
    EXPECT_EQ(chroot_cmd_prefix("/mnt_grub_repair_1700000000"),
              (Words{"sudo", "chroot", "/mnt_grub_repair_1700000000"}));
    EXPECT_EQ(Target("/mnt x").command({"which", "grub-install"}),
              (Words{"sudo", "chroot", "/mnt x", "which", "grub-install"}));
    EXPECT_EQ(Target("/m").command({}), (Words{"sudo", "chroot", "/m"}));
}

TEST(ChrootCommand, ArgumentWordsReachTheToolUnchanged) {
    ChrootFixture target;
    target.add_stand_in("grub-install");
    // Words a shell would split, expand or glob must arrive as they are.
    Words args = {"--bootloader-id=My Linux", "$(touch /pwned)", "*", "", "a\nb", "'q\"", "--target=x86_64-efi"};
    Words words{"/usr/sbin/grub-install"};
    words.insert(words.end(), args.begin(), args.end());
    LogCapture log;
    auto result = run_command(target.mounted().command(words), "test");
    ASSERT_TRUE(result.success) << result.stderr_text << log.dump();
    auto calls = target.calls();
    // One record, although an argument contains a line break and another is empty: neither may
    // split a call in two or vanish from it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/usr/sbin/grub-install");
    EXPECT_EQ(calls[0].tool, "grub-install");
    EXPECT_EQ(calls[0].args, args);
    // If a shell had expanded the $(touch /pwned) word inside the target, this file would exist in
    // the tree.
    EXPECT_FALSE(target.exists("/pwned"));
}

// A package that asks a question through debconf would wait for an answer
// no one gives until the command's time-out kills it half-configured.
TEST(ChrootCommand, DebianPackageToolsRunWithoutQuestions) {
    // The variable is set through env inside the chroot, because it has to reach the package tool
    // past sudo. Only apt-get and dpkg get it here: dnf stays as it is, and
    // /usr/bin/apt-get-wrapper shows that a name merely containing apt-get does not match.
    const struct {
        Words words;
        Words expected;
    } cases[] = {
        {{"apt-get", "install", "-y", "grub-pc"},
         {"sudo", "chroot", "/m", "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "grub-pc"}},
        {{"dpkg", "--configure", "-a"}, {"sudo", "chroot", "/m", "env", "DEBIAN_FRONTEND=noninteractive", "dpkg",
                                         "--configure", "-a"}},
        {{"dnf", "install", "-y", "grub2-efi-x64"}, {"sudo", "chroot", "/m", "dnf", "install", "-y", "grub2-efi-x64"}},
        {{"/usr/bin/apt-get-wrapper"}, {"sudo", "chroot", "/m", "/usr/bin/apt-get-wrapper"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Target("/m").command(c.words), c.expected);

    ChrootFixture target;
    // The script writes the variable it received to /frontend in the target, which proves that the
    // setting arrives and not merely that it stands in the command line.
    target.add_stand_in("apt-get", 0, "", "", "echo \"frontend=$DEBIAN_FRONTEND\" > /frontend");
    LogCapture log;
    auto result = target.mounted().run({"apt-get", "install", "-y", "grub-pc"}, "test");
    ASSERT_TRUE(result.success) << result.stderr_text << log.dump();
    EXPECT_EQ(target.read_file("/frontend"), "frontend=noninteractive\n");
    ASSERT_EQ(target.calls().size(), 1u);
    // The record starts at apt-get: env runs the tool and adds nothing to its arguments.
    EXPECT_EQ(target.calls()[0].words(), (Words{"apt-get", "install", "-y", "grub-pc"}));
}

struct ExitCase {
    int status;
    const char* out;
    const char* err;
    bool success;
};

class ChrootExit : public ::testing::TestWithParam<ExitCase> {};

// Status and both output streams must pass through chroot and sudo separately and unaltered.
// Success depends on the status alone, as the last case shows: it writes to standard error and
// exits with 0.
TEST_P(ChrootExit, ExitStatusAndOutputsComeBack) {
    const auto& c = GetParam();
    ChrootFixture target;
    target.add_stand_in("dracut", c.status, c.out, c.err);
    LogCapture log;
    auto result = run_command(target.mounted().command({"dracut", "--force"}), "test");
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.stdout_text, c.out);
    EXPECT_EQ(result.stderr_text, c.err);
    ASSERT_EQ(target.calls().size(), 1u);
    EXPECT_EQ(target.calls()[0].words(), (Words{"dracut", "--force"}));
}

// Status 127 is also what chroot gives for a command it cannot find; here the tool itself returns
// it, so the call is still recorded. The last case checks that multi-byte text and several lines
// survive the pipes.
INSTANTIATE_TEST_SUITE_P(Statuses, ChrootExit,
                         ::testing::Values(ExitCase{0, "done\n", "", true}, ExitCase{1, "", "failed here\n", false},
                                           ExitCase{127, "", "", false}, ExitCase{0, "多行\n输出\n", "警告\n", true}));

// Nothing named zypper was added, so chroot itself fails. Callers see the same failed result as
// from a tool that ran and failed; only the empty call list tells them apart.
TEST(ChrootCommand, MissingToolFailsLikeAFailingTool) {
    ChrootFixture target;
    LogCapture log;
    auto result = run_command(target.mounted().command({"zypper", "refresh"}), "test");
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(target.calls().empty());
}

TEST(ChrootCommand, ToolSeesTheTargetAsItsRoot) {
    ChrootFixture target;
    target.write_file("/etc/marker", "inside\n");
    // The script uses absolute paths for both reading and writing. Inside the chroot they must
    // lead to the fixture's files, so the marker comes back as output and the touched file appears
    // in the tree.
    target.add_tool("/usr/bin/probe", 0, "", "", "cat /etc/marker; touch /boot/made-by-tool");
    LogCapture log;
    auto result = run_command(target.mounted().command({"probe"}), "test");
    ASSERT_TRUE(result.success) << log.dump();
    EXPECT_EQ(result.stdout_text, "inside\n");
    EXPECT_TRUE(target.exists("/boot/made-by-tool"));
}

// The answer includes the line break that which prints, and is empty when nothing is found.
struct WhichCase {
    const char* placed_at;  // where the tool lies, or "" for nowhere
    const char* asked;
    bool found;
    const char* answer;
};

class ChrootWhich : public ::testing::TestWithParam<WhichCase> {};

// Tests the fixture's which, on whose answers code that searches for tools depends. Two decoys are
// planted in every case, and the cases that ask for not-exec and grub-mkconfig must not find them.
TEST_P(ChrootWhich, AnswersFromTheTargetsSearchPath) {
    const auto& c = GetParam();
    ChrootFixture target;
    // An empty string means that no tool is placed, so only the decoys are there.
    if (*c.placed_at) target.add_tool(c.placed_at);
    // Present but not executable: never counts.
    target.write_file("/usr/bin/not-exec", "data", 0644);
    // Outside every search path directory: never counts.
    target.add_tool("/opt/hidden/grub-mkconfig");
    LogCapture log;
    auto result = run_command(target.mounted().command({"which", c.asked}), "test");
    EXPECT_EQ(result.success, c.found) << log.dump();
    EXPECT_EQ(result.stdout_text, c.answer);
    ASSERT_FALSE(target.calls_of("which").empty());
    EXPECT_EQ(target.calls_of("which")[0].args, (Words{c.asked}));
}

INSTANTIATE_TEST_SUITE_P(
    Places, ChrootWhich,
    ::testing::Values(WhichCase{"/usr/sbin/grub-install", "grub-install", true, "/usr/sbin/grub-install\n"},
                      WhichCase{"/bin/dracut", "dracut", true, "/bin/dracut\n"},
                      WhichCase{"", "grub-install", false, ""},
                      WhichCase{"", "not-exec", false, ""},
                      WhichCase{"", "grub-mkconfig", false, ""}));

TEST(ChrootFixtureTree, PingIsOnlyEverTheStandIn) {
    ChrootFixture target;
    // Nothing in the bare tree answers to ping: busybox's applet is never linked.
    LogCapture log;
    EXPECT_FALSE(run_command(target.mounted().command({"ping", "-c", "1", "127.0.0.1"}), "test").success);
    target.add_stand_in("ping", 0, "1 packets received\n");
    auto result = run_command(target.mounted().command({"ping", "-c", "1", "223.5.5.5"}), "test");
    EXPECT_TRUE(result.success);
    ASSERT_EQ(target.calls_of("ping").size(), 1u);
    EXPECT_EQ(target.calls_of("ping")[0].args, (Words{"-c", "1", "223.5.5.5"}));
}

TEST(ChrootFixtureTree, EveryKnownStandInRecordsInOrder) {
    ChrootFixture target;
    target.add_all_stand_ins();
    LogCapture log;
    for (const auto& name : ChrootFixture::known_tools()) {
        // Skipped because which does real lookups: asked for "arg of which" it would find nothing
        // and report failure.
        if (name == "which") continue;
        ASSERT_TRUE(run_command(target.mounted().command({name, "arg of " + name}), "test").success) << name;
    }
    Words seen;
    for (const auto& call : target.calls()) {
        // Each tool was given an argument built from its own name, so a record that mixed up two
        // calls would show here.
        EXPECT_EQ(call.args, (Words{"arg of " + call.tool}));
        seen.push_back(call.tool);
    }
    Words expected;
    for (const auto& name : ChrootFixture::known_tools())
        if (name != "which") expected.push_back(name);
    // Compares whole lists, so a lost, doubled or reordered record fails. Tests that expect a
    // sequence of commands rely on this order.
    EXPECT_EQ(seen, expected);
    target.clear_calls();
    EXPECT_TRUE(target.calls().empty());
}

TEST(ChrootFixtureTree, TreeIsRemovedAtScopeEnd) {
    std::string root;
    {
        ChrootFixture target;
        // Copied out because the fixture is gone when the path is checked after the inner scope.
        root = target.root();
        // With position 0, rfind only tests the beginning: the tree, which is deleted at the end,
        // must lie below /tmp.
        EXPECT_EQ(root.rfind("/tmp/", 0), 0u);
        EXPECT_NE(target.read_file("/etc/os-release").find("ID="), std::string::npos);
        target.set_os_release("ID=fedora\n");
        EXPECT_EQ(target.read_file("/etc/os-release"), "ID=fedora\n");
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

// Replaces /boot by a link to a directory outside the tree. Writing, removing or adding a tool
// through that link would act on the host's own files, so each helper must throw instead.
TEST(ChrootFixtureTree, HelpersRefuseLinksLeadingOutOfTheTree) {
    ChrootFixture target;
    grub_repair::testing::TempDir outside("grub-repair-outside");
    outside.write("keep", "x");
    target.remove("/boot");
    std::filesystem::create_symlink(outside.path(), target.host("/boot"));
    EXPECT_THROW(target.write_file("/boot/vmlinuz-6.1", "kernel"), std::runtime_error);
    EXPECT_THROW(target.remove("/boot/keep"), std::runtime_error);
    EXPECT_THROW(target.add_tool("/boot/tool"), std::runtime_error);
    // The link itself is the tree's own entry and may go.
    target.remove("/boot");
    EXPECT_FALSE(target.exists("/boot"));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(outside.path())) left.push_back(e.path().filename());
    // The outside directory still holds just its one file: nothing was written or deleted through
    // the link, and removing the link did not follow it.
    EXPECT_EQ(left, (Words{"keep"}));
}
