// The mouse wheel scrolls the page, whatever widget of the window it is
// turned over: a drop-down list does not change its choice. The log view
// scrolls its own text as well.
#pragma once

#include <QObject>
#include <QPointer>

class QScrollArea;
class QWidget;

namespace grub_repair {

// Scroll units for a wheel delta: -delta / 120, truncated toward zero.
int wheel_scroll_units(int delta);

class WheelScroller : public QObject {
    Q_OBJECT
public:
    // Watches every widget of `window`; installs itself on the application.
    WheelScroller(QWidget* window, QScrollArea* page, QWidget* self_scrolling = nullptr);
    ~WheelScroller() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool belongs_to_window(QObject* watched) const;
    void forward_to_self_scrolling(QObject* watched, QEvent* event);

    QPointer<QWidget> window_;
    QPointer<QScrollArea> page_;
    QPointer<QWidget> self_scrolling_;
    bool forwarding_ = false;
};

}  // namespace grub_repair
