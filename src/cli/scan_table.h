// Aligned text tables for the terminal; widths count East Asian wide
// characters as two columns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grub_repair::cli {

// Terminal columns that a UTF-8 text takes.
size_t display_width(std::string_view text);

// The header and the rows, each cell padded to its column's width, columns
// two blanks apart, every line indented by `indent` and ended by a line feed.
// Trailing blanks are left off.
std::string format_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows, const std::string& indent = "  ");

}  // namespace grub_repair::cli
