#pragma once

#include <QComboBox>

namespace grub_repair {

// A read-only list of devices. An entry too long for the box is cut in
// the middle, so both the device's name at the start and the container it
// came from at the end ("… ← /dev/nvme0n1p3") stay readable; the whole
// entry is the box's tooltip.
class DeviceList : public QComboBox {
public:
    explicit DeviceList(QWidget* parent = nullptr);

    // The current entry as the box shows it in its text area.
    QString shown_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int text_width() const;
};

}  // namespace grub_repair
