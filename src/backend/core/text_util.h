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

}  // namespace grub_repair
