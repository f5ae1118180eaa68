#include "core/command_runner.h"
#include "core/capped_output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/group_guard.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::LogCapture;
using grub_repair::testing::TempDir;
using Lines = std::vector<std::pair<LogLevel, std::string>>;

namespace {

Lines logged(const LogCapture& capture) {
    Lines out;
    for (const auto& l : capture.lines()) out.emplace_back(l.level, l.message);
    return out;
}

std::string repeat(const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

// A killed process whose parent is gone may stay a zombie until init reaps
// it; only a process that can still run counts as alive.
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state)) return false;
    return state != "Z" && state != "X";
}

// Every line a run logs, with its level and mark.
struct MarkedLine {
    LogLevel level;
    std::string message;
    LogMark mark;
    bool operator==(const MarkedLine&) const = default;
};

std::vector<MarkedLine> marked_run(const std::vector<std::string>& command, const RunOptions& options, int timeout) {
    std::vector<MarkedLine> lines;
    set_marked_log_callback(
        [&lines](const std::string& message, LogLevel level, LogMark mark) { lines.push_back({level, message, mark}); });
    run_command(command, "探测", timeout, options);
    set_log_callback(nullptr);
    return lines;
}

// A probe's failure keeps its lines and levels (the window shows them as
// always) and marks them; a time-out stays a plain fault, and so does every
// failure of a command that is no probe.
TEST(CommandRunner, ProbeFailuresAreMarkedOtherFailuresAreNot) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        bool probe;
        int timeout;
        std::vector<MarkedLine> failure_lines;  // the ERROR lines, in order
    };
    const LogMark F = LogMark::ProbeFailed, D = LogMark::ProbeDetail, P = LogMark::Plain;
    const std::vector<Case> cases = {
        {"probe says no", {"sh", "-c", "echo nein; exit 2"}, true, 30,
         {{LogLevel::ERROR, "✗ 命令失败: 探测", F}, {LogLevel::ERROR, "返回码: 2", D},
          {LogLevel::ERROR, "stdout: nein\n", D}, {LogLevel::ERROR, "stderr: ", D}}},
        {"probe not installed", {"no-such-probe-xyz"}, true, 30,
         {{LogLevel::ERROR, "✗ 命令未找到: no-such-probe-xyz", F}}},
        {"probe that hangs", {"sleep", "5"}, true, 1,
         {{LogLevel::ERROR, "✗ 命令超时（超过 1 秒）: 探测", P}}},
        {"no probe", {"sh", "-c", "exit 2"}, false, 30,
         {{LogLevel::ERROR, "✗ 命令失败: 探测", P}, {LogLevel::ERROR, "返回码: 2", P},
          {LogLevel::ERROR, "stdout: ", P}, {LogLevel::ERROR, "stderr: ", P}}},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.probe = c.probe;
        std::vector<MarkedLine> errors;
        for (const MarkedLine& line : marked_run(c.command, options, c.timeout)) {
            if (line.level == LogLevel::ERROR) errors.push_back(line);
            else EXPECT_EQ(line.mark, LogMark::Plain) << c.name << ": " << line.message;
        }
        EXPECT_EQ(errors, c.failure_lines) << c.name;
    }
}

TEST(CommandRunner, SuccessWithOutputLogsBothStreamsThenSuccess) {
    LogCapture capture;
    auto r = run_command({"sh", "-c", "printf 'out\\n'; printf 'err' >&2"}, "测试命令", 30);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, "out\n");
    EXPECT_EQ(r.stderr_text, "err");
    EXPECT_EQ(logged(capture), (Lines{
                                   {LogLevel::INFO, "执行命令: sh -c printf 'out\\n'; printf 'err' >&2"},
                                   {LogLevel::DEBUG, "工作目录: 当前目录, 超时: 30秒"},
                                   {LogLevel::DEBUG, "stdout: out\n"},
                                   {LogLevel::DEBUG, "stderr: err"},
                                   {LogLevel::SUCCESS, "✓ 命令成功: 测试命令"},
                               }));
}

