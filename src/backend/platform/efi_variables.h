// The firmware's boot entries as raw efivarfs files: BootOrder and every
// Boot#### of the global EFI variable GUID, each file's bytes as the kernel
// gives them (4 attribute bytes, then the value). Read before a repair and
// written back by an undo.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace grub_repair {

inline constexpr const char* EFI_GLOBAL_GUID = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Directory of the running system's efivarfs (below the system root).
std::string efivars_dir();
bool efivars_present();

// Whether a variable file name is one of the boot entry variables kept:
// "BootOrder-<guid>" or "Boot" + 4 hex digits + "-<guid>".
bool is_boot_variable_name(const std::string& name);

// Raw contents of every boot entry variable, by file name. No value when
// the directory cannot be read.
std::optional<std::map<std::string, std::string>> read_boot_variables(std::string* error = nullptr);

// Writes a variable's raw bytes (attributes and value) in one write, as
// efivarfs needs it; clears the immutable flag the kernel sets first.
bool write_efi_variable(const std::string& name, const std::string& raw, std::string* error = nullptr);
bool remove_efi_variable(const std::string& name, std::string* error = nullptr);

}  // namespace grub_repair
