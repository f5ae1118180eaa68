// Small text helpers shared by the backend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grub_repair {

bool is_valid_utf8(std::string_view text);
// At most `max_chars` UTF-8 characters from the start of `text`.
std::string utf8_prefix(std::string_view text, size_t max_chars);
// CR LF and lone CR become LF.
std::string fold_line_ends(std::string_view text);
std::string trim(std::string_view text);
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view needle);
std::vector<std::string> split_lines(std::string_view text);
std::vector<std::string> split_whitespace(std::string_view text);
std::string join(const std::vector<std::string>& words, std::string_view separator);
// A word as a shell reads it back, for a command line shown to the user:
// quoted (shell_quote) only when it holds anything but letters, digits and
// "@%+=:,./_-", and when it is empty.
std::string shell_word(const std::string& word);

// Number of UTF-8 characters; a byte that is no part of a valid sequence
// counts as one.
size_t utf8_length(std::string_view text);
// True when the text holds a control character: C0 (tab and line feed
// included), DEL or C1 (U+0080 to U+009F).
bool has_control_characters(std::string_view text);
// The text as a terminal may show it: control characters other than tab
// and line feed become "\x1b" (C0, DEL) or "\u009b" (C1), and bytes that are
// no part of valid UTF-8 become "\xff". Everything else is unchanged.
std::string escape_control_characters(std::string_view text);
// `chinese` followed by `word`, with a space between them when the word
// begins with a Latin letter or digit ("它现在是 Windows 的…").
std::string cjk_then(std::string_view chinese, std::string_view word);

}  // namespace grub_repair