TEST(CommandRunner, SuccessWithoutOutputLogsNoStreamLines) {
    LogCapture capture;
    auto r = run_command({"true"});
    EXPECT_TRUE(r.success);
    EXPECT_EQ(logged(capture), (Lines{
                                   {LogLevel::INFO, "执行命令: true"},
                                   {LogLevel::DEBUG, "工作目录: 当前目录, 超时: 300秒"},
                                   {LogLevel::SUCCESS, "✓ 命令成功: 执行命令"},
                               }));
}

TEST(CommandRunner, NonZeroExitLogsBothStreamsEvenWhenEmpty) {
    LogCapture capture;
    auto r = run_command({"sh", "-c", "exit 3"}, "失败命令");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(logged(capture), (Lines{
                                   {LogLevel::INFO, "执行命令: sh -c exit 3"},
                                   {LogLevel::DEBUG, "工作目录: 当前目录, 超时: 300秒"},
                                   {LogLevel::ERROR, "✗ 命令失败: 失败命令"},
                                   {LogLevel::ERROR, "返回码: 3"},
                                   {LogLevel::ERROR, "stdout: "},
                                   {LogLevel::ERROR, "stderr: "},
                               }));
}

TEST(CommandRunner, NonZeroExitKeepsWholeOutputs) {
    std::string big = repeat("x", 3000);
    auto r = run_command({"sh", "-c", "printf %s \"$0\"; printf 'bad\\n' >&2; exit 1", big}, "d");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stdout_text, big);
    EXPECT_EQ(r.stderr_text, "bad\n");
}

TEST(CommandRunner, SignalEndsAsNegativeReturnCode) {
    LogCapture capture;
    auto r = run_command({"sh", "-c", "kill -9 $$"}, "自杀");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(capture.contains("返回码: -9", LogLevel::ERROR)) << capture.dump();
}

TEST(CommandRunner, MissingProgram) {
    LogCapture capture;
    auto r = run_command({"no-such-program-xyz", "--flag"}, "不存在");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "命令未找到: no-such-program-xyz");
    EXPECT_EQ(logged(capture), (Lines{
                                   {LogLevel::INFO, "执行命令: no-such-program-xyz --flag"},
                                   {LogLevel::DEBUG, "工作目录: 当前目录, 超时: 300秒"},
                                   {LogLevel::ERROR, "✗ 命令未找到: no-such-program-xyz"},
                               }));
}

TEST(CommandRunner, MissingProgramByPath) {
    auto r = run_command({"/nonexistent/dir/tool"});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stderr_text, "命令未找到: /nonexistent/dir/tool");
}

TEST(CommandRunner, UndecodableOutputIsTheLastFailureKind) {
    for (const char* script : {"printf '\\377\\376ok'", "printf '\\303' >&2; exit 1"}) {
        LogCapture capture;
        auto r = run_command({"sh", "-c", script}, "乱码");
        EXPECT_FALSE(r.success) << script;
        EXPECT_EQ(r.stdout_text, "");
        EXPECT_FALSE(r.stderr_text.empty());
        auto errors = capture.messages(LogLevel::ERROR);
        ASSERT_EQ(errors.size(), 1u) << capture.dump();
        EXPECT_EQ(errors[0], "✗ 发生未知错误: " + r.stderr_text);
        EXPECT_FALSE(capture.contains("✗ 命令失败: 乱码"));
    }
}

TEST(CommandRunner, SuccessLogCutsAt500CharactersNotBytes) {
    // 2,000 three-byte characters: a byte cut would split one in half.
    const std::string text = repeat("汉", 1000) + repeat("a", 500) + repeat("é", 500);
    LogCapture capture;
    auto r = run_command({"sh", "-c", "printf %s \"$0\"", text});
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, text) << "the result is never cut";
    EXPECT_TRUE(capture.contains("stdout: " + repeat("汉", 500), LogLevel::DEBUG)) << capture.dump().substr(0, 300);
}

TEST(CommandRunner, FailureLogIsNotCut) {
    const std::string text = repeat("汉", 2000);
    LogCapture capture;
    run_command({"sh", "-c", "printf %s \"$0\"; exit 2", text});
    EXPECT_TRUE(capture.contains("stdout: " + text, LogLevel::ERROR));
}

