/*
 * Opens LUKS containers with cryptsetup, activates the volume groups inside and undoes both in
 * reverse order. An unlock reads the header's UUID, derives the mapping name from it, looks for a
 * mapping that is already there and only then uses the passphrase. Containers opened here enter
 * `opened_`, the record that closing and renaming work from. One mutex guards that record and is
 * held while the commands run, so a call from another thread waits until the whole operation is
 * over.
 */
#include "storage/luks_unlock.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/command_runner.h"
#include "core/device_path.h"
#include "core/log.h"
#include "core/secret_memory.h"
#include "core/text_util.h"
#include "storage/luks_mapping_name.h"

namespace grub_repair {
namespace {

using nlohmann::json;

constexpr int QUICK_TIMEOUT = 30;  // seconds: lsblk, luksUUID, udevadm

// lsblk prints an opened mapping and logical volumes by their names below
// /dev/mapper; "dm-N" has no name there.
std::string mapped_path(const std::string& name) {
    // "vg-root" becomes "/dev/mapper/vg-root", while "dm-3" becomes "/dev/dm-3".
    return starts_with(name, "dm-") ? "/dev/" + name : "/dev/mapper/" + name;
}

void collect_below(const json& device, std::vector<std::string>& out) {
    auto children = device.find("children");
    if (children == device.end() || !children->is_array()) return;
    for (const json& child : *children) {
        if (!child.is_object()) continue;
        auto name = child.find("name");
        if (name == child.end() || !name->is_string()) continue;
        const std::string path = mapped_path(name->get<std::string>());
        // lsblk can show the same volume under several parents; keeping the first sighting avoids
        // duplicates and preserves the depth-first order.
        if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
        collect_below(child, out);
    }
}

// The container's UUID as its header gives it; empty when it is no LUKS
// container (or cryptsetup is missing).
std::string container_uuid(const std::string& device, std::string& error) {
    CommandResult uuid = run_command({"cryptsetup", "luksUUID", device}, "读取 LUKS UUID: " + device, QUICK_TIMEOUT);
    if (!uuid.success) {
        // With a return code, cryptsetup ran and rejected the device; without one there is no
        // verdict on the device, so the error text is passed on instead.
        error = uuid.return_code ? "不是 LUKS 加密卷: " + device : "无法读取 " + device + " 的 LUKS 头: " + uuid.stderr_text;
        return "";
    }
    std::string text = trim(uuid.stdout_text);
    // The UUID becomes part of the mapping name and of paths below /dev/mapper, so anything but
    // hex digits and dashes is refused.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
    if (!plain) {
        error = "无法识别 " + device + " 的 LUKS UUID";
        return "";
    }
    return text;
}

// udev creates device nodes and links asynchronously, so paths may lag behind the command that
// caused them. The tool's own limit of 20 seconds lies below the 30 of the runner, which lets it
// give up by itself first.
void settle() { run_command({"udevadm", "settle", "--timeout=20"}, "等待设备就绪", QUICK_TIMEOUT); }

// Closes one container: its volume groups, the last activated first, then
// the mapping. Failures are collected in `problems`.
void close_one(const OpenedContainer& container, std::vector<std::string>& problems) {
    // Groups go before the mapping: active logical volumes keep it in use, and cryptsetup would
    // refuse to close it. A group that fails is noted, and the close is tried all the same.
    for (auto vg = container.volume_groups.rbegin(); vg != container.volume_groups.rend(); ++vg) {
        OpResult off = deactivate_volume_group(*vg);
        if (!off.ok) {
            log_warning(off.error);
            problems.push_back("卷组 " + vg->name + " 仍处于活动状态（可运行 " + volume_group_off_text(*vg) + "）");
        }
    }
    CommandResult closed =
        run_command({"cryptsetup", "close", container.mapping}, "关闭加密卷 " + container.mapping, QUICK_TIMEOUT * 4);
    if (closed.success) {
        log_info("已关闭加密卷: " + container.device + " (" + container.mapping + ")");
    } else {
        problems.push_back("加密卷 " + container.mapping + " 仍处于打开状态（可运行 cryptsetup close " +
                           container.mapping + "）");
    }
}

// After a failed open: a mapping that came up all the same (a time-out
// that struck after the kernel had set it up) is closed again.
void close_if_open(const std::string& device, const std::string& mapping) {
    const std::string path = "/dev/mapper/" + mapping;
    const std::vector<std::string> below = devices_below(device);
    // unlock_locked() saw nothing below the device before it tried to open it, so a mapping found
    // here now came from that attempt. Looking below this device also keeps a mapping of the same
    // name elsewhere from being closed.
    if (std::find(below.begin(), below.end(), path) == below.end()) return;
    log_warning("解锁未完成，但映射已出现，关闭: " + mapping);
    std::vector<std::string> problems;
    // The group list is empty because activation starts only after a successful open.
    close_one({device, mapping, "", {}}, problems);
    for (const std::string& p : problems) log_error(p);
}

}  // namespace

std::string wrong_passphrase_text(const std::string& device) { return "密码错误，无法解锁 " + device; }

std::vector<std::string> devices_below(const std::string& device) {
    std::vector<std::string> out;
    CommandResult lsblk =
        run_command({"lsblk", "-J", "-o", "NAME,TYPE", device}, "列出加密卷下的设备: " + device, QUICK_TIMEOUT);
    if (!lsblk.success) return out;
    try {
        json document = json::parse(lsblk.stdout_text);
        auto devices = document.find("blockdevices");
        if (devices == document.end() || !devices->is_array()) return out;
        for (const json& top : *devices) {
            // The top entry is the container itself and is left out; the list starts with its
            // children.
            if (top.is_object()) collect_below(top, out);
        }
    } catch (const std::exception& e) {
        // Malformed JSON fails before anything is collected, so the caller gets an empty list, as
        // for a closed container.
        log_warning(std::string("解析 lsblk 输出失败: ") + e.what());
    }
    return out;
}

UnlockResult UnlockedContainers::unlock(const std::string& device, const std::string& passphrase) {
    const SecretHold held;
    std::lock_guard<std::mutex> lock(mutex_);
    UnlockResult result = unlock_locked(device, passphrase);
    // Errors are logged here once, so the early returns in unlock_locked() only have to fill in
    // the result.
    if (result.status == UnlockStatus::WrongPassphrase || result.status == UnlockStatus::Failed)
        log_error(result.error);
    return result;
}

UnlockResult UnlockedContainers::unlock_locked(const std::string& device, const std::string& passphrase) {
    UnlockResult result;
    if (closing_) {
        result.error = "正在停止，不再解锁 " + device;
        return result;
    }
    log_step("解锁加密卷", device);
    if (!validate_device_path(device)) {
        result.error = "无效的设备路径: " + device;
        return result;
    }
    const std::string uuid = container_uuid(device, result.error);
    // container_uuid() has already put the reason into `result.error`, and the status is Failed by
    // default.
    if (uuid.empty()) return result;
    const std::string mapping = default_mapping_name(uuid);

    // Open before: used as it is and left open at the end.
    std::vector<std::string> below = devices_below(device);
    // This comes before the passphrase is looked at, so an open container is accepted even with an
    // empty one. It is not added to `opened_`, which is why close_all() leaves it alone.
    if (!below.empty()) {
        log_info(device + " 已解锁，沿用: " + below.front());
        result.status = UnlockStatus::AlreadyOpen;
        result.mapping_path = below.front();
        result.new_devices = below;
        return result;
    }
    if (passphrase.empty()) {
        result.status = UnlockStatus::WrongPassphrase;
        result.error = "密码为空，无法解锁 " + device;
        return result;
    }

    RunOptions secret;
    secret.input = passphrase;
    secret.secret_input = true;
    // With "--key-file=-" cryptsetup reads standard input to its end and counts a newline as part
    // of the key, so the input must be the passphrase alone.
    CommandResult opened = run_command({"cryptsetup", "open", "--type", "luks", "--key-file=-", device, mapping},
                                       "解锁 " + device, open_timeout_, secret);
    // Done before the outcome is examined, so that each return below leaves with this copy already
    // wiped.
    wipe_secret(*secret.input);
    if (!opened.success) {
        if (opened.return_code == CRYPTSETUP_WRONG_PASSPHRASE) {
            result.status = UnlockStatus::WrongPassphrase;
            result.error = wrong_passphrase_text(device);
        } else {
            result.error = "无法解锁 " + device + ": " + trim(opened.stderr_text);
            // Any other outcome, a time-out included, may have left a mapping behind, which is not
            // in the record and so must be closed here.
            close_if_open(device, mapping);
        }
        return result;
    }
    OpenedContainer record{device, mapping, uuid, {}};
    // Recorded before the groups are handled, so close_all() knows the mapping whatever happens in
    // the steps below.
    opened_.push_back(record);
    result.status = UnlockStatus::Opened;
    result.mapping_path = "/dev/mapper/" + mapping;
    log_success("✓ 已解锁 " + device + " -> " + result.mapping_path);

    settle();
    for (const VolumeGroup& vg : volume_groups_on(result.mapping_path)) {
        // Recorded before it runs: a half-done activation is undone as well.
        opened_.back().volume_groups.push_back(vg);
        OpResult on = activate_volume_group(vg);
        // A group that fails to activate is only a warning: the container stays open, and the
        // status remains Opened.
        if (on.ok) log_success("✓ 已激活卷组 " + volume_group_label(vg));
        else log_warning(on.error);
    }
    // Activation creates new nodes for the logical volumes, so a second wait is needed before they
    // are listed.
    if (!opened_.back().volume_groups.empty()) settle();
    result.new_devices = devices_below(device);
    // lsblk may fail although the mapping is open; callers still get at least the mapping itself.
    if (result.new_devices.empty()) result.new_devices.push_back(result.mapping_path);
    for (const std::string& dev : result.new_devices) log_info("  新设备: " + dev);
    return result;
}

OpResult UnlockedContainers::close_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    if (opened_.empty()) return {true, ""};
    log_step("关闭加密卷", "按打开的相反顺序");
    std::vector<std::string> problems;
    for (auto it = opened_.rbegin(); it != opened_.rend(); ++it) close_one(*it, problems);
    // The record is dropped even if something could not be closed: a later call does not try it
    // again, and the returned error is what names it.
    opened_.clear();
    closing_ = false;
    if (problems.empty()) return {true, ""};
    std::string error = join(problems, "；");
    log_warning(error);
    return {false, error};
}

