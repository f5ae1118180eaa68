/*
 * Offers three separate operations on a mounted target: listing the directories on the ESP that
 * hold EFI images, installing rEFInd with the target's own tool, and adding a firmware entry for
 * GRUB. Failures are logged or returned, except that an unreadable mount table throws. The
 * firmware entry is made only after the name, the environment and the ESP mount have passed their
 * checks in turn.
 */
#include "bootloader/boot_aux.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "installed_system/target.h"
#include "core/command_runner.h"
#include "bootloader/efi_copy.h"
#include "bootloader/efi_entry_name.h"
#include "core/log.h"
#include "platform/platform_probes.h"
#include "platform/system_root.h"
#include "core/target_path.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

const std::string EFI_DIR = "/boot/efi/EFI";

// The ESP's device from the mount table: the first line naming both the
// mount point and "/boot/efi". An unreadable table is an unexpected failure.
std::optional<std::string> find_esp_device(const Target& target) {
    const std::string table = system_path("/proc/mounts");
    std::ifstream mounts(table);
    if (!mounts) throw std::runtime_error("cannot open " + table);
    std::string line;
    while (std::getline(mounts, line)) {
        // Both tests are substring matches on the whole line. For mount point /mnt the line
        // "/dev/sda1 /mnt/boot/efi vfat ..." matches both, and its first field, /dev/sda1, is
        // returned.
        if (contains(line, target.mount_point()) && contains(line, "/boot/efi")) {
            auto fields = split_whitespace(line);
            if (!fields.empty()) return fields[0];
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<LoaderDirectory> detect_existing_grub_entries(const Target& target) {
    std::vector<LoaderDirectory> entries;
    if (!target_exists(target.root(), EFI_DIR)) return entries;
    std::string error;
    auto names = list_target_dir(target.root(), EFI_DIR, &error);
    if (!names) {
        log_debug("检测现有 GRUB 条目失败: " + error);
        return entries;
    }
    for (const auto& name : *names) {
        const std::string dir = EFI_DIR + "/" + name;
        // Files lying directly under EFI/ are passed over.
        if (!target_is_dir(target.root(), dir)) continue;
        auto files = list_target_dir(target.root(), dir, &error);
        if (!files) {
            log_debug("检测现有 GRUB 条目失败: " + error);
            // Directories gathered before the failure are still returned, so a result may be
            // partial; only the debug log tells.
            return entries;
        }
        LoaderDirectory entry{name, target.host_path(dir), {}};
        for (const auto& file : *files) {
            if (has_efi_suffix(file)) entry.files.push_back(file);
        }
        if (!entry.files.empty()) entries.push_back(std::move(entry));
    }
    return entries;
}

OpResult install_refind(const Target& target) {
    log_step("安装 rEFInd");
    // Asking first lets a missing package be reported as such instead of as a failed installation.
    if (!target.run({"which", "refind-install"}, "检查 refind-install", 10).success) {
        return {false, "未找到 refind-install，请确保已安装 rEFInd 包"};
    }
    CommandResult result = target.run({"refind-install"}, "安装 rEFInd", 60);
    if (result.success) {
        log_success("✓ rEFInd 安装成功");
        return {true, ""};
    }
    std::string error = "rEFInd 安装失败: " + result.stderr_text;
    log_error(error);
    return {false, error};
}

bool update_firmware_boot_order(const Target& target, const std::string& efi_bootloader_id) {
    // The name becomes part of the loader path below, where a separator in it would point to
    // another directory.
    if (!is_usable_efi_bootloader_id(efi_bootloader_id)) {
        log_error(invalid_efi_bootloader_id_text(efi_bootloader_id));
        return false;
    }
    if (is_live_environment()) {
        log_warning("Live 环境无法更新固件启动顺序");
        return false;
    }
    log_step("更新固件启动顺序");
    // Only whether a line was found matters here; the device itself is not used.
    if (!find_esp_device(target)) {
        log_warning("无法找到 EFI 分区");
        return false;
    }
    // Firmware paths use backslashes: "GRUB" gives \EFI\GRUB\grubx64.efi.
    const std::string loader = "\\EFI\\" + efi_bootloader_id + "\\grubx64.efi";
    // With -c efibootmgr creates the entry and also adds it to the boot order, so no separate call
    // sets the order.
    CommandResult result =
        run_command({"efibootmgr", "-c", "-L", efi_bootloader_id, "-l", loader}, "创建 EFI 启动项", 10);
    if (result.success) {
        log_success("✓ 固件启动顺序更新成功");
        return true;
    }
    log_warning("更新固件启动顺序失败: " + result.stderr_text);
    return false;
}

}  // namespace grub_repair