TEST(CommandRunner, CarriageReturnsFoldToLineFeeds) {
    auto r = run_command({"sh", "-c", "printf 'a\\r\\nb\\rc\\r\\r\\n'; printf 'x\\ry' >&2"});
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, "a\nb\nc\n\n");
    EXPECT_EQ(r.stderr_text, "x\ny");
}

TEST(CommandRunner, LargeOutputsOnBothPipesDoNotDeadlock) {
    // 8 MiB on each pipe, written alternately: reading one pipe to its end
    // before the other would block the child on the full second pipe.
    auto r = run_command({"sh", "-c",
                          "i=0; while [ $i -lt 128 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                          "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"},
                         "大量输出", 120);
    ASSERT_TRUE(r.success);
    // Each is kept as its head and tail around the line that says how much
    // of the middle was left out.
    const std::string notice = output_cut_notice((8u << 20) - OUTPUT_HEAD_BYTES - OUTPUT_TAIL_BYTES);
    EXPECT_EQ(r.stdout_text, std::string(OUTPUT_HEAD_BYTES, 'o') + notice + std::string(OUTPUT_TAIL_BYTES, 'o'));
    EXPECT_EQ(r.stderr_text, std::string(OUTPUT_HEAD_BYTES, 'e') + notice + std::string(OUTPUT_TAIL_BYTES, 'e'));
}

TEST(CommandRunner, TimeOutKillsTheChildAndItsGrandchildren) {
    TempDir dir;
    const std::string pidfile = dir.path() + "/grandchild.pid";
    LogCapture capture;
    auto start = std::chrono::steady_clock::now();
    // The grandchild keeps the pipes open and would outlive a kill of the child alone.
    auto r = run_command({"sh", "-c", "sleep 60 & echo $! > \"$0\"; echo partial; wait", pidfile}, "长时间命令", 2);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stdout_text, "") << "output written before the time-out is discarded";
    EXPECT_EQ(r.stderr_text, "命令执行超时");
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_EQ(capture.messages(LogLevel::ERROR), (std::vector<std::string>{"✗ 命令超时（超过 2 秒）: 长时间命令"}));
    std::ifstream in(pidfile);
    pid_t grandchild = 0;
    ASSERT_TRUE(in >> grandchild);
    for (int i = 0; i < 50 && process_alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(grandchild)) << "grandchild " << grandchild << " still runs";
}

TEST(CommandRunner, GrandchildHoldingThePipesDoesNotHangTheCall) {
    TempDir dir;
    const std::string pidfile = dir.path() + "/daemon.pid";
    auto start = std::chrono::steady_clock::now();
    auto r = run_command({"sh", "-c", "sleep 30 & echo $! > \"$0\"; echo started", pidfile}, "后台进程", 60);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, "started\n");
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    std::ifstream in(pidfile);
    pid_t daemon = 0;
    if (in >> daemon) ::kill(daemon, SIGKILL);
}

// Commands run in a process group of their own, which is never the
// terminal's foreground group: one that read the terminal would stop on
// SIGTTIN until its time-out (a package manager asking a question). They
// read /dev/null instead, whatever our own standard input is.
TEST(CommandRunner, StandardInputIsDevNull) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string typed = "y\nsecret answer\n";
    ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(fds[1]);
    const int saved_stdin = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    auto r = run_command({"sh", "-c", "readlink /proc/self/fd/0; cat"}, "读取标准输入", 10);
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ASSERT_TRUE(r.success) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "/dev/null\n");
}