OpResult rename_mapping(const std::string& from, const std::string& to) {
    if (!is_usable_mapping_name(to)) return {false, "映射名不可用，保持 " + from + ": " + to};
    CommandResult moved =
        run_command({"dmsetup", "rename", from, to}, "重命名加密卷映射 " + from + " -> " + to, QUICK_TIMEOUT);
    if (!moved.success)
        return {false, "无法把加密卷映射 " + from + " 改名为 " + to + ": " + trim(moved.stderr_text)};
    // The link under the new name is made by udev, and callers are handed that path next.
    settle();
    return {true, ""};
}

std::vector<UnlockedContainers::Rename> UnlockedContainers::rename_mappings(
    const std::function<std::optional<std::string>(const OpenedContainer&)>& name_for) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Rename> renamed;
    for (OpenedContainer& container : opened_) {
        // `name_for` runs with `mutex_` held, and std::mutex is not recursive, so it must not call
        // back into this object.
        const std::optional<std::string> name = name_for(container);
        if (!name || *name == container.mapping) continue;
        OpResult moved = rename_mapping(container.mapping, *name);
        if (!moved.ok) {
            log_warning(moved.error);
            continue;
        }
        log_success("✓ 加密卷映射已按目标系统的 /etc/crypttab 改名: " + container.mapping + " -> " + *name);
        // Must come before the record is updated, because the old path is built from
        // `container.mapping`.
        renamed.push_back({"/dev/mapper/" + container.mapping, "/dev/mapper/" + *name});
        container.mapping = *name;
    }
    return renamed;
}

bool UnlockedContainers::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_.empty();
}

std::vector<OpenedContainer> UnlockedContainers::opened() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock: the caller gets a snapshot that later unlocks or renames do not
    // change.
    return opened_;
}

}  // namespace grub_repair
