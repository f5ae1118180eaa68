/*
 * Collects facts about the running system into one SystemInfo and turns that record into text. The
 * two local helpers answer a failed call with an empty string or false instead of throwing. The
 * text is made from the record alone, so showing it again probes nothing.
 */
#include "system_info.h"

#include <sys/utsname.h>

#include <filesystem>
#include <system_error>

#include "core/shown_values.h"
#include "platform/platform_probes.h"
#include "platform/system_root.h"

namespace grub_repair {

namespace {

std::string machine_name() {
    struct utsname names {};
    if (uname(&names) != 0) return "";
    return names.machine;
}

bool firmware_efi_present() {
    std::error_code ec;
    return std::filesystem::is_directory(system_path("/sys/firmware/efi"), ec);
}

}  // namespace

SystemInfo probe_system_info() {
    SystemInfo info;
    info.efi_bits = get_efi_word_size();
    info.cpu_arch = machine_name();
    info.is_live = is_live_environment();
    const SecureBootState secure_boot = check_secure_boot_status();
    // Left without a value when unsupported, so that unknown stays distinct from switched off.
    if (secure_boot.supported) info.sb_enabled = secure_boot.enabled;
    info.live_is_uefi = firmware_efi_present();
    return info;
}

std::string system_info_text(const SystemInfo& info) {
    return "架构: " + info.cpu_arch + " | \n" +
           "EFI位数: " + info.efi_bits + "位 | \n" +
           "Live环境: " + (info.is_live ? "是" : "否") + " | \n" +
           "Secure Boot: " + std::string(secure_boot_text(info.sb_enabled, info.live_is_uefi));
}

}  // namespace grub_repair
