// The fixed texts of a closed set: a table of (value, name) pairs, and the
// two look-ups every such set offers, `<set>_name` and `parse_<set>`.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace grub_repair {

template <typename Enum>
struct EnumName {
    Enum value;
    std::string_view name;
};

// The name of `value`; "?" for a value the table lacks.
template <typename Enum, std::size_t N>
constexpr std::string_view name_in(const EnumName<Enum> (&names)[N], Enum value) {
    for (const auto& n : names)
        if (n.value == value) return n.name;
    return "?";
}

// The value named `name`; no value for a name the table lacks.
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> parse_in(const EnumName<Enum> (&names)[N], std::string_view name) {
    for (const auto& n : names)
        if (n.name == name) return n.value;
    return std::nullopt;
}

}  // namespace grub_repair
