// Probes of the running machine: EFI word size and parameters, live
// environment, Secure Boot. /sys and /live are reached through the system
// root (system_root.h), so tests can point the probes at a fixture tree.
#pragma once

#include <string>

namespace grub_repair {

struct EfiParameters {
    std::string target;     // GRUB platform target, e.g. "x86_64-efi"
    std::string grub_file;  // e.g. "grubx64.efi"
    std::string boot_file;  // fallback image name, e.g. "bootx64.efi"
};

std::string get_efi_word_size();          // "32" or "64"
EfiParameters get_grub_efi_parameters();
std::string get_shim_filename();

bool is_live_environment();

struct SecureBootState {
    bool supported = false;  // the state was found out
    bool enabled = false;
};
SecureBootState check_secure_boot_status();

}  // namespace grub_repair
