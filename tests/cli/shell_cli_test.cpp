// `grub-repair-cli shell` on a real image: the command runs inside the
// target with a clean environment, and the target is always unmounted.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "loop_image.h"
#include "mount_table.h"
#include "mount_tool_wrappers.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

namespace fs = std::filesystem;
using namespace grub_repair::testing;

// This one binary is copied into a target that has no shared libraries, so it has to be statically
// linked.
const char* const BUSYBOX = "/usr/bin/busybox";
// Applets the fixture needs; no network applet ever goes into the target.
const char* const APPLETS[] = {"sh", "cat", "env", "sleep", "echo", "pwd"};
// The complete line as env prints it. The clean-environment test compares it exactly, so the order
// of the directories counts.
const std::string TARGET_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The command line with `set_env` ("NAME=value") and `input` on its
// standard input (a pipe, closed after it); standard output (the
// command's) and standard error (the log lines) read apart.
CliOptions shell_options(const std::vector<std::string>& set_env, const std::string& input = "") {
    CliOptions options;
    options.env = set_env;
    options.input = input;
    return options;
}

std::string output(const CliProcess& cli) {
    return "standard output:\n" + cli.so_far().out + "standard error:\n" + cli.so_far().err;
}

// The mount point the run announced; empty when it made none.
std::string mount_point(const CliProcess& cli) {
    // Takes the first mount point found in the log. The tests here start one shell per process, so
    // they expect a single one.
    const auto points = announced_mount_points(cli.so_far().err);
    return points.empty() ? "" : *points.begin();
}

// The closing newline does not add an empty line: "a\nb\n" gives two entries, and no output at all
// gives none.
std::vector<std::string> out_lines(const CliProcess& cli) {
    std::vector<std::string> lines;
    std::istringstream in(cli.so_far().out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// One image is built per test suite and shared by its tests, while the mount points are remembered
// per test. The parameterized classes below derive from this one and count as suites of their own,
// so each builds its image again and finds the pointer reset.
class ShellCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returns silently when something is missing. SetUp then runs for each test and reports
        // the reason as a skip.
        if (!skip_reason().empty()) return;
        TempDir tree("shell-root");
        tree.write("etc/os-release", "NAME=\"Fixture Linux\"\nID=void\n");
        tree.mkdir("bin");
        tree.mkdir("root");
        fs::copy_file(BUSYBOX, tree.path() + "/bin/busybox");
        fs::permissions(tree.path() + "/bin/busybox", fs::perms(0755));
        // The links are relative, so they resolve both in the temporary tree and inside the
        // target. busybox picks the applet from the name it was called by.
        for (const char* applet : APPLETS) fs::create_symlink("busybox", tree.path() + "/bin/" + applet);
        image_ = new LoopImage(48, PartitionTable::gpt, {{0, GPT_LINUX}});
        image_->format_ext4(1);
        image_->fill(1, tree.path());
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds for a suite that was skipped
        // and never made an image.
        delete image_;
        image_ = nullptr;
    }
    static std::string skip_reason() {
        if (auto why = loop_images_unavailable_reason(); !why.empty()) return why;
        if (::access(BUSYBOX, X_OK) != 0) return "the target fixture needs busybox-static at /usr/bin/busybox";
        return "";
    }
    void SetUp() override {
        if (auto why = skip_reason(); !why.empty()) GTEST_SKIP() << why;
        // Stops the test before root_args() would dereference a null pointer, should the suite's
        // set-up have failed midway.
        ASSERT_NE(image_, nullptr);
    }
    // Also runs after a failed assertion, which keeps a broken test from leaving its target
    // mounted. The same path may be listed twice, as the signal tests remember it both before and
    // after the run ends.
    void TearDown() override {
        for (const auto& mp : mount_points_) take_down_mount_point(mp);
    }

    // Runs the command line to its end and remembers its mount point for the clean-up.
    int run(CliProcess& cli, int seconds = 120) {
        int code = cli.finish(std::chrono::seconds(seconds)).status;
        remember(cli);
        return code;
    }
    void remember(const CliProcess& cli) {
        if (!mount_point(cli).empty()) mount_points_.push_back(mount_point(cli));
    }
    void expect_nothing_left(const CliProcess& cli) {
        const std::string mp = mount_point(cli);
        // Without an announced mount point the checks below would have nothing to look at, so that
        // counts as a failure in itself.
        ASSERT_FALSE(mp.empty()) << output(cli);
        EXPECT_TRUE(mounts_under(mp).empty()) << mp;
        EXPECT_FALSE(fs::exists(fs::symlink_status(mp))) << mp << " was left in /";
        // Looks for the partition by device, which also catches a mount somewhere other than the
        // announced directory.
        EXPECT_FALSE(device_is_mounted(image_->partition(1)));
    }
    // Leaves out the "--", so a test can add options or a command, or run the default shell by
    // adding nothing.
    std::vector<std::string> root_args() const { return {"shell", "--root", image_->partition(1)}; }

    static LoopImage* image_;
    std::vector<std::string> mount_points_;
};

