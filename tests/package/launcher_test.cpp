// The window's start by a user other than root (as from the desktop menu):
// it hands itself to pkexec with its own path and its arguments, passes the
// root program's status on, and when pkexec is missing or the authorization
// is cancelled or refused it says so and ends non-zero. No display is set,
// so a window built in the unprivileged process would abort the program.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using grub_repair::testing::read_file;
using grub_repair::testing::TempDir;
using grub_repair::testing::write_script;

constexpr uid_t NOBODY = 65534;

struct WindowRun {
    int status = -1;
    std::string out, err;
};

// Runs the window program as nobody (or as the user running the test, when
// that is not root) with only the given environment.
WindowRun run_window(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const std::string out = dir.path() + "/out", err = dir.path() + "/err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0 || err_fd < 0) ::_exit(90);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
             ::setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
            ::_exit(91);
        }
        std::vector<std::string> words{GUI_BINARY};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_words = env;
        for (auto& e : env_words) envp.push_back(e.data());
        envp.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(92);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    WindowRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}

// A directory nobody can enter, with a stand-in pkexec that writes its
// arguments, one a line, to `args` and ends with $FAKE_STATUS.
class FakePkexec {
public:
    FakePkexec() {
        ::chmod(dir_.path().c_str(), 0755);
        write_script(dir_.path() + "/bin/pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ARGS_LOG\"\nexit \"$FAKE_STATUS\"\n");
        ::chmod((dir_.path() + "/bin").c_str(), 0755);
        ::mkdir((dir_.path() + "/log").c_str(), 0777);
        ::chmod((dir_.path() + "/log").c_str(), 0777);
    }
    const TempDir& dir() const { return dir_; }
    std::string bin() const { return dir_.path() + "/bin"; }
    std::string args_log() const { return dir_.path() + "/log/args"; }

private:
    TempDir dir_{"grub-repair-launcher"};
};

std::string own_path() {
    char resolved[PATH_MAX];
    return ::realpath(GUI_BINARY, resolved) ? resolved : GUI_BINARY;
}

struct LaunchCase {
    const char* name;
    std::optional<int> pkexec_status;  // none: no pkexec on PATH
    int expected_status;
    const char* expected_message;  // on standard error; "" for none
};

class Launcher : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(Launcher, HandsItselfToPkexecAndReportsWhatPkexecSays) {
    const LaunchCase& c = GetParam();
    FakePkexec fake;
    const std::string path = c.pkexec_status ? fake.bin() + ":/usr/bin:/bin" : fake.dir().path() + "/log";
    WindowRun run = run_window(fake.dir(), {"-style", "fusion", "two words"},
                         {"PATH=" + path, "HOME=/", "ARGS_LOG=" + fake.args_log(),
                          "FAKE_STATUS=" + std::to_string(c.pkexec_status.value_or(0))});
    ASSERT_NE(run.status, 91) << "cannot run as nobody";
    EXPECT_EQ(run.status, c.expected_status) << run.err;
    if (*c.expected_message) {
        EXPECT_EQ(run.err.rfind("grub-repair: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.expected_message), std::string::npos) << run.err;
    } else {
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(run.out, "");
    if (c.pkexec_status) {
        EXPECT_EQ(read_file(fake.args_log()), own_path() + "\n-style\nfusion\ntwo words\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    PkexecAnswers, Launcher,
    ::testing::Values(LaunchCase{"Cancelled", 126, 126, "已取消管理员授权"},
                      LaunchCase{"NotAuthorized", 127, 127, "未获得管理员授权"},
                      LaunchCase{"RootWindowClosed", 0, 0, ""},
                      LaunchCase{"RootWindowFailed", 3, 3, ""},
                      LaunchCase{"NoPkexec", std::nullopt, 127, "未找到 pkexec"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Launcher, StartedByPkexecButNotRootItDoesNotGoRoundAgain) {
    FakePkexec fake;
    WindowRun run = run_window(fake.dir(), {}, {"PATH=" + fake.bin(), "HOME=/", "ARGS_LOG=" + fake.args_log(),
                                                "FAKE_STATUS=0", "PKEXEC_UID=1000"});
    EXPECT_EQ(run.status, 127) << run.err;
    EXPECT_EQ(run.err.rfind("grub-repair: ", 0), 0u) << run.err;
    EXPECT_EQ(read_file(fake.args_log()), "") << "pkexec ran again";
}

TEST(Launcher, VersionAndHelpNeedNeitherRootNorPkexec) {
    FakePkexec fake;
    const std::vector<std::string> env{"PATH=" + fake.bin(), "HOME=/", "ARGS_LOG=" + fake.args_log(),
                                       "FAKE_STATUS=0"};
    WindowRun version = run_window(fake.dir(), {"--version"}, env);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "grub-repair " GRUB_REPAIR_VERSION "\n");
    WindowRun help = run_window(fake.dir(), {"--help"}, env);
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("Usage: grub-repair"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("--quit-after-start"), std::string::npos) << "a check's option, not the user's";
    EXPECT_EQ(read_file(fake.args_log()), "") << "pkexec ran";
}

}  // namespace
