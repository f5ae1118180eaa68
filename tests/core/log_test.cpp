/*
 * Checks both ends of the log channel: the text written to the console and the message and level
 * handed to the callback. Many tests set up a ConsoleCapture and a LogCapture, log something, then
 * call finish() for the console text and compare it with what the callback received. The callback
 * and the console descriptor are set through free functions and outlast a single call, so tests
 * that change them directly put them back before they end. Further cases cover level names, the
 * step banner, a callback that throws and two threads logging at once.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "console_capture.h"
#include "log_capture.h"
#include "core/text_util.h"

using namespace grub_repair;
using grub_repair::testing::ConsoleCapture;
using grub_repair::testing::LogCapture;

namespace {

// One row of the level table; the function pointer lets a single loop drive all five level
// functions.
struct LineCase {
    void (*log)(const std::string&);
    std::string message;
    std::string console;
    LogLevel level;
};

TEST(LogChannel, ConsoleLinesCarryTheLevelPrefixAndTheCallbackTheValue) {
    const std::vector<LineCase> cases = {
        {log_debug, "调试信息", "[DEBUG] 调试信息\n", LogLevel::DEBUG},
        {log_info, "信息 ✓", "[INFO] 信息 ✓\n", LogLevel::INFO},
        {log_warning, "注意", "[WARN] 注意\n", LogLevel::WARNING},
        {log_error, "✗ 失败", "[ERROR] ✗ 失败\n", LogLevel::ERROR},
        {log_success, "完成", "[SUCCESS] 完成\n", LogLevel::SUCCESS},
        {log_info, "", "[INFO] \n", LogLevel::INFO},
        {log_error, "第一行\n第二行", "[ERROR] 第一行\n第二行\n", LogLevel::ERROR},
    };
    for (const auto& c : cases) {
        ConsoleCapture console;
        LogCapture capture;
        c.log(c.message);
        EXPECT_EQ(console.finish(), c.console) << c.message;
        // ASSERT leaves the test here when no line arrived, so the index 0 below is never out of
        // range.
        ASSERT_EQ(capture.lines().size(), 1u) << "one callback call per message, whole: " << c.message;
        EXPECT_EQ(capture.lines()[0].message, c.message);
        EXPECT_EQ(capture.lines()[0].level, c.level);
    }
}

// Text from the target (os-release values, file names, command output)
// reaches root's terminal: control characters other than tab and line feed
// are shown escaped there, so they cannot move the cursor, retitle the
// window or rewrite earlier lines. The callback gets the message unchanged.
TEST(LogChannel, ConsoleShowsControlCharactersEscaped) {
    // The NUL row passes an explicit length of 4, because a plain literal would end at the NUL.
    // The literals before "2J" are split because a hex escape takes every hex digit that follows,
    // so "\x9b2" would be read as one escape.
    const struct {
        const char* what;
        std::string message;
        std::string console;
    } cases[] = {
        {"escape sequence", "NAME=\x1b[2J\x1b[31mx", "[INFO] NAME=\\x1b[2J\\x1b[31mx\n"},
        {"window title (OSC ... BEL)", "\x1b]0;owned\x07", "[INFO] \\x1b]0;owned\\x07\n"},
        {"carriage return inside a line", "安全\r危险", "[INFO] 安全\\x0d危险\n"},
        {"backspace and NUL", std::string("a\b\0b", 4), "[INFO] a\\x08\\x00b\n"},
        {"DEL", "x\x7f", "[INFO] x\\x7f\n"},
        {"C1 control CSI (U+009B)", "x\xc2\x9b" "2J", "[INFO] x\\u009b2J\n"},
        {"a lone byte that is no UTF-8", "x\x9b" "2J", "[INFO] x\\x9b2J\n"},
        {"tab stays", "a\tb", "[INFO] a\tb\n"},
        {"line breaks stay, only the first line has the prefix", "一\n二\x1b\n三",
         "[INFO] 一\n二\\x1b\n三\n"},
        {"Chinese, marks and emoji stay", "✓ 成功 ✗ 🙂 é", "[INFO] ✓ 成功 ✗ 🙂 é\n"},
    };
    for (const auto& c : cases) {
        ConsoleCapture console;
        LogCapture capture;
        log_info(c.message);
        EXPECT_EQ(console.finish(), c.console) << c.what;
        ASSERT_EQ(capture.lines().size(), 1u) << c.what;
        EXPECT_EQ(capture.lines()[0].message, c.message) << c.what << ": the callback gets the message unchanged";
    }
}

// `repair ... | less` and quitting less: the console is a pipe without a
// reader. Lines are dropped quietly and the callback still gets them.
TEST(LogChannel, ClosedConsolePipeDropsLinesQuietly) {
    struct sigaction ignore {}, old {};
    // With the default disposition, the first write to a pipe without a reader would kill the test
    // program; ignored, the write fails with EPIPE instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    set_log_console_fd(fds[1]);
    LogCapture capture;
    log_info("无人读取");
    log_error("仍然交给回调");
    // The console goes back to standard output before the pipe's write end is closed; otherwise
    // later lines would go to a closed descriptor, or to whatever file reuses its number.
    set_log_console_fd(STDOUT_FILENO);
    ::close(fds[1]);
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"无人读取", "仍然交给回调"}));
}

TEST(LogChannel, LevelValueTexts) {
    const std::vector<std::pair<LogLevel, std::string>> values = {
        {LogLevel::DEBUG, "debug"},     {LogLevel::INFO, "info"},       {LogLevel::WARNING, "warning"},
        {LogLevel::ERROR, "error"},     {LogLevel::SUCCESS, "success"}, {LogLevel::STEP, "step"},
    };
    for (const auto& [level, text] : values) {
        EXPECT_EQ(log_level_name(level), text);
        EXPECT_EQ(parse_log_level(text), level) << text;
    }
    // Ties the table to ALL_LOG_LEVELS: a level added there without a row here makes the sizes
    // differ.
    EXPECT_EQ(std::size(ALL_LOG_LEVELS), values.size());
    // Parsing is exact: upper case, the shortened "warn" and the bracketed console prefix are all
    // refused, as is empty text.
    for (const char* unknown : {"", "INFO", "warn", "[INFO]", "notice"})
        EXPECT_FALSE(parse_log_level(unknown).has_value()) << unknown;
}

TEST(LogChannel, InternalEntryDefaultsToInfo) {
    ConsoleCapture console;
    log_at("默认级别");
    EXPECT_EQ(console.finish(), "[INFO] 默认级别\n");
}

TEST(LogChannel, StepBannerWithAndWithoutDetail) {
    const std::string sep(60, '=');
    {
        ConsoleCapture console;
        LogCapture capture;
        log_step("扫描系统分区", "使用 lsblk 获取磁盘和分区信息");
        EXPECT_EQ(console.finish(), "[STEP] " + sep + "\n[STEP] 扫描系统分区\n[STEP] 详情: 使用 lsblk 获取磁盘和分区信息\n[STEP] " +
                                        sep + "\n");
        // The callback gets the banner as four separate messages, without the prefix that the
        // console puts before each of them.
        EXPECT_EQ(capture.messages(LogLevel::STEP),
                  (std::vector<std::string>{sep, "扫描系统分区", "详情: 使用 lsblk 获取磁盘和分区信息", sep}));
    }
    {
        ConsoleCapture console;
        LogCapture capture;
        log_step("检测发行版类型");
        EXPECT_EQ(console.finish(), "[STEP] " + sep + "\n[STEP] 检测发行版类型\n[STEP] " + sep + "\n");
        // Without a detail the banner is separator, title, separator: the detail line is left out,
        // not logged empty.
        EXPECT_EQ(capture.lines().size(), 3u);
    }
}

TEST(LogChannel, ThrowingCallbackIsSwallowedAndStaysInstalled) {
    int calls = 0;
    set_log_callback([&](const std::string&, LogLevel) {
        ++calls;
        throw std::runtime_error("view gone");
    });
    ConsoleCapture console;
    EXPECT_NO_THROW(log_warning("一"));
    EXPECT_NO_THROW(log_error("二"));
    // The callback holds a reference to the local counter, so it must be removed before this test
    // returns; a later message would otherwise write to a dead variable.
    set_log_callback(nullptr);
    EXPECT_EQ(calls, 2) << "every later message is still offered to the callback";
    EXPECT_EQ(console.finish(), "[WARN] 一\n[ERROR] 二\n") << "console lines are written before the callback";
}

TEST(LogChannel, WarningWithoutCallbackReachesOnlyTheConsole) {
    // Clears the callback explicitly, so the test does not depend on what ran before it.
    set_log_callback(nullptr);
    ConsoleCapture console;
    log_warning("只在控制台");
    EXPECT_EQ(console.finish(), "[WARN] 只在控制台\n");
}

TEST(LogChannel, ConcurrentLinesNeverInterleave) {
    // Long lines from two threads: a line written in pieces would show up
    // cut by the other thread's text.
    const std::string a(5000, 'a'), b(5000, 'b');
    ConsoleCapture console;
    std::thread t1([&] {
        for (int i = 0; i < 200; ++i) log_info(a);
    });
    std::thread t2([&] {
        for (int i = 0; i < 200; ++i) log_error(b);
    });
    // Both threads must have ended before finish() collects the text, or the count of 400 lines
    // could fall short.
    t1.join();
    t2.join();
    auto lines = split_lines(console.finish());
    ASSERT_EQ(lines.size(), 400u);
    // The line count alone would not prove order, since two lines could swap pieces and still make
    // 400. Each line must therefore equal one thread's whole text, prefix included, and each
    // thread must account for 200.
    int as = 0, bs = 0;
    for (const auto& line : lines) {
        if (line == "[INFO] " + a) ++as;
        else if (line == "[ERROR] " + b) ++bs;
        else ADD_FAILURE() << "interleaved line of length " << line.size();
    }
    EXPECT_EQ(as, 200);
    EXPECT_EQ(bs, 200);
}

// Entries are put in single quotes and joined by a comma and a blank; an empty list still gives
// the brackets.
TEST(LogChannel, TextListFormat) {
    EXPECT_EQ(format_text_list({}), "[]");
    EXPECT_EQ(format_text_list({"@", "@home"}), "['@', '@home']");
}

}  // namespace
