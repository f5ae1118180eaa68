// The window on small screens and at large scale factors (a netbook's
// 1024×600, 150 % or 200 % scaling): its size and minimum size shrink to
// what the screen offers, and the page scrolls in both directions where it
// does not fit.
#pragma once

#include <QRect>

class QWidget;

namespace grub_repair {

// Shrinks `window`'s size and minimum size to `available` (logical pixels,
// the screen's free area); never grows them.
void fit_window_to_screen(QWidget* window, const QRect& available);
// The same for the screen the window is on.
void fit_window_to_screen(QWidget* window);

}  // namespace grub_repair