LoopImage* ShellCli::image_ = nullptr;

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ShellCli, CatPrintsTheTargetsFileAndLeavesNothingMounted) {
    CliProcess cli(plus(root_args(), {"--", "cat", "/etc/os-release"}), shell_options({}));
    EXPECT_EQ(run(cli), 0) << output(cli);
    // Exact equality also shows that the log lines stay off standard output, which belongs to the
    // command alone.
    EXPECT_EQ(out_lines(cli), (std::vector<std::string>{"NAME=\"Fixture Linux\"", "ID=void"})) << output(cli);
    EXPECT_NE(cli.so_far().err.find("[INFO] 目标系统发行版: void\n"), std::string::npos) << output(cli);
    expect_nothing_left(cli);
}

TEST_F(ShellCli, CommandSeesOnlyTheCleanEnvironment) {
    CliProcess cli(plus(root_args(), {"--", "env"}),
                   shell_options({"TERM=xterm-test", "LANG=C.UTF-8", "SECRET_TOKEN=abc", "HOME=/home/live"}));
    EXPECT_EQ(run(cli), 0) << output(cli);
    auto lines = out_lines(cli);
    // Comparing the whole set finds surplus variables as well as missing ones: SECRET_TOKEN must
    // be gone and HOME replaced by /root, while TERM and LANG keep the caller's values. A set is
    // used because env promises no order.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{TARGET_PATH, "HOME=/root", "TERM=xterm-test", "LANG=C.UTF-8"}))
        << output(cli);
    expect_nothing_left(cli);
}

struct StatusCase {
    const char* name;
    std::vector<std::string> command;  // after "--"; empty: the default shell
    std::string input;
    int exit_code;
    std::string printed;  // a line the command prints
};

class ShellCliStatus : public ShellCli, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ShellCliStatus, ExitsWithTheCommandsStatusAfterUnmounting) {
    const StatusCase& c = GetParam();
    auto args = root_args();
    // With no command the "--" is left out too, and the default shell then reads its commands from
    // `input`.
    if (!c.command.empty()) args = plus(plus(args, {"--"}), c.command);
    CliProcess cli(args, shell_options({}, c.input));
    EXPECT_EQ(run(cli), c.exit_code) << output(cli);
    // An empty `printed` means there is nothing to look for, as with the missing program.
    if (!c.printed.empty()) {
        auto lines = out_lines(cli);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.printed), lines.end()) << output(cli);
    }
    expect_nothing_left(cli);
}

// 127 is the usual shell status for a command that was not found; the other codes come from the
// commands themselves. The names become part of the test names, so gtest accepts only letters,
// digits and underscores in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellCliStatus,
    ::testing::Values(
        StatusCase{"OwnStatus", {"sh", "-c", "echo inside; exit 7"}, "", 7, "inside"},
        StatusCase{"DefaultShellReadsInput", {}, "pwd\necho from-default-shell\nexit 5\n", 5, "from-default-shell"},
        StatusCase{"RunsAtTheTargetsRoot", {"pwd"}, "", 0, "/"},
        StatusCase{"MissingProgram", {"no-such-program"}, "", 127, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellCli, MountFailureExitsWithThree) {
    CliProcess cli({"shell", "--root", "/dev/grub-repair-no-such-device", "--", "cat", "/etc/os-release"}, shell_options({}));
    EXPECT_EQ(run(cli), 3) << output(cli);
    EXPECT_NE(cli.so_far().err.find("[ERROR] 挂载失败: 挂载根分区失败: "), std::string::npos) << output(cli);
    EXPECT_TRUE(out_lines(cli).empty()) << output(cli);
    // The directory is made and announced before the root is mounted, so this failure has
    // something to clean up and its removal is checked.
    const std::string mp = mount_point(cli);
    ASSERT_FALSE(mp.empty()) << output(cli);
    EXPECT_FALSE(fs::exists(fs::symlink_status(mp))) << mp << " was left in /";
}

TEST_F(ShellCli, RefusedInputEndsBeforeAnythingIsMade) {
    // 30,005 characters, far beyond the 4,096 Linux allows for a path. It starts with /dev/, so
    // the prefix alone gives no reason to refuse it.
    const std::string long_path = "/dev/" + std::string(30000, 'a');
    // The statuses differ by kind: an invalid root path ends with 3, like a failed mount, and an
    // invalid subvolume name with 2, like a usage error.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string line;
    } cases[] = {
        {"a path that leaves /dev", {"shell", "--root", "/dev/../etc/passwd"}, 3,
         "[ERROR] 无效的根分区路径: /dev/../etc/passwd\n"},
        {"a 30,000-character root", {"shell", "--root", long_path}, 3, "[ERROR] 无效的根分区路径: " + long_path + "\n"},
        {"a subvolume that adds a mount option", {"shell", "--root", image_->partition(1), "--subvol", "@,dev=/dev/sdz"},
         2, "[ERROR] 无效的 Btrfs 子卷名称: @,dev=/dev/sdz（不能含逗号或控制字符）\n"},
    };
    for (const auto& c : cases) {
        CliProcess cli(c.args, shell_options({}));
        // The output is cut to 3,000 bytes because one case repeats its 30,000-character path in
        // the log.
        EXPECT_EQ(run(cli), c.status) << c.what << "\n" << output(cli).substr(0, 3000);
        EXPECT_NE(cli.so_far().err.find(c.line), std::string::npos) << c.what << "\n" << output(cli).substr(0, 3000);
        EXPECT_EQ(mount_point(cli), "") << c.what;
    }
}

