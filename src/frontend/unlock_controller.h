// Opening a locked LUKS container: the passphrase dialog (again after a
// wrong passphrase), the unlock on a worker thread (cryptsetup may take
// many seconds to derive the key), the result in the log. Cancel opens
// nothing.
#pragma once

#include <QObject>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "window_calls.h"
#include "window_link.h"

namespace grub_repair {

class UnlockController : public QObject {
    Q_OBJECT
public:
    // What is opened goes into `unlocked`, which the window shares with
    // the repair (its end closes them).
    UnlockController(WindowLink link, UnlockCall call, std::shared_ptr<UnlockedContainers> unlocked);
    ~UnlockController() override;

    // GUI thread: asks for the passphrase of `container` and unlocks it.
    void unlock(const PartitionInfo& container);
    bool running() const { return running_; }

signals:
    // An unlock started or ended (GUI thread).
    void running_changed(bool running);
    // The container is open; `new_devices` came out of it (GUI thread).
    void unlocked(const std::vector<std::string>& new_devices);

private:
    void finished(const std::string& device, const UnlockResult& result);

    WindowLink link_;
    UnlockCall call_;
    std::shared_ptr<UnlockedContainers> opened_;
    std::thread worker_;
    bool running_ = false;
};

}  // namespace grub_repair
