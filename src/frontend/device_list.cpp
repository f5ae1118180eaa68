/*
 * A read-only combo box that paints its current entry shortened in the middle to the width the
 * style leaves for text, and offers the full entry as a tooltip.
 */
#include "device_list.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace grub_repair {

DeviceList::DeviceList(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    connect(this, &QComboBox::currentIndexChanged, this, [this] { setToolTip(currentText()); });
}

int DeviceList::text_width() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
}

QString DeviceList::shown_text() const {
    return fontMetrics().elidedText(currentText(), Qt::ElideMiddle, text_width());
}

void DeviceList::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Only this painting copy is shortened; currentText() stays whole for code that looks entries
    // up by it.
    option.currentText = shown_text();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace grub_repair