// A command that leaves processes behind in its group (a daemon started by
// a package's maintainer script) would keep the target busy and make every
// unmount fail: what is left is ended once the command itself has ended.
TEST(CommandRunner, ProcessesLeftInTheGroupAreEndedAndNamed) {
    struct Case {
        const char* what;
        std::string script;
        bool success;
    };
    const Case cases[] = {
        {"a daemon that closed the pipes", "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$0\"; echo started", true},
        {"a daemon that holds the pipes", "sleep 60 & echo $! > \"$0\"; echo started", true},
        {"a failing command's helper", "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > \"$0\"; exit 4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string pidfile = dir.path() + "/left.pid";
        LogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        auto r = run_command({"sh", "-c", c.script, pidfile}, "留下后台进程", 60);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(r.success, c.success);
        std::ifstream in(pidfile);
        pid_t left = 0;
        ASSERT_TRUE(in >> left);
        for (int i = 0; i < 50 && process_alive(left); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool alive = process_alive(left);
        if (alive) ::kill(left, SIGKILL);
        EXPECT_FALSE(alive) << "process " << left << " of the command's group still runs";
        bool named = false;
        for (const auto& m : capture.messages(LogLevel::DEBUG)) named |= m.rfind("结束命令遗留的进程组: ", 0) == 0;
        EXPECT_TRUE(named) << capture.dump();
    }
}

TEST(CommandRunner, NothingLeftBehindIsNotMentioned) {
    LogCapture capture;
    auto r = run_command({"sh", "-c", "sleep 0 & wait; echo done"}, "无后台进程", 10);
    ASSERT_TRUE(r.success);
    for (const auto& m : capture.messages()) EXPECT_EQ(m.find("遗留"), std::string::npos) << m;
}

// Signals we ignore (SIGPIPE in the command line) are not ignored by the
// commands: they start with every signal at its default.
TEST(CommandRunner, CommandsStartWithDefaultSignalHandling) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    LogCapture capture;
    auto r = run_command({"sh", "-c", "kill -PIPE $$; echo survived"}, "管道信号", 10);
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_TRUE(capture.contains("返回码: -13", LogLevel::ERROR)) << capture.dump();
}

TEST(CommandRunner, EnvironmentIsAddedToACopyAndLogged) {
    ::setenv("GRUB_REPAIR_TEST_KEEP", "kept", 1);
    ::setenv("GRUB_REPAIR_TEST_OVER", "old", 1);
    LogCapture capture;
    RunOptions options;
    options.env = EnvEntries{{"GRUB_REPAIR_TEST_OVER", "new"}, {"LANG", "C"}};
    auto r = run_command({"sh", "-c", "echo \"$GRUB_REPAIR_TEST_KEEP $GRUB_REPAIR_TEST_OVER $LANG\""}, "环境", 10, options);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, "kept new C\n");
    EXPECT_TRUE(capture.contains("环境变量: {'GRUB_REPAIR_TEST_OVER': 'new', 'LANG': 'C'}", LogLevel::DEBUG))
        << capture.dump();
    EXPECT_STREQ(::getenv("GRUB_REPAIR_TEST_OVER"), "old") << "our own environment is untouched";
}

TEST(CommandRunner, EmptyEnvLogsNothing) {
    LogCapture capture;
    RunOptions options;
    options.env = EnvEntries{};
    run_command({"true"}, "d", 10, options);
    for (const auto& m : capture.messages()) EXPECT_EQ(m.find("环境变量"), std::string::npos);
}

TEST(CommandRunner, ProgramIsLookedUpOnTheChildsPath) {
    TempDir dir;
    grub_repair::testing::write_script(dir.path() + "/only-here", "#!/bin/sh\necho found\n");
    RunOptions options;
    options.env = EnvEntries{{"PATH", dir.path() + ":/usr/bin:/bin"}};
    auto r = run_command({"only-here"}, "d", 10, options);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, "found\n");
}

TEST(CommandRunner, WorkingDirectory) {
    TempDir dir;
    LogCapture capture;
    RunOptions options;
    options.cwd = dir.path();
    auto r = run_command({"pwd"}, "目录", 10, options);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_TRUE(capture.contains("工作目录: " + dir.path() + ", 超时: 10秒", LogLevel::DEBUG));
}

TEST(CommandRunner, MissingWorkingDirectoryIsAnUnknownFailureNotAMissingProgram) {
    LogCapture capture;
    RunOptions options;
    options.cwd = "/nonexistent-dir-for-test";
    auto r = run_command({"true"}, "d", 10, options);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.stderr_text.find("No such file"), std::string::npos) << r.stderr_text;
    EXPECT_FALSE(capture.contains("✗ 命令未找到: true"));
}

