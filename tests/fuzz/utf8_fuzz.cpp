// The UTF-8 helpers on any bytes: a prefix is a prefix and never splits a
// character of valid text, the length counts what the prefix takes, the
// escaped text is valid UTF-8 without control characters but tab and line
// feed, and line-end folding leaves no carriage return.
#include <string>

#include "core/text_util.h"
#include "fuzz_support.h"

using namespace grub_repair;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    fuzz::quiet_log();
    if (size == 0) return 0;
    const size_t max_chars = data[0];
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    const bool valid = is_valid_utf8(text);
    const size_t length = utf8_length(text);
    FUZZ_CHECK(length <= text.size());

    const std::string prefix = utf8_prefix(text, max_chars);
    FUZZ_CHECK(text.substr(0, prefix.size()) == prefix);
    FUZZ_CHECK(utf8_length(prefix) <= max_chars);
    if (valid) {
        FUZZ_CHECK(is_valid_utf8(prefix));
        if (max_chars >= length) FUZZ_CHECK(prefix.size() == text.size());
    }

    const std::string escaped = escape_control_characters(text);
    FUZZ_CHECK(is_valid_utf8(escaped));
    for (char c : escaped) FUZZ_CHECK(c == '\t' || c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
    if (valid && !has_control_characters(text)) FUZZ_CHECK(escaped == text);

    const std::string folded = fold_line_ends(text);
    FUZZ_CHECK(folded.find('\r') == std::string::npos);
    for (const auto& line : split_lines(folded)) FUZZ_CHECK(line.find('\n') == std::string::npos);
    for (const auto& word : split_whitespace(text)) FUZZ_CHECK(!word.empty() && trim(word) == word);
    FUZZ_CHECK(to_lower_ascii(text).size() == text.size());
    return 0;
}
