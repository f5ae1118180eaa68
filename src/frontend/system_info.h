// What the window shows about the running system, probed once at start.
#pragma once

#include <optional>
#include <string>

namespace grub_repair {

struct SystemInfo {
    std::string efi_bits;      // "32" or "64"
    std::string cpu_arch;      // the kernel's machine name, e.g. "x86_64"
    bool is_live = false;
    std::optional<bool> sb_enabled;  // no value: the state could not be found out
    bool live_is_uefi = false; // /sys/firmware/efi exists
};

// Runs the probes in the order efi_bits, cpu_arch, is_live, Secure Boot,
// live_is_uefi.
SystemInfo probe_system_info();

// The four lines of the "系统信息" group.
std::string system_info_text(const SystemInfo& info);

}  // namespace grub_repair
