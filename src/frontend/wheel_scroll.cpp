/*
 * Turns wheel events over one window's widgets into movement of the page's vertical scroll bar,
 * through a filter on the whole application. The filter consumes the event, so the widget under
 * the pointer does not act on it. If that widget is the self-scrolling area or lies inside it, the
 * event is also re-sent to that area's own scroll bar.
 */
#include "wheel_scroll.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

namespace grub_repair {

// A delta of 120 gives -1 (up), -240 gives 2, and 60 gives 0, so a delta smaller than 120 does not
// move the page.
int wheel_scroll_units(int delta) { return -delta / 120; }

WheelScroller::WheelScroller(QWidget* window, QScrollArea* page, QWidget* self_scrolling)
    : QObject(window), window_(window), page_(page), self_scrolling_(self_scrolling) {
    qApp->installEventFilter(this);
}

WheelScroller::~WheelScroller() {
    if (qApp != nullptr) qApp->removeEventFilter(this);
}

bool WheelScroller::belongs_to_window(QObject* watched) const {
    auto* widget = qobject_cast<QWidget*>(watched);
    return widget != nullptr && window_ != nullptr && widget->window() == window_;
}

void WheelScroller::forward_to_self_scrolling(QObject* watched, QEvent* event) {
    auto* area = qobject_cast<QAbstractScrollArea*>(self_scrolling_.data());
    auto* widget = qobject_cast<QWidget*>(watched);
    if (area == nullptr || widget == nullptr) return;
    if (widget != area && !area->isAncestorOf(widget)) return;
    // sendEvent passes through the application's filters before it returns; without the flag, the
    // scroll bar's event would come back here and recurse without end.
    forwarding_ = true;
    QApplication::sendEvent(area->verticalScrollBar(), event);
    forwarding_ = false;
}

bool WheelScroller::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Wheel || forwarding_ || !belongs_to_window(watched) || page_ == nullptr)
        return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    int units = wheel_scroll_units(wheel->angleDelta().y());
    QScrollBar* bar = page_->verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
    forward_to_self_scrolling(watched, event);
    return true;
}

}  // namespace grub_repair