TEST(CommandRunner, QuotedWordsReachAShellUnchanged) {
    // Words with blanks, quotes and shell syntax, quoted for /bin/sh, reach
    // the program unchanged.
    std::string script = "printf '[%s]'";
    for (const char* word : {"a b", "it's", "$HOME", "; echo injected", ""}) script += " " + shell_quote(word);
    auto r = run_command({"/bin/sh", "-c", script}, "shell", 10);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, "[a b][it's][$HOME][; echo injected][]");
}

TEST(CommandRunner, WordsWithBlanksAreLoggedJoinedButPassedWhole) {
    LogCapture capture;
    auto r = run_command({"printf", "%s|", "a b", "c"}, "d", 10);
    EXPECT_EQ(r.stdout_text, "a b|c|");
    EXPECT_EQ(capture.lines()[0].message, "执行命令: printf %s| a b c");
}

TEST(CommandRunner, SignalRunningCommandsReachesTheChildGroup) {
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        signal_running_commands(SIGTERM);
    });
    auto start = std::chrono::steady_clock::now();
    auto r = run_command({"sh", "-c", "sleep 30; exit 0"}, "d", 60);
    stopper.join();
    EXPECT_FALSE(r.success);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A program killed outright (SIGKILL, a crash) cannot end the groups of
// its running commands itself: the command and what it started must still
// go, or they would keep writing to the target and keep it mounted. A
// sibling command that had already ended is no concern; a program that
// ends normally leaves no watcher behind.
TEST(CommandRunner, CommandsDieWithAProgramKilledOutright) {
    TempDir dir;
    const std::string pids = dir.path() + "/pids";
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        run_command({"true"}, "先结束的命令");
        run_command({"sh", "-c", "sleep 60 & echo $$ $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; wait", pids}, "d", 120);
        ::_exit(0);
    }
    pid_t shell = 0, grandchild = 0;
    for (int i = 0; i < 500 && !(std::ifstream(pids) >> shell >> grandchild); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(grandchild, 0) << "the command never started";
    ASSERT_TRUE(process_alive(shell) && process_alive(grandchild));
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    for (int i = 0; i < 150 && (process_alive(shell) || process_alive(grandchild)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_alive(shell)) << "the command " << shell << " outlived its program";
    EXPECT_FALSE(process_alive(grandchild)) << "its child " << grandchild << " outlived the program";

    // Ended normally: its watcher is reaped with it.
    const pid_t quiet = ::fork();
    ASSERT_GE(quiet, 0);
    if (quiet == 0) {
        run_command({"true"}, "d");
        std::ofstream(dir.path() + "/watcher") << command_group_watcher();
        std::exit(0);
    }
    ::waitpid(quiet, &status, 0);
    pid_t watcher = 0;
    ASSERT_TRUE(std::ifstream(dir.path() + "/watcher") >> watcher);
    ASSERT_GT(watcher, 0) << "no watcher was started";
    EXPECT_FALSE(process_alive(watcher)) << "the watcher " << watcher << " outlived a normal end";
}

}  // namespace

// ---- standard input from the caller ---------------------------------------

TEST(CommandRunnerInput, ReachesTheCommandWholeAndIsNeverLogged) {
    LogCapture capture;
    RunOptions options;
    options.input = "zeile eins\nzweite-Zeile-Q7x";
    auto r = run_command({"cat"}, "读标准输入", 30, options);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.stdout_text, *options.input);
    for (const auto& line : capture.lines()) {
        if (line.message.rfind("stdout: ", 0) == 0) continue;  // the command's own output
        EXPECT_EQ(line.message.find("Q7x"), std::string::npos) << line.message;
    }
}

// Bigger than a pipe holds, while the command answers on both outputs:
// neither side may wait for the other.
TEST(CommandRunnerInput, LargeInputWhileTheCommandWritesBothOutputs) {
    RunOptions options;
    options.input = repeat("0123456789abcdef", 1 << 16);  // 1 MiB
    auto r = run_command({"sh", "-c", "tee /dev/stderr | wc -c"}, "大量输入", 30, options);
    ASSERT_TRUE(r.success) << r.stderr_text.substr(0, 200);
    EXPECT_EQ(r.stdout_text, std::to_string(options.input->size()) + "\n");
    EXPECT_EQ(r.stderr_text.size(), options.input->size());
}

