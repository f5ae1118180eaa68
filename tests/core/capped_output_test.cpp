// Command output kept within a bound: the head and the tail stay, the
// middle goes, and a line says how much; a child that prints without end
// costs no more memory than the bound.
#include "core/capped_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/child_process.h"

using namespace grub_repair;

namespace {

// Head 4 bytes, tail 3 bytes; the same bytes in one piece or in several.
TEST(CappedOutput, KeepsHeadAndTailAndSaysWhatWasCut) {
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string text;
    } cases[] = {
        {"nothing", {}, ""},
        {"below the bound", {"abc"}, "abc"},
        {"exactly the bound", {"abcd", "efg"}, "abcdefg"},
        {"one byte over", {"abcdefgh"}, "abcd" + output_cut_notice(1) + "fgh"},
        {"one long piece", {"0123456789abcdef"}, "0123" + output_cut_notice(9) + "def"},
        {"many small pieces", {"01", "23", "45", "67", "89", "ab", "cd", "ef"}, "0123" + output_cut_notice(9) + "def"},
        {"a long piece after a short tail", {"01234", "56789abcdef"}, "0123" + output_cut_notice(9) + "def"},
    };
    for (const auto& c : cases) {
        CappedOutput out(4, 3);
        for (const std::string& piece : c.pieces) out.append(piece.data(), piece.size());
        EXPECT_EQ(out.text(), c.text) << c.name;
        EXPECT_EQ(out.cut(), c.text.find("省略") != std::string::npos) << c.name;
    }
    EXPECT_EQ(output_cut_notice(9), "\n[输出过长，中间 9 字节已省略]\n");
}

// Many small reads past the tail's bound: the kept tail is always the last
// bytes, whatever the batch in which they were trimmed.
TEST(CappedOutput, TailIsTheLastBytesAcrossTrims) {
    CappedOutput out(2, 5);
    std::string all;
    for (int i = 0; i < 200000; ++i) {
        const std::string piece = std::to_string(i % 10);
        all += piece;
        out.append(piece.data(), piece.size());
    }
    EXPECT_EQ(out.left_out(), all.size() - 7);
    EXPECT_EQ(out.text(), all.substr(0, 2) + output_cut_notice(all.size() - 7) + all.substr(all.size() - 5));
}

// A child that floods its standard output and error: each keeps its head
// and tail, within the bound.
TEST(CappedOutput, FloodingChildIsCut) {
    ChildProcess child;
    const std::string script =
        "printf FIRST; head -c 12000000 /dev/zero | tr '\\0' x; printf LAST;"
        "printf ERRHEAD >&2; head -c 9000000 /dev/zero >&2; printf ERRTAIL >&2";
    ASSERT_EQ(child.start("/bin/sh", {"sh", "-c", script}), 0);
    const ChildRun run = child.communicate("", 60);
    ASSERT_FALSE(run.timed_out);
    EXPECT_TRUE(run.status.success());
    const std::size_t bound = OUTPUT_HEAD_BYTES + OUTPUT_TAIL_BYTES + 100;
    EXPECT_LE(run.out.size(), bound);
    EXPECT_LE(run.err.size(), bound);
    EXPECT_EQ(run.out.rfind("FIRST", 0), 0u);
    EXPECT_EQ(run.out.substr(run.out.size() - 4), "LAST");
    EXPECT_NE(run.out.find(output_cut_notice(12000000 + 9 - OUTPUT_HEAD_BYTES - OUTPUT_TAIL_BYTES)), std::string::npos);
    EXPECT_EQ(run.err.rfind("ERRHEAD", 0), 0u);
    EXPECT_EQ(run.err.substr(run.err.size() - 7), "ERRTAIL");
    EXPECT_NE(run.err.find("字节已省略]"), std::string::npos);
}

}  // namespace
