/*
 * Lays out rows of UTF-8 text in columns that line up on a terminal. A first pass finds the widest
 * cell of each column, header included, and a second pads the cells to those widths. Padding is
 * counted in terminal columns, not bytes, so Chinese headers and ASCII device names align.
 */
#include "scan_table.h"

#include <algorithm>

namespace grub_repair::cli {
namespace {

// Decodes one UTF-8 character at `i`, advancing it; invalid bytes count as one.
char32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length. For 盘 (E7 9B 98) it is 3: the mask 0x0F leaves 7,
    // and two steps of six bits give 0x76D8.
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, which keeps the loop below
    // inside it.
    if (i + length > text.size()) length = 1;
    char32_t cp = length == 1 ? byte : byte & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return cp;
}

bool is_wide(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
           (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1FAFF) ||
           (cp >= 0x20000 && cp <= 0x3FFFD);
}

std::string format_row(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                       const std::string& indent) {
    std::string line = indent;
    for (size_t c = 0; c < cells.size(); ++c) {
        line += cells[c];
        // Assumes no width is smaller than its cell, or the unsigned subtraction would wrap. "设备"
        // (4 columns) in a column 9 wide gets 7 blanks.
        if (c + 1 < cells.size()) line += std::string(widths[c] - display_width(cells[c]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
}

}  // namespace

size_t display_width(std::string_view text) {
    size_t width = 0;
    // "LUKS🔒" gives 6: four narrow letters and one wide sign.
    for (size_t i = 0; i < text.size();) width += is_wide(next_code_point(text, i)) ? 2 : 1;
    return width;
}

std::string format_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
    std::vector<size_t> widths(header.size(), 0);
    for (size_t c = 0; c < header.size(); ++c) widths[c] = display_width(header[c]);
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c) {
            widths[c] = std::max(widths[c], display_width(row[c]));
        }
    }
    std::string out = format_row(header, widths, indent);
    for (const auto& row : rows) out += format_row(row, widths, indent);
    return out;
}

}  // namespace grub_repair::cli