// Commands that take none or part of the input: the caller is not killed
// by SIGPIPE (its default disposition kills the test program), and the call
// returns with the command's own status without waiting for a time-out.
TEST(CommandRunnerInput, CommandThatDoesNotReadItOrStopsEarly) {
    struct Case {
        const char* name;
        std::vector<std::string> command;
        bool success;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"exits without reading", {"true"}, true, ""},
        {"fails without reading", {"sh", "-c", "exit 3"}, false, ""},
        {"reads one line, exits", {"sh", "-c", "read -r l; echo \"$l\""}, true, "erste\n"},
        {"closes stdin, keeps running", {"sh", "-c", "exec 0<&-; sleep 0.3; echo fertig"}, true, "fertig\n"},
    };
    struct sigaction before {};
    ::sigaction(SIGPIPE, nullptr, &before);
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &deflt, nullptr);
    RunOptions options;
    options.input = "erste\n" + repeat("x", 4 << 20);  // far more than a pipe holds
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto r = run_command(c.command, c.name, 20, options);
        EXPECT_EQ(r.success, c.success) << c.name;
        EXPECT_EQ(r.stdout_text, c.out) << c.name;
        EXPECT_EQ(r.return_code, c.success ? 0 : 3) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.name;
    }
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ::sigaction(SIGPIPE, &before, nullptr);
}

// A command that never reads and never ends: the time-out still holds.
TEST(CommandRunnerInput, UnreadInputDoesNotOutlastTheTimeOut) {
    RunOptions options;
    options.input = repeat("y", 1 << 20);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_command({"sleep", "30"}, "不读输入", 1, options);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.stderr_text, "命令执行超时");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A secret input is never searched for in any text: a passphrase that is
// also a word of the command line ("luks", "--type") or of the description
// leaves both as they are, with no mask anywhere. What the command echoes
// of its input is returned to the caller but never logged.
TEST(CommandRunnerInput, SecretInputIsNeverLoggedAndNeverMarked) {
    struct Case {
        const char* name;
        std::string secret;
        std::string script;
        bool success;
    };
    const std::vector<Case> cases = {
        {"a word of the command line", "luks", "read -r p; echo \"got $p\"", true},
        {"an option of the command line", "--type", "read -r p; echo \"bad $p\" >&2; exit 2", false},
        {"a word of the description", "解锁", "read -r p; echo \"$p\"", true},
        {"a single letter", "s", "read -r p; echo \"$p\" >&2; exit 5", false},
        {"echoed past 500 chars", "Geheim-Pa55-\xe5\xaf\x86", "read -r p; printf '%0495d' 0; echo \"$p$p\"", true},
    };
    for (const Case& c : cases) {
        LogCapture capture;
        RunOptions options;
        options.input = c.secret + "\n";
        options.secret_input = true;
        const std::vector<std::string> command = {"sh", "-c", c.script, "cryptsetup", "open", "--type", "luks"};
        auto r = run_command(command, std::string("解锁 /dev/vdb3 ") + c.name, 30, options);
        EXPECT_EQ(r.success, c.success) << c.name;
        // Returned as the command wrote it: the caller sees cryptsetup's words.
        EXPECT_NE((r.stdout_text + r.stderr_text).find(c.secret), std::string::npos) << c.name;
        bool command_line_logged = false;
        for (const auto& line : capture.lines()) {
            EXPECT_EQ(line.message.find("******"), std::string::npos) << c.name << ": " << line.message;
            EXPECT_EQ(line.message.find("stdout:"), std::string::npos) << c.name << ": " << line.message;
            EXPECT_EQ(line.message.find("stderr:"), std::string::npos) << c.name << ": " << line.message;
            if (line.message.find("cryptsetup open --type luks") != std::string::npos) command_line_logged = true;
        }
        EXPECT_TRUE(command_line_logged) << c.name << ": the command line is logged unchanged";
    }
}
