// The child-process module: how an end is decoded, stopping a child that
// will not go, output to a file, and a child that shares our group.
#include "core/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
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

}  // namespace
