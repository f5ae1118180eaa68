/*
 * Hands the rows of a fixed font table one by one to a setter; at start-up that setter changes
 * fonts on the running QApplication. It throws when it cannot work and the loop swallows that per
 * row, so the setter can be strict while start-up goes on. Row order matters: the application font
 * is set first, and the rows after it cover single widget classes.
 */
#include "safe_fonts.h"

#include <QApplication>
#include <QFont>
#include <QString>
#include <stdexcept>

namespace grub_repair {

const std::vector<NamedFont>& safe_font_table() {
    static const std::vector<NamedFont> table = {
        {"default", "DejaVu Sans", 10, {}},
        {"text", "DejaVu Sans", 10, {"QLineEdit", "QComboBox", "QAbstractItemView"}},
        {"fixed", "DejaVu Sans Mono", 10, {"QPlainTextEdit"}},
        {"menu", "DejaVu Sans", 10, {"QMenu", "QMenuBar"}},
        {"heading", "DejaVu Sans", 12, {"QHeaderView"}},
    };
    return table;
}

namespace {

QFont with_family_and_size(QFont font, const NamedFont& named) {
    font.setFamilies({QString::fromStdString(named.family)});
    font.setPointSize(named.point_size);
    return font;
}

}  // namespace

void set_named_font(const NamedFont& named) {
    if (QApplication::instance() == nullptr) throw std::runtime_error("no QApplication");
    if (named.family.empty() || named.point_size <= 0) throw std::invalid_argument("bad font " + named.role);
    if (named.widget_classes.empty()) {
        QApplication::setFont(with_family_and_size(QApplication::font(), named));
        return;
    }
    for (const auto& class_name : named.widget_classes) {
        // Starting from the class's present font keeps its weight and style; only family and size
        // are replaced.
        QFont current = QApplication::font(class_name.c_str());
        QApplication::setFont(with_family_and_size(current, named), class_name.c_str());
    }
}

void apply_safe_fonts(const std::function<void(const NamedFont&)>& setter) {
    for (const auto& named : safe_font_table()) {
        try {
            setter(named);
        } catch (...) {
            // One font that cannot be set does not stop the others.
        }
    }
}

void setup_safe_fonts() {
    // Catches what fails outside the per-row try, such as building the table on its first use.
    try {
        apply_safe_fonts(set_named_font);
    } catch (...) {
        // Start-up goes on with whatever fonts are in place.
    }
}

}  // namespace grub_repair
