// The UTF-8 helpers on text that is not valid UTF-8.
#include "core/text_util.h"

#include <gtest/gtest.h>

#include <string>

using namespace grub_repair;

namespace {

struct PrefixCase {
    const char* name;
    std::string text;
    size_t max_chars;
    std::string prefix;
};

// Found by the fuzzer: a byte that can lead a sequence but is followed by
// no continuation bytes took the next bytes into its "character", so a cut
// to N characters could hand on up to 4 N bytes, more characters than
// utf8_length counts.
TEST(Utf8Prefix, StrayLeadByteDoesNotSwallowTheBytesAfterIt) {
    const PrefixCase cases[] = {
        {"lead of four, then ASCII", "\xF0" "abc", 1, "\xF0"},
        {"lead of three, then ASCII", "\xE4" "ab", 2, "\xE4" "a"},
        {"cut short at the end", "a\xE4\xB8", 2, "a\xE4"},
        {"overlong form", "\xE0\x80\x80z", 3, "\xE0\x80\x80"},
        {"valid text is cut by characters", "修复GRUB", 3, "修复G"},
        {"valid text shorter than the cut", "✓ ok", 10, "✓ ok"},
    };
    for (const auto& c : cases) {
        const std::string got = utf8_prefix(c.text, c.max_chars);
        EXPECT_EQ(got, c.prefix) << c.name;
        EXPECT_LE(utf8_length(got), c.max_chars) << c.name;
    }
}

}  // namespace
