// The child-process module: how an end is decoded, stopping a child that
// will not go, output to a file, a child that shares our group, and the
// confined start (another user, inherited descriptors, a file size limit,
// the parent-death signal, the hard time limit).
#include "core/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::TempDir;
using grub_repair::testing::read_file;
using Clock = std::chrono::steady_clock;

namespace {

struct EndCase {
    const char* script;
    int code;
    int signal;
    int shell_code;
    bool success;
};

TEST(ChildProcess, EndsAreDecodedOnce) {
    const EndCase cases[] = {
        {"exit 0", 0, 0, 0, true},
        {"exit 3", 3, 0, 3, false},
        {"exit 130", 130, 0, 130, false},  // the same number as SIGINT's, told apart by `signal`
        {"kill -INT $$", 0, SIGINT, 130, false},
        {"kill -9 $$", 0, SIGKILL, 137, false},
    };
    for (const EndCase& c : cases) {
        ChildProcess child;
        ASSERT_EQ(child.start("/bin/sh", {"sh", "-c", c.script}), 0) << c.script;
        const ChildRun run = child.communicate("", 10);
        EXPECT_FALSE(run.timed_out) << c.script;
        EXPECT_EQ(run.status.code, c.code) << c.script;
        EXPECT_EQ(run.status.signal, c.signal) << c.script;
        EXPECT_EQ(run.status.shell_code(), c.shell_code) << c.script;
        EXPECT_EQ(run.status.success(), c.success) << c.script;
        EXPECT_FALSE(child.running()) << c.script;
    }
}

TEST(ChildProcess, StartFailureIsTheErrno) {
    ChildProcess child;
    EXPECT_EQ(child.start("/nonexistent/program", {"program"}), ENOENT);
    EXPECT_EQ(child.start("grub-repair-no-such-program", {"grub-repair-no-such-program"}), ENOENT);
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.wait().has_value());
}

// A child that ignores SIGTERM, with a grandchild in its group: stop()
// ends both after the grace.
TEST(ChildProcess, StopEndsAStubbornGroup) {
    TempDir dir;
    const std::string pid_file = dir.path() + "/grandchild";
    ChildOptions options;
    options.output = ChildOutput::File;
    options.output_file = dir.path() + "/out";
    ChildProcess child;
    ASSERT_EQ(child.start("/bin/sh", {"sh", "-c", "trap '' TERM; sleep 60 & echo $! > " + pid_file + "; echo up; wait"},
                          options),
              0);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (read_file(pid_file).empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t grandchild = std::stoi(read_file(pid_file));
    const auto start = Clock::now();
    child.stop(std::chrono::milliseconds(300));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300)) << "SIGTERM alone should not have ended it";
    EXPECT_FALSE(child.running());
    // The grandchild was killed: gone, or a zombie until init reaps it.
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, name, state;
        gone = !(stat >> pid >> name >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(read_file(options.output_file), "up\n");
}

// A child in our own group (the command line's shell, the window's pkexec):
// signals go to it alone, never to our group.
TEST(ChildProcess, SharedGroupSignalsTheChildAlone) {
    ChildOptions options;
    options.own_group = false;
    options.output = ChildOutput::Inherit;
    ChildProcess child;
    ASSERT_EQ(child.start("/bin/sh", {"sh", "-c", "exec sleep 30"}, options), 0);
    EXPECT_EQ(::getpgid(child.pid()), ::getpgrp());
    EXPECT_FALSE(child.group_alive());  // it has no group of its own to outlive it
    child.signal_group(SIGTERM);
    const auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
    EXPECT_EQ(status->shell_code(), 128 + SIGTERM);
}

