#include "core/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "console_capture.h"
#include "log_capture.h"
#include "core/text_util.h"

using namespace grub_repair;
using grub_repair::testing::ConsoleCapture;
using grub_repair::testing::LogCapture;

namespace {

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
        ASSERT_EQ(capture.lines().size(), 1u) << "one callback call per message, whole: " << c.message;
        EXPECT_EQ(capture.lines()[0].message, c.message);
        EXPECT_EQ(capture.lines()[0].level, c.level);
    }
}

TEST(LogChannel, LevelValueTexts) {
    const std::vector<std::pair<LogLevel, std::string>> values = {
        {LogLevel::DEBUG, "debug"},     {LogLevel::INFO, "info"},       {LogLevel::WARNING, "warning"},
        {LogLevel::ERROR, "error"},     {LogLevel::SUCCESS, "success"}, {LogLevel::STEP, "step"},
    };
    for (const auto& [level, text] : values) EXPECT_EQ(log_level_value(level), text);
}

TEST(LogChannel, InternalEntryDefaultsToInfo) {
    ConsoleCapture console;
    _log("默认级别");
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
        EXPECT_EQ(capture.messages(LogLevel::STEP),
                  (std::vector<std::string>{sep, "扫描系统分区", "详情: 使用 lsblk 获取磁盘和分区信息", sep}));
    }
    {
        ConsoleCapture console;
        LogCapture capture;
        log_step("检测发行版类型");
        EXPECT_EQ(console.finish(), "[STEP] " + sep + "\n[STEP] 检测发行版类型\n[STEP] " + sep + "\n");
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
    set_log_callback(nullptr);
    EXPECT_EQ(calls, 2) << "every later message is still offered to the callback";
    EXPECT_EQ(console.finish(), "[WARN] 一\n[ERROR] 二\n") << "console lines are written before the callback";
}

TEST(LogChannel, WarningWithoutCallbackReachesOnlyTheConsole) {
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
    t1.join();
    t2.join();
    auto lines = split_lines(console.finish());
    ASSERT_EQ(lines.size(), 400u);
    int as = 0, bs = 0;
    for (const auto& line : lines) {
        if (line == "[INFO] " + a) ++as;
        else if (line == "[ERROR] " + b) ++bs;
        else ADD_FAILURE() << "interleaved line of length " << line.size();
    }
    EXPECT_EQ(as, 200);
    EXPECT_EQ(bs, 200);
}

TEST(LogChannel, TextListFormat) {
    EXPECT_EQ(format_text_list({}), "[]");
    EXPECT_EQ(format_text_list({"@", "@home"}), "['@', '@home']");
}

}  // namespace
