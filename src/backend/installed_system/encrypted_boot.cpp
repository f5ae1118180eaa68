/*
 * Works out from lsblk's inverse device tree whether the target's root and /boot lie in LUKS
 * containers, and compares that with the target's GRUB settings and crypttab. check_encrypted_boot
 * drives it: it takes the devices from the mount layout, asks luks_container_of about them, and
 * hands the container found to the settings checks. A /boot in a container without the cryptodisk
 * setting is the one finding that gives a failed result; the others are logged. Nothing is written
 * to the target.
 */
#include "installed_system/encrypted_boot.h"

#include <exception>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"
#include "storage/luks_mapping_name.h"

namespace grub_repair {
namespace {

using nlohmann::json;

// Goes depth first and returns the first node whose FSTYPE is crypto_LUKS. In the inverse tree
// "children" are the devices underneath, so a logical volume leads to its mapping and then to the
// partition. The depth limit bounds the recursion whatever the input holds.
std::optional<LuksContainer> find_container(const json& device, int depth) {
    if (!device.is_object() || depth > 64) return std::nullopt;
    // lsblk gives null for a column without a value; reading such a key as an empty string avoids
    // the exception that a direct get would throw.
    auto text = [&device](const char* key) {
        auto it = device.find(key);
        return it != device.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (text("fstype") == "crypto_LUKS") return LuksContainer{"/dev/" + text("name"), text("uuid")};
    auto children = device.find("children");
    if (children == device.end() || !children->is_array()) return std::nullopt;
    for (const json& child : *children) {
        if (auto found = find_container(child, depth + 1)) return found;
    }
    return std::nullopt;
}

// Settings files are shell: a value may be quoted.
bool sets_cryptodisk(const std::string& text) {
    // The back reference \1 demands the same quote at both ends: y, "y" and 'y' match, while "y'
    // and yes do not. A commented-out line fails because only white space may come before the
    // name.
    static const std::regex line(R"(^\s*GRUB_ENABLE_CRYPTODISK=(["']?)y\1\s*(#.*)?$)");
    for (const std::string& l : split_lines(text)) {
        if (std::regex_match(l, line)) return true;
    }
    return false;
}

// Key slots GRUB 2.06 cannot open: LUKS2 with a memory-hard key derivation.
bool uses_argon2(const LuksContainer& container) {
    // Used for a warning only, so a dump that fails simply counts as no argon2.
    CommandResult dump =
        run_command({"cryptsetup", "luksDump", container.device}, "读取 LUKS 头: " + container.device, 30);
    return dump.success && contains(dump.stdout_text, "argon2");
}

}  // namespace

std::optional<LuksContainer> luks_container_of(const std::string& device) {
    // Only a device-mapper device can lie in a container.
    if (!starts_with(device, "/dev/mapper/") && !starts_with(device, "/dev/dm-")) return std::nullopt;
    // -s reverses the tree so that a device's children are what it is built on; without it the
    // walk would go away from the container.
    CommandResult lsblk = run_command({"lsblk", "-s", "-J", "-o", "NAME,FSTYPE,UUID", device},
                                      "查找 " + device + " 所在的加密卷", 30);
    if (!lsblk.success) return std::nullopt;
    try {
        json document = json::parse(lsblk.stdout_text);
        auto devices = document.find("blockdevices");
        if (devices == document.end() || !devices->is_array()) return std::nullopt;
        for (const json& top : *devices) {
            // The device itself is no container of itself: look below it.
            auto children = top.is_object() ? top.find("children") : top.end();
            if (!top.is_object() || children == top.end() || !children->is_array()) continue;
            for (const json& child : *children) {
                if (auto found = find_container(child, 1)) return found;
            }
        }
    } catch (const std::exception& e) {
        // Output that cannot be parsed has the same result as a device outside a container.
        log_debug(std::string("解析 lsblk 输出失败: ") + e.what());
    }
    return std::nullopt;
}

bool grub_cryptodisk_enabled(const Target& target) {
    if (auto text = read_target_file(target.root(), "/etc/default/grub"); text && sets_cryptodisk(*text)) return true;
    auto names = list_target_dir(target.root(), "/etc/default/grub.d");
    // The directory is optional: when it cannot be listed, the main file alone has decided.
    if (!names) return false;
    for (const std::string& name : *names) {
        // The length test must come first: for a name of 2 characters, size() - 4 would wrap
        // around and compare would throw.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".cfg") != 0) continue;
        auto text = read_target_file(target.root(), "/etc/default/grub.d/" + name);
        if (text && sets_cryptodisk(*text)) return true;
    }
    return false;
}

bool crypttab_names(const Target& target, const LuksContainer& container) {
    auto text = read_target_file(target.root(), "/etc/crypttab");
    return text && crypttab_mapping_name(*text, {container.device, container.uuid, ""}, resolve_live_device_path);
}

OpResult check_encrypted_boot(const Target& target) {
    const MountLayout& layout = target.layout();
    if (layout.root_device.empty()) return {true, ""};
    const std::optional<LuksContainer> root = luks_container_of(layout.root_device);
    // Without a separate boot device /boot is a directory of the root file system, so it shares
    // the root's container. With the root in /dev/vdb3 and no boot device, both values name
    // /dev/vdb3.
    const std::optional<LuksContainer> boot =
        layout.boot_device ? luks_container_of(*layout.boot_device) : root;
    if (!root && !boot) return {true, ""};
    log_step("检查加密卷", "根分区: " + std::string(root ? root->device : "未加密") +
                               ", /boot: " + std::string(boot ? boot->device : "未加密"));
    if (boot) {
        if (!grub_cryptodisk_enabled(target)) {
            const std::string text = "/boot 位于 LUKS 加密卷 " + boot->device +
                                     " 内，但目标系统未设置 GRUB_ENABLE_CRYPTODISK=y，GRUB 启动时无法读取 /boot。"
                                     "请在目标系统的 /etc/default/grub 中加入 GRUB_ENABLE_CRYPTODISK=y 后再修复；"
                                     "未安装 GRUB";
            log_error(text);
            return {false, text};
        }
        log_info("/boot 位于 LUKS 加密卷 " + boot->device + " 内，已设置 GRUB_ENABLE_CRYPTODISK=y：启动时 GRUB 先询问密码");
        // Only a warning, since it depends on the GRUB version whether the key slot can be opened.
        if (uses_argon2(*boot))
            log_warning("加密卷 " + boot->device +
                        " 的密钥槽使用 argon2：GRUB 2.06 及更早的版本无法打开它，需要 PBKDF2 密钥槽才能启动");
    } else {
        log_info("/boot 未加密：GRUB 无需打开加密卷，根分区由 initramfs 解锁");
    }
    if (root) {
        if (crypttab_names(target, *root)) {
            log_info("/etc/crypttab 中有 " + root->device + " 的条目，initramfs 可以解锁根分区");
        } else {
            // The root is unlocked after GRUB has done its work, so a missing entry does not fail
            // the check.
            log_warning("/etc/crypttab 中没有 " + root->device + " (UUID=" + root->uuid +
                        ") 的条目：initramfs 可能无法在启动时解锁根分区");
        }
    }
    return {true, ""};
}

}  // namespace grub_repair
