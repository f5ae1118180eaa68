// The window's standard fonts: DejaVu families, set before any widget is
// built. Only family and size change; everything else stays Qt's.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace grub_repair {

struct NamedFont {
    std::string role;         // "default", "text", "fixed", "menu", "heading"
    std::string family;
    int point_size = 10;
    // Widget classes whose font this role sets; empty: the application font.
    std::vector<std::string> widget_classes;
};

// The five roles in the order they are set.
const std::vector<NamedFont>& safe_font_table();

// Sets one role's font on the running QApplication; throws when it cannot.
void set_named_font(const NamedFont& font);

// Hands every role of the table to `setter`, one by one; a role that fails
// is skipped and the next one is still tried.
void apply_safe_fonts(const std::function<void(const NamedFont&)>& setter);

// apply_safe_fonts(set_named_font); never fails.
void setup_safe_fonts();

}  // namespace grub_repair