// Gone, or a zombie nobody has reaped yet; waits up to five seconds.
bool process_ends(pid_t pid) {
    for (int i = 0; i < 250; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string id, name, state;
        if (!(stat >> id >> name >> state) || state == "Z") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ChildProcess, ConfinedChildRunsAsAnotherUserWithNoWayBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a child's user needs root";
    ChildOptions options;
    options.credentials = ChildCredentials{65534, 65534, {}};
    ChildProcess child;
    ASSERT_EQ(child.start("sh", {"sh", "-c", "id -u; id -g; id -G; grep NoNewPrivs /proc/self/status"}, options), 0);
    const ChildRun run = child.communicate("", 10);
    ASSERT_TRUE(run.status.success()) << run.err;
    // Root's supplementary groups are gone with the rest.
    EXPECT_EQ(run.out, "65534\n65534\n65534\nNoNewPrivs:\t1\n");
}

TEST(ChildProcess, OnlyKeptDescriptorsReachTheChild) {
    TempDir dir;
    const int kept = ::open((dir.path() + "/kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int other = ::open((dir.path() + "/other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(kept, 0);
    ASSERT_GE(other, 0);
    ChildOptions options;
    options.keep_fds = {kept};
    ChildProcess child;
    const std::string script = "echo in >&" + std::to_string(kept) + "; (echo in >&" + std::to_string(other) +
                               ") 2>/dev/null || echo other-closed";
    ASSERT_EQ(child.start("sh", {"sh", "-c", script}, options), 0);
    const ChildRun run = child.communicate("", 10);
    // Still closed-on-exec here: a later child does not get it.
    EXPECT_EQ(::fcntl(kept, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(kept);
    ::close(other);
    EXPECT_TRUE(run.status.success());
    EXPECT_EQ(run.out, "other-closed\n");
    EXPECT_EQ(read_file(dir.path() + "/kept"), "in\n");
    EXPECT_EQ(read_file(dir.path() + "/other"), "");
}

TEST(ChildProcess, FileSizeLimitStopsAWriter) {
    TempDir dir;
    const std::string file = dir.path() + "/big";
    ChildOptions options;
    options.max_file_bytes = 64 * 1024;
    ChildProcess child;
    ASSERT_EQ(child.start("sh", {"sh", "-c", "exec head -c 1000000 /dev/zero > " + file}, options), 0);
    const ChildRun run = child.communicate("", 10);
    EXPECT_EQ(run.status.signal, SIGXFSZ);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 * 1024);
}

TEST(ChildProcess, ForkedStartFailureIsTheErrno) {
    ChildOptions options;
    options.parent_death_signal = SIGKILL;
    ChildProcess missing;
    EXPECT_EQ(missing.start("/nonexistent/program", {"program"}, options), ENOENT);
    EXPECT_EQ(missing.start("no-such-program-here", {"no-such-program-here"}, options), ENOENT);
    EXPECT_FALSE(missing.running());
    ChildOptions bad_dir = options;
    bad_dir.cwd = "/nonexistent/dir";
    EXPECT_EQ(missing.start("true", {"true"}, bad_dir), ENOENT);
    ChildOptions timer_without_group;
    timer_without_group.kill_after = std::chrono::seconds(5);
    timer_without_group.own_group = false;
    EXPECT_EQ(missing.start("true", {"true"}, timer_without_group), EINVAL);
}

// A parent killed outright: with the parent-death signal its child goes
// with it, without it the child runs on.
TEST(ChildProcess, ParentDeathSignalEndsTheChildOfAKilledParent) {
    for (const int signal : {SIGKILL, 0}) {
        SCOPED_TRACE(signal);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            ChildOptions options;
            options.parent_death_signal = signal;
            ChildProcess child;
            pid_t pid = child.start("sleep", {"sleep", "30"}, options) == 0 ? child.pid() : -1;
            (void)!::write(report[1], &pid, sizeof pid);
            ::pause();  // until killed
            ::_exit(0);
        }
        ::close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(report[0]);
        ASSERT_GT(child, 0);
        ::kill(parent, SIGKILL);
        ::waitpid(parent, nullptr, 0);
        if (signal != 0) {
            EXPECT_TRUE(process_ends(child));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(::kill(child, 0), 0) << "without the signal the child should run on";
            ::kill(-child, SIGKILL);
        }
    }
}

TEST(ChildProcess, HardTimeLimitKillsTheGroup) {
    TempDir dir;
    const std::string pid_file = dir.path() + "/grandchild";
    ChildOptions options;
    options.kill_after = std::chrono::seconds(1);
    options.output = ChildOutput::File;
    options.output_file = dir.path() + "/out";
    ChildProcess child;
    const auto start = Clock::now();
    ASSERT_EQ(child.start("sh", {"sh", "-c", "trap '' TERM; sleep 30 & echo $! > " + pid_file + "; wait"}, options), 0);
    // Nobody stops it here: only the timer can.
    const auto status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    const std::string grandchild = read_file(pid_file);
    ASSERT_FALSE(grandchild.empty());
    EXPECT_TRUE(process_ends(std::stoi(grandchild)));

    // A child that ends first takes its timer with it: nothing of the group is left.
    ChildProcess quick;
    ASSERT_EQ(quick.start("true", {"true"}, options), 0);
    const auto quick_status = quick.wait();
    ASSERT_TRUE(quick_status.has_value());
    EXPECT_TRUE(quick_status->success());
    EXPECT_FALSE(quick.group_alive());
}

}  // namespace
