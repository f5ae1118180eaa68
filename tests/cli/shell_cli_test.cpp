// `grub-repair-cli shell` on a real image: the command runs inside the
// target with a clean environment, and the target is always unmounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "loop_image.h"
#include "mount_table.h"
#include "mount_tool_wrappers.h"
#include "temp_dir.h"

extern char** environ;

namespace grub_repair {
namespace {

namespace fs = std::filesystem;
using namespace grub_repair::testing;
using Clock = std::chrono::steady_clock;

const char* const BUSYBOX = "/usr/bin/busybox";
// Applets the fixture needs; no network applet ever goes into the target.
const char* const APPLETS[] = {"sh", "cat", "env", "sleep", "echo", "pwd"};
const std::string TARGET_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The command line as a child process, its standard output (the command's)
// and standard error (the log lines) read apart.
class CliRun {
public:
    CliRun(const std::vector<std::string>& args, const std::vector<std::string>& set_env,
           const std::string& input = "") {
        int out[2], err[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> env_words;
        for (char** e = environ; *e; ++e) {
            std::string word = *e;
            bool replaced = false;
            for (const auto& s : set_env) replaced |= word.substr(0, word.find('=') + 1) == s.substr(0, s.find('=') + 1);
            if (!replaced) env_words.push_back(word);
        }
        env_words.insert(env_words.end(), set_env.begin(), set_env.end());
        std::vector<std::string> words{CLI_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> argv, envp;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            for (auto& e : env_words) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(CLI_BINARY, argv.data(), envp.data());
            ::_exit(126);
        }
        ::close(out[1]);
        ::close(err[1]);
        ::close(in[0]);
        fds_[0] = out[0];
        fds_[1] = err[0];
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
    }
    ~CliRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    // Reads until `text` has appeared on standard output; false when the
    // time ran out or the output ended first.
    bool wait_for_output(const std::string& text, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (texts_[0].find(text) == std::string::npos) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }

    // The exit status once the program has ended; -1 after a time-out.
    int finish(int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (read_some(deadline)) {
        }
        int status = 0;
        while (Clock::now() < deadline) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::usleep(20000);
        }
        return -1;
    }

    void send(int sig) { ::kill(pid_, sig); }
    const std::string& out() const { return texts_[0]; }
    const std::string& log() const { return texts_[1]; }
    std::string output() const { return "standard output:\n" + texts_[0] + "standard error:\n" + texts_[1]; }

    // The mount point the run announced; empty when it made none.
    std::string mount_point() const {
        const std::string prefix = "创建临时挂载点: ";
        size_t at = texts_[1].find(prefix);
        if (at == std::string::npos) return "";
        at += prefix.size();
        return texts_[1].substr(at, texts_[1].find('\n', at) - at);
    }

    std::vector<std::string> out_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(texts_[0]);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }

private:
    // Reads what is there on either pipe; false once both have ended or the time is up.
    bool read_some(Clock::time_point deadline) {
        if (fds_[0] < 0 && fds_[1] < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left)) <= 0) return false;
        for (int i = 0; i < 2; ++i) {
            if (fds_[i] < 0 || !p[i].revents) continue;
            char buf[4096];
            ssize_t n = ::read(fds_[i], buf, sizeof buf);
            if (n <= 0) {
                ::close(fds_[i]);
                fds_[i] = -1;
            } else {
                texts_[i].append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int fds_[2] = {-1, -1};
    std::string texts_[2];
};

class ShellCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!skip_reason().empty()) return;
        TempDir tree("shell-root");
        tree.write("etc/os-release", "NAME=\"Fixture Linux\"\nID=void\n");
        tree.mkdir("bin");
        tree.mkdir("root");
        fs::copy_file(BUSYBOX, tree.path() + "/bin/busybox");
        fs::permissions(tree.path() + "/bin/busybox", fs::perms(0755));
        for (const char* applet : APPLETS) fs::create_symlink("busybox", tree.path() + "/bin/" + applet);
        image_ = new LoopImage(48, PartitionTable::gpt, {{0, GPT_LINUX}});
        image_->format_ext4(1);
        image_->fill(1, tree.path());
    }
    static void TearDownTestSuite() {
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
        ASSERT_NE(image_, nullptr);
    }
    void TearDown() override {
        for (const auto& mp : mount_points_) take_down_mount_point(mp);
    }

    // Runs the command line to its end and remembers its mount point for the clean-up.
    int run(CliRun& cli, int seconds = 120) {
        int code = cli.finish(seconds);
        remember(cli);
        return code;
    }
    void remember(const CliRun& cli) {
        if (!cli.mount_point().empty()) mount_points_.push_back(cli.mount_point());
    }
    void expect_nothing_left(const CliRun& cli) {
        const std::string mp = cli.mount_point();
        ASSERT_FALSE(mp.empty()) << cli.output();
        EXPECT_TRUE(mounts_under(mp).empty()) << mp;
        EXPECT_FALSE(fs::exists(fs::symlink_status(mp))) << mp << " was left in /";
        EXPECT_FALSE(device_is_mounted(image_->partition(1)));
    }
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
    CliRun cli(plus(root_args(), {"--", "cat", "/etc/os-release"}), {});
    EXPECT_EQ(run(cli), 0) << cli.output();
    EXPECT_EQ(cli.out_lines(), (std::vector<std::string>{"NAME=\"Fixture Linux\"", "ID=void"})) << cli.output();
    EXPECT_NE(cli.log().find("[INFO] 目标系统发行版: void\n"), std::string::npos) << cli.output();
    expect_nothing_left(cli);
}

