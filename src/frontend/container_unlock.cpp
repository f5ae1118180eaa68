// Choosing a locked LUKS container: the passphrase dialog, the unlock on a
// worker thread, the rescan and the choice of the system volume inside.
#include <string.h>

#include <algorithm>

#include <QComboBox>
#include <QPushButton>

#include "dialogs.h"
#include "grub_repair_app.h"

namespace grub_repair {

namespace {

// The volume most likely to hold a system among those that came out of a
// container: a name ending in "root" first, then any file system that can
// be mounted as a root.
int system_volume_entry(const QComboBox* combo, const std::map<std::string, PartitionInfo>& records,
                        const std::vector<std::string>& new_devices) {
    int fallback = -1;
    for (int index = 0; index < combo->count(); ++index) {
        auto record = records.find(combo->itemText(index).toStdString());
        if (record == records.end()) continue;
        const PartitionInfo& r = record->second;
        if (std::find(new_devices.begin(), new_devices.end(), r.name()) == new_devices.end()) continue;
        const std::string fstype = r.fstype().value_or("");
        if (fstype.empty() || fstype == "swap" || fstype == "LVM2_member" || fstype == "crypto_LUKS") continue;
        const std::string name = r.name();
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, "root") == 0) return index;
        if (fallback < 0) fallback = index;
    }
    return fallback;
}

std::string describe(const PartitionInfo& container) {
    std::string text = container.name();
    if (auto label = container.text("label"); label && !label->empty()) text += "（标签 " + *label + "）";
    if (auto uuid = container.text("uuid"); uuid && !uuid->empty()) text += "\nUUID: " + *uuid;
    return text;
}

}  // namespace

void GrubRepairApp::unlock_container(const PartitionInfo& container) {
    if (unlock_running_) return;
    const std::string device = container.name();
    if (repair_running()) {
        // The run closes what was unlocked at its end: a container opened
        // meanwhile would be closed under the user's feet.
        log_message("修复进行中，结束后再解锁 " + device, "warning");
        return;
    }
    std::optional<std::string> passphrase =
        dialogs.ask_passphrase("解锁加密卷", "LUKS 加密卷 " + describe(container) +
                                                "\n\n输入密码解锁后，可以选择其中的系统分区。");
    if (!passphrase) {
        log_message("已取消解锁 " + device, "info");
        return;
    }
    log_message("正在解锁 " + device + "...", "info");
    unlock_running_ = true;
    set_buttons_enabled(false);
    if (unlock_worker_.joinable()) unlock_worker_.join();  // it has posted its answer
    // cryptsetup may take many seconds to derive the key: never on the GUI thread.
    unlock_worker_ = std::thread([this, device, container, secret = std::move(*passphrase),
                                  call = unlock_call, opened = unlocked]() mutable {
        UnlockResult result;
        try {
            result = call(*opened, device, secret);
        } catch (const std::exception& e) {
            result.status = UnlockStatus::Failed;
            result.error = std::string("无法解锁 ") + device + ": " + e.what();
        }
        if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
        post_to_gui([this, device, container, result] {
            unlock_running_ = false;
            set_buttons_enabled(true);
            if (result.status == UnlockStatus::WrongPassphrase) {
                dialogs.show_message(DialogKind::Error, "密码错误", result.error);
                unlock_container(container);  // another try
                return;
            }
            unlock_finished(device, result);
        });
    });
}

void GrubRepairApp::unlock_finished(const std::string& device, const UnlockResult& result) {
    if (result.status == UnlockStatus::Failed) {
        log_message(result.error, "error");
        dialogs.show_message(DialogKind::Error, "解锁失败", result.error);
        return;
    }
    std::string devices;
    for (const std::string& d : result.new_devices) devices += (devices.empty() ? "" : ", ") + d;
    log_message((result.status == UnlockStatus::AlreadyOpen ? "已是解锁状态: " : "已解锁: ") + device +
                    "，新设备: " + devices,
                "success");
    scan_partitions_gui();
    const int entry = system_volume_entry(root_partition_combo, all_partitions_data, result.new_devices);
    if (entry < 0) return;
    root_partition_combo->setCurrentIndex(entry);
    on_root_partition_selected();
}

}  // namespace grub_repair