TEST_F(ShellCli, MissingRootIsAUsageError) {
    CliProcess cli({"shell", "--", "true"}, shell_options({}));
    EXPECT_EQ(run(cli), 2) << output(cli);
    EXPECT_EQ(mount_point(cli), "") << output(cli);
}

// The command line ignores SIGPIPE; the command inside the target does
// not inherit that: `shell -- cmd | head` ends cmd as it would anywhere.
TEST_F(ShellCli, CommandStartsWithSigpipeAtItsDefault) {
    // The shell sends itself the signal. Were SIGPIPE still ignored, it would carry on and print
    // "survived".
    CliProcess cli(plus(root_args(), {"--", "sh", "-c", "kill -PIPE $$; echo survived"}), shell_options({}));
    // 128 plus the signal number is the shell convention for death by a signal; on Linux SIGPIPE
    // is 13, so this is 141.
    EXPECT_EQ(run(cli), 128 + SIGPIPE) << output(cli);
    EXPECT_EQ(cli.so_far().out, "") << output(cli);
    expect_nothing_left(cli);
}

TEST_F(ShellCli, UnmountFailureExitsWithFour) {
    MountToolWrappers tools;  // the command line inherits PATH with the stand-ins
    // The asterisk stands for the part of the directory name that is not known before the run.
    // Only the unmount of /run is made to fail.
    tools.fail_umount("/mnt_grub_repair_*/run", -1);
    // The command itself ends with 0, so the 4 checked below can only come from the unmount.
    CliProcess cli(plus(root_args(), {"--", "sh", "-c", "exit 0"}), shell_options({}));
    EXPECT_EQ(run(cli), 4) << output(cli);
    EXPECT_NE(cli.so_far().err.find("[WARN] 部分分区卸载失败\n"), std::string::npos) << output(cli);
    EXPECT_NE(cli.so_far().err.find("卸载绑定 " + mount_point(cli) + "/run 失败: "), std::string::npos) << output(cli);
    // The directory stays while /run is still bound; the clean-up takes it down.
    EXPECT_TRUE(fs::exists(mount_point(cli)));
}

struct SignalCase {
    const char* name;
    int sig;
    std::string script;
    int exit_code;
    std::string printed;  // a line the command prints after the signal; empty: none expected
};

class ShellCliSignal : public ShellCli, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ShellCliSignal, IsPassedToTheCommandAndTheTargetIsStillUnmounted) {
    const SignalCase& c = GetParam();
    CliProcess cli(plus(root_args(), {"--", "sh", "-c", c.script}), shell_options({}));
    // The scripts with a trap set it before they print "ready". Waiting for that line keeps the
    // signal from arriving while the default action still applies.
    const bool ready = cli.wait_for_output("ready\n", std::chrono::seconds(60));
    // Done before the assertion, because a failed one leaves the test at once and TearDown can
    // take down only the mount points it knows of.
    remember(cli);
    ASSERT_TRUE(ready) << output(cli);
    cli.signal(c.sig);
    EXPECT_EQ(run(cli, 60), c.exit_code) << output(cli);
    auto lines = out_lines(cli);
    // The complete output is expected. A command that ignored the signal or printed its trap's
    // line twice would not match.
    const std::vector<std::string> expected_lines =
        c.printed.empty() ? std::vector<std::string>{"ready"} : std::vector<std::string>{"ready", c.printed};
    EXPECT_EQ(lines, expected_lines) << output(cli);
    expect_nothing_left(cli);
}

// In the first case exec replaces the shell with sleep, so SIGTERM ends that process directly and
// gives 128 + 15 = 143. The others exit with their trap's own number. They sleep one second at a
// time because a shell runs a trap only once the current command has ended.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellCliSignal,
    ::testing::Values(SignalCase{"TermEndsTheCommand", SIGTERM, "echo ready; exec sleep 60", 128 + SIGTERM, ""},
                      SignalCase{"IntReachesTheCommandsTrap", SIGINT,
                                 "trap 'echo trapped; exit 9' INT; echo ready; while :; do sleep 1; done", 9,
                                 "trapped"},
                      // A dropped ssh session and Ctrl-\ (SIGQUIT) are stops like SIGTERM:
                      // passed on, and the target is unmounted before the program ends.
                      // The command's trap shows the signal reached it (the loop ends by
                      // itself should it not).
                      SignalCase{"HupReachesTheCommandsTrap", SIGHUP,
                                 "trap 'echo hup; exit 7' HUP; echo ready; i=0; "
                                 "while [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done",
                                 7, "hup"},
                      SignalCase{"QuitReachesTheCommandsTrap", SIGQUIT,
                                 "trap 'echo quit; exit 8' QUIT; echo ready; i=0; "
                                 "while [ $i -lt 60 ]; do sleep 1; i=$((i+1)); done",
                                 8, "quit"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grub_repair
