// What an operation's controller reaches of the window: the GUI thread's
// event queue, the log view and the dialogs. Nothing else of the window.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <string>
#include <utility>

namespace grub_repair {

class Dialogs;

struct WindowLink {
    // Lives on the GUI thread; work posted to it runs there, in posting order.
    QObject* gui;
    Dialogs& dialogs;
    // Any thread: posts one line to the log view (message, level).
    std::function<void(const std::string&, const std::string&)> log;

    // Any thread: runs `work` on the GUI thread after what was posted before.
    void post(std::function<void()> work) const {
        QMetaObject::invokeMethod(gui, std::move(work), Qt::QueuedConnection);
    }
};

}  // namespace grub_repair
