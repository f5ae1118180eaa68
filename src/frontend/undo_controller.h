// One undo run on a worker thread. The run lists what it will restore in
// its question, which the GUI thread shows and waits for.
#pragma once

#include <QObject>
#include <atomic>
#include <thread>

#include "window_calls.h"
#include "window_link.h"

namespace grub_repair {

class UndoController : public QObject {
    Q_OBJECT
public:
    UndoController(WindowLink link, UndoCall call);
    ~UndoController() override;

    // GUI thread: starts the run on the devices in `inputs`.
    void start(const UndoInputs& inputs);
    bool running() const { return running_.load(); }

signals:
    // Posted before the run's first line: the view starts afresh.
    void started();
    void finished();

private:
    WindowLink link_;
    UndoCall call_;
    std::atomic<bool> running_{false};
    std::thread worker_;
};

}  // namespace grub_repair
