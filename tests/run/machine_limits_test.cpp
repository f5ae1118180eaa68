// The bounds of the verify machine that do not need QEMU: the console text
// kept, the unfinished line and escape code, and the overlay message.
#include "run/verify/machine_limits.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/verify/boot_stage.h"

namespace grub_repair {
namespace {

TEST(ConsoleLog, KeepsTheLastBytesAndCountsAll) {
    struct Case {
        std::vector<std::string> pieces;
        std::string kept;
        std::uint64_t received;
    };
    for (const Case& c : {Case{{"abc", "def"}, "abcdef", 6},
                          Case{{"abcdefgh", "ij"}, "cdefghij", 10},   // one over: the oldest bytes go
                          Case{{"0123456789abcdef"}, "89abcdef", 16}, // one piece larger than the cap
                          Case{{"", ""}, "", 0}}) {
        ConsoleLog log(8);
        for (const std::string& piece : c.pieces) log.append(piece);
        EXPECT_EQ(log.text(), c.kept);
        EXPECT_EQ(log.received(), c.received);
    }
}

TEST(ConsoleLog, FloodStaysWithinTheCap) {
    ConsoleLog log(4096);
    std::string last;
    for (int i = 0; i < 20000; ++i) {
        last = "line " + std::to_string(i) + "\n";
        log.append(last);
        ASSERT_LE(log.text().size(), 4096u);
    }
    EXPECT_EQ(log.last_lines(2), "line 19998\nline 19999\n");
    EXPECT_EQ(log.last_lines(0), "");
    EXPECT_GT(log.received(), 100000u);
    ConsoleLog short_log(64);
    short_log.append("one\ntwo");
    EXPECT_EQ(short_log.last_lines(5), "one\ntwo");  // fewer lines than asked: all of them
    EXPECT_EQ(short_log.last_lines(1), "two");
}

// Whatever the guest sends, what console_lines keeps between chunks stays
// small, and a stage line in the middle of a flood is still seen.
TEST(ConsoleLines, UnfinishedLineAndEscapeCodeAreBounded) {
    std::string rest;
    size_t lines_seen = 0;
    for (int i = 0; i < 256; ++i) {
        for (const std::string& line : console_lines(std::string(4096, 'A'), rest)) {
            EXPECT_LE(line.size(), MAX_CONSOLE_LINE);
            ++lines_seen;
        }
        ASSERT_LE(rest.size(), MAX_CONSOLE_LINE);
    }
    EXPECT_GE(lines_seen, 255u);  // cut into lines, not held back for ever

    rest.clear();
    for (int i = 0; i < 64; ++i) {
        console_lines(i == 0 ? "\x1b[" + std::string(4096, '1') : std::string(4096, '1'), rest);
        ASSERT_LE(rest.size(), MAX_CONSOLE_LINE + MAX_ESCAPE_CODE);
    }

    rest.clear();
    const auto lines = console_lines(std::string(10000, 'x') + "\r\nLinux version 6.1.0-13-amd64\r\n", rest);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Linux version 6.1.0-13-amd64");
}

TEST(OverlayLimit, MessageNamesTheLimit) {
    EXPECT_EQ(overlay_limit_message(1024ULL * 1024 * 1024), "客户机写入超过 1024 MiB（临时覆盖层的上限），已停止");
    EXPECT_EQ(overlay_limit_message(8ULL * 1024 * 1024), "客户机写入超过 8 MiB（临时覆盖层的上限），已停止");
}

}  // namespace
}  // namespace grub_repair
