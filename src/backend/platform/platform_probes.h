// Probes of the running machine: EFI word size and parameters, live
// environment, Secure Boot. /sys and /live are reached through the system
// root (system_root.h), so tests can point the probes at a fixture tree.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace grub_repair {

struct EfiParameters {
    std::string target;     // GRUB platform target, e.g. "x86_64-efi"
    std::string grub_file;  // e.g. "grubx64.efi"
    std::string boot_file;  // fallback image name, e.g. "bootx64.efi"
};

// One row of the EFI table: GRUB target and the file names that go with it.
struct EfiArchRow {
    std::string_view target;
    std::string_view grub_file;
    std::string_view boot_file;
    std::string_view shim_file;
};

// The table keyed by firmware word size ("32"/"64") and processor name; an
// empty processor name stands for any processor.
struct EfiArchEntry {
    std::string_view word_size;
    std::string_view cpu_type;
    EfiArchRow row;
};

inline constexpr std::array<EfiArchEntry, 4> EFI_ARCH_PARAMETERS = {{
    {"32", "", {"i386-efi", "grubia32.efi", "bootia32.efi", "shimia32.efi"}},
    {"64", "x86_64", {"x86_64-efi", "grubx64.efi", "bootx64.efi", "shimx64.efi"}},
    {"64", "aarch64", {"arm64-efi", "grubaa64.efi", "bootaa64.efi", "shimaa64.efi"}},
    {"64", "loongarch64",
     {"loongarch64-efi", "grubloongarch64.efi", "bootloongarch64.efi", "shimloongarch64.efi"}},
}};

// The row for a word size and a processor name (uname's machine field): the
// "32" row for any processor; on "64" the processor's row, or the x86_64 row
// for a processor the table does not know.
const EfiArchRow& select_efi_arch_row(std::string_view efi_bitness, std::string_view cpu_type);

// The running kernel's machine name as uname reports it, e.g. "x86_64";
// the processor name that picks the EFI row. Empty when uname fails.
std::string get_cpu_arch();
// Whether /sys/firmware/efi exists: the running system was started by UEFI.
bool is_efi_booted();

std::string get_efi_word_size();          // "32" or "64"
EfiParameters get_grub_efi_parameters();

bool is_live_environment();

struct SecureBootState {
    bool supported = false;  // the state was found out
    bool enabled = false;
};
SecureBootState check_secure_boot_status();
// The efivarfs file of SecureBoot: four attribute bytes, then the value
// byte (1: enabled). No value when the file is too short to hold it.
std::optional<bool> secure_boot_from_variable(std::string_view bytes);

}  // namespace grub_repair