TEST_F(ShellCli, CommandSeesOnlyTheCleanEnvironment) {
    CliRun cli(plus(root_args(), {"--", "env"}), {"TERM=xterm-test", "LANG=C.UTF-8", "SECRET_TOKEN=abc", "HOME=/home/live"});
    EXPECT_EQ(run(cli), 0) << cli.output();
    auto lines = cli.out_lines();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{TARGET_PATH, "HOME=/root", "TERM=xterm-test", "LANG=C.UTF-8"}))
        << cli.output();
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
    if (!c.command.empty()) args = plus(plus(args, {"--"}), c.command);
    CliRun cli(args, {}, c.input);
    EXPECT_EQ(run(cli), c.exit_code) << cli.output();
    if (!c.printed.empty()) {
        auto lines = cli.out_lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.printed), lines.end()) << cli.output();
    }
    expect_nothing_left(cli);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellCliStatus,
    ::testing::Values(
        StatusCase{"OwnStatus", {"sh", "-c", "echo inside; exit 7"}, "", 7, "inside"},
        StatusCase{"DefaultShellReadsInput", {}, "pwd\necho from-default-shell\nexit 5\n", 5, "from-default-shell"},
        StatusCase{"RunsAtTheTargetsRoot", {"pwd"}, "", 0, "/"},
        StatusCase{"MissingProgram", {"no-such-program"}, "", 127, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellCli, MountFailureExitsWithThree) {
    CliRun cli({"shell", "--root", "/dev/grub-repair-no-such-device", "--", "cat", "/etc/os-release"}, {});
    EXPECT_EQ(run(cli), 3) << cli.output();
    EXPECT_NE(cli.log().find("[ERROR] 挂载失败: 挂载根分区失败: "), std::string::npos) << cli.output();
    EXPECT_TRUE(cli.out_lines().empty()) << cli.output();
    const std::string mp = cli.mount_point();
    ASSERT_FALSE(mp.empty()) << cli.output();
    EXPECT_FALSE(fs::exists(fs::symlink_status(mp))) << mp << " was left in /";
}

TEST_F(ShellCli, RefusedInputEndsBeforeAnythingIsMade) {
    const std::string long_path = "/dev/" + std::string(30000, 'a');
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
        CliRun cli(c.args, {});
        EXPECT_EQ(run(cli), c.status) << c.what << "\n" << cli.output().substr(0, 3000);
        EXPECT_NE(cli.log().find(c.line), std::string::npos) << c.what << "\n" << cli.output().substr(0, 3000);
        EXPECT_EQ(cli.mount_point(), "") << c.what;
    }
}

TEST_F(ShellCli, MissingRootIsAUsageError) {
    CliRun cli({"shell", "--", "true"}, {});
    EXPECT_EQ(run(cli), 2) << cli.output();
    EXPECT_EQ(cli.mount_point(), "") << cli.output();
}

// The command line ignores SIGPIPE; the command inside the target does
// not inherit that: `shell -- cmd | head` ends cmd as it would anywhere.
TEST_F(ShellCli, CommandStartsWithSigpipeAtItsDefault) {
    CliRun cli(plus(root_args(), {"--", "sh", "-c", "kill -PIPE $$; echo survived"}), {});
    EXPECT_EQ(run(cli), 128 + SIGPIPE) << cli.output();
    EXPECT_EQ(cli.out(), "") << cli.output();
    expect_nothing_left(cli);
}

TEST_F(ShellCli, UnmountFailureExitsWithFour) {
    MountToolWrappers tools;  // the command line inherits PATH with the stand-ins
    tools.fail_umount("/mnt_grub_repair_*/run", -1);
    CliRun cli(plus(root_args(), {"--", "sh", "-c", "exit 0"}), {});
    EXPECT_EQ(run(cli), 4) << cli.output();
    EXPECT_NE(cli.log().find("[WARN] 部分分区卸载失败\n"), std::string::npos) << cli.output();
    EXPECT_NE(cli.log().find("卸载绑定 " + cli.mount_point() + "/run 失败: "), std::string::npos) << cli.output();
    // The directory stays while /run is still bound; the clean-up takes it down.
    EXPECT_TRUE(fs::exists(cli.mount_point()));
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
    CliRun cli(plus(root_args(), {"--", "sh", "-c", c.script}), {});
    const bool ready = cli.wait_for_output("ready\n", 60);
    remember(cli);
    ASSERT_TRUE(ready) << cli.output();
    cli.send(c.sig);
    EXPECT_EQ(run(cli, 60), c.exit_code) << cli.output();
    auto lines = cli.out_lines();
    const std::vector<std::string> expected_lines =
        c.printed.empty() ? std::vector<std::string>{"ready"} : std::vector<std::string>{"ready", c.printed};
    EXPECT_EQ(lines, expected_lines) << cli.output();
    expect_nothing_left(cli);
}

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
