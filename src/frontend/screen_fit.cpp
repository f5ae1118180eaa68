/*
 * Caps a window's size and minimum size to the free area, width and height separately: 1100×500 in
 * 1024×560 becomes 1024×500.
 */
#include "screen_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace grub_repair {

void fit_window_to_screen(QWidget* window, const QRect& available) {
    if (available.isEmpty()) return;
    const QSize room = available.size();
    // The minimum shrinks first, as Qt would not resize below the old one.
    window->setMinimumSize(window->minimumSize().boundedTo(room));
    window->resize(window->size().boundedTo(room));
}

void fit_window_to_screen(QWidget* window) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) fit_window_to_screen(window, screen->availableGeometry());
}

}  // namespace grub_repair
