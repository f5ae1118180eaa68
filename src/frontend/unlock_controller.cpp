/*
 * Asks for a passphrase, tries to open one LUKS container on a worker thread and announces the
 * devices this gave. The dialogs and the running_ flag stay out of the worker, which gets its own
 * copies and shared pointers and posts its result back. That result leads to another question, an
 * error dialog or the unlocked signal.
 */
#include "unlock_controller.h"

#include <memory>
#include <utility>

#include "core/secret_memory.h"
#include "dialogs.h"

namespace grub_repair {

namespace {

std::string describe(const PartitionInfo& container) {
    std::string text = container.name();
    if (auto label = container.text("label"); label && !label->empty()) text += "（标签 " + *label + "）";
    if (auto uuid = container.text("uuid"); uuid && !uuid->empty()) text += "\nUUID: " + *uuid;
    return text;
}

}  // namespace

UnlockController::UnlockController(WindowLink link, UnlockCall call, std::shared_ptr<UnlockedContainers> unlocked)
    : link_(std::move(link)), call_(std::move(call)), opened_(std::move(unlocked)) {}

UnlockController::~UnlockController() {
    if (worker_.joinable()) worker_.join();
}

void UnlockController::unlock(const PartitionInfo& container) {
    // A request during a run is dropped, not queued.
    if (running_) return;
    const std::string device = container.name();
    // No core dump from the dialog's answer until the worker has wiped it.
    auto held = std::make_shared<SecretHold>();
    std::optional<std::string> passphrase =
        link_.dialogs.ask_passphrase("解锁加密卷", "LUKS 加密卷 " + describe(container) +
                                                      "\n\n输入密码解锁后，可以选择其中的系统分区。");
    if (!passphrase) {
        link_.log("已取消解锁 " + device, "info");
        return;
    }
    link_.log("正在解锁 " + device + "...", "info");
    running_ = true;
    emit running_changed(true);
    if (worker_.joinable()) worker_.join();  // it has posted its answer
    // One copy on the heap that the worker wipes; the dialog's answer is
    // wiped here.
    auto secret = std::make_shared<std::string>(*passphrase);
    // secret already holds its copy, so the dialog's string can go before the worker starts.
    wipe_secret(*passphrase);
    // mutable lets the worker reset its own held. The hold ends once both this copy and the one in
    // unlock() are gone.
    worker_ = std::thread([this, device, container, secret, held, call = call_, opened = opened_]() mutable {
        UnlockResult result;
        try {
            result = call(*opened, device, *secret);
        } catch (const std::exception& e) {
            result.status = UnlockStatus::Failed;
            result.error = std::string("无法解锁 ") + device + ": " + e.what();
        }
        // Reached after a std::exception as well, since the handler above turns it into a Failed
        // result.
        wipe_secret(*secret);
        held.reset();
        link_.post([this, device, container, result] {
            // Cleared before the retry below, or unlock() would return at its first check.
            running_ = false;
            emit running_changed(false);
            if (result.status == UnlockStatus::WrongPassphrase) {
                link_.dialogs.show_message(DialogKind::Error, "密码错误", result.error);
                unlock(container);  // another try
                return;
            }
            finished(device, result);
        });
    });
}

void UnlockController::finished(const std::string& device, const UnlockResult& result) {
    if (result.status == UnlockStatus::Failed) {
        link_.log(result.error, "error");
        link_.dialogs.show_message(DialogKind::Error, "解锁失败", result.error);
        return;
    }
    // AlreadyOpen comes here too, and its devices are announced in the same way as newly opened
    // ones.
    std::string devices;
    for (const std::string& d : result.new_devices) devices += (devices.empty() ? "" : ", ") + d;
    link_.log((result.status == UnlockStatus::AlreadyOpen ? "已是解锁状态: " : "已解锁: ") + device +
                  "，新设备: " + devices,
              "success");
    emit unlocked(result.new_devices);
}

}  // namespace grub_repair
