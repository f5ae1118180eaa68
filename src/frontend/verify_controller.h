// The check of a repaired disk in a throw-away virtual machine: the worker
// thread, a log line per stage reached, the result in a dialog. It can be
// stopped.
#pragma once

#include <QObject>
#include <atomic>
#include <thread>

#include "window_calls.h"
#include "window_link.h"

namespace grub_repair {

inline constexpr const char* VERIFY_BUTTON_TEXT = "🖥 在虚拟机中验证启动";

class VerifyController : public QObject {
    Q_OBJECT
public:
    VerifyController(WindowLink link, VerifyRunner runner, VerifyCalls calls);
    // Stops a running check and waits for it.
    ~VerifyController() override;

    // GUI thread: boots `inputs.disk`; nothing when a check runs already.
    void start(const VerifyInputs& inputs);
    // Any thread: asks the running check to stop.
    void cancel() { stop_ = true; }
    bool running() const { return running_.load(); }

signals:
    void started();
    // Before the result's dialog (GUI thread).
    void finished();

private:
    WindowLink link_;
    VerifyRunner runner_;
    VerifyCalls calls_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

}  // namespace grub_repair
