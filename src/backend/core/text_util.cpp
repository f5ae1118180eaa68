/*
 * Turns text of uncertain quality, such as bytes read from files, into something that can be
 * split, compared, counted and shown. The functions hold no shared state, so calls may come in any
 * order, and those that return text build new strings. Character counting, cutting, the
 * control-character test and escaping walk the bytes through one decoder, which reports 0 for an
 * invalid position; the walkers then advance by a single byte, so they always finish. Trimming,
 * splitting, joining and case changes work on single bytes instead and do not check the encoding.
 */
#include "core/text_util.h"

#include <cctype>

#include "core/command_runner.h"

namespace grub_repair {

namespace {
// Length of the UTF-8 sequence starting with `lead`, 0 when it cannot lead.
size_t sequence_length(unsigned char lead) {
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
    // upwards would pass U+10FFFF, so these fall through to 0.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}
// The length of the valid UTF-8 sequence at `at` and its code point, or 0
// when no valid sequence starts there.
size_t decode_at(std::string_view s, size_t at, char32_t& code_point) {
    // Reads s[at] unchecked, so the caller must keep `at` below s.size(). `code_point` is written
    // only on success.
    auto c = static_cast<unsigned char>(s[at]);
    size_t len = sequence_length(c);
    if (len == 0 || at + len > s.size()) return 0;
    // The lead byte gives its low payload bits and each following byte adds six. E2 82 AC starts
    // as 0x2, becomes 0x82, then 0x20AC.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[at + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The lead byte alone cannot rule out every bad sequence; for four lead values the second byte
    // has a narrower range than 0x80 to 0xBF.
    auto c1 = static_cast<unsigned char>(len > 1 ? s[at + 1] : 0);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // > U+10FFFF
    code_point = cp;
    return len;
}

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = sequence_length(c);
        // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
        // from reading past the end.
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        auto c1 = static_cast<unsigned char>(len > 1 ? s[i + 1] : 0);
        // The same second-byte limits as in decode_at; the two must agree, or text accepted here
        // would be counted and escaped as stray bytes.
        if (c == 0xE0 && c1 < 0xA0) return false;               // overlong
        if (c == 0xED && c1 >= 0xA0) return false;              // surrogates
        if (c == 0xF0 && c1 < 0x90) return false;               // overlong
        if (c == 0xF4 && c1 >= 0x90) return false;              // > U+10FFFF
        i += len;
    }
    return true;
}

std::string utf8_prefix(std::string_view s, size_t max_chars) {
    size_t i = 0, chars = 0;
    // Counted as utf8_length counts: a byte that is no part of a valid
    // sequence is one character, so a stray lead byte cannot swallow the
    // bytes after it.
    while (i < s.size() && chars < max_chars) {
        char32_t cp = 0;
        size_t len = decode_at(s, i, cp);
        i += len == 0 ? 1 : len;
        ++chars;
    }
    return std::string(s.substr(0, std::min(i, s.size())));
}

std::string fold_line_ends(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            // Skipping the LF makes a CR LF pair one line end. CR CR LF still gives two, since the
            // first CR stands alone.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for a negative char other than EOF, which bytes
    // from 0x80 up can be.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            // A final line feed ends the last line and opens no new one: "a\n\n" gives "a" and "",
            // while "a" without a line feed still gives "a".
            if (start < s.size()) lines.emplace_back(s.substr(start));
            break;
        }
        lines.emplace_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t b = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // Trailing white space leaves i equal to b, and no empty word is added.
        if (i > b) words.emplace_back(s.substr(b, i - b));
    }
    return words;
}

std::string join(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        // Tests the index, not whether `out` is empty, so an empty first word keeps its separator:
        // "" and "a" joined with "," give ",a".
        if (i) out += sep;
        out += words[i];
    }
    return out;
}

size_t utf8_length(std::string_view s) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++chars) {
        char32_t cp = 0;
        size_t len = decode_at(s, i, cp);
        // Must step exactly as utf8_prefix does, so that lengths and cuts agree. The bytes E2 41
        // count as two: the stray lead, then "A".
        i += len == 0 ? 1 : len;
    }
    return chars;
}

bool has_control_characters(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t len = decode_at(s, i, cp);
        if (len != 0 && is_control(cp)) return true;
        i += len == 0 ? 1 : len;
    }
    return false;
}

std::string escape_control_characters(std::string_view s) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t len = decode_at(s, i, cp);
        if (len == 0) {
            auto byte = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
            ++i;
            continue;
        }
        if (is_control(cp) && cp != '\t' && cp != '\n') {
            // Two hex digits suffice because is_control accepts nothing above 0x9F.
            out += cp >= 0x80 ? "\\u00" : "\\x";
            out += HEX[(cp >> 4) & 0xF];
            out += HEX[cp & 0xF];
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string shell_word(const std::string& word) {
    // An empty word must be quoted, or it would vanish from the command line and shift the
    // arguments after it.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789@%+=:,./_-") == std::string::npos;
    return plain ? word : shell_quote(word);
}

std::string cjk_then(std::string_view chinese, std::string_view word) {
    std::string text(chinese);
    const bool latin = !word.empty() && (std::isalnum(static_cast<unsigned char>(word.front())) != 0);
    // A last byte of 0x80 or more belongs to a multi-byte character; text ending in ASCII, such as
    // a space or "(", gets no extra space.
    const bool ends_ascii = !text.empty() && static_cast<unsigned char>(text.back()) < 0x80;
    if (latin && !ends_ascii) text += ' ';
    text += word;
    return text;
}

}  // namespace grub_repair
