// The UEFI side of the repair: preparation, the grub-install attempts with
// the Secure Boot manual path and the fallback copy, the report of the EFI
// images present afterwards and the boot hints for the user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bootloader/firmware_entry.h"
#include "bootloader/repair_request.h"
#include "core/op_result.h"
#include "platform/platform_probes.h"
#include "installed_system/target.h"

namespace grub_repair {

// Shared between the repair sequence and the UEFI installation.
struct RepairState {
    bool grub_install_success = false;
    bool uefi_installed = false;  // the UEFI installation itself succeeded
    std::vector<std::string> install_errors;  // "<label>: <stderr>", in order
};

struct UefiInstallInputs {
    const Target& target;
    const RepairRequest& request;
    bool is_live_env = false;
    bool menu_carries_others = false;  // GRUB's menu will list the other systems found
};

// Takes the machine's EFI parameters and makes sure the target has GRUB's
// UEFI modules. On failure the error is "UEFI 模块检查失败: ..." (logged).
OpResult prepare_uefi(const Target& target, const std::string& distro_type, EfiParameters& params);

// The grub-install attempts; updates `state`.
void install_uefi_grub(const UefiInstallInputs& inputs, const EfiParameters& params, RepairState& state);

// Logs the EFI images found in GRUB's and the fallback directories.
void report_efi_files(const Target& target, const std::string& efi_bootloader_id);

// Logs how to boot the repaired system, depending on which image exists,
// and which firmware boot entry was written, if any.
void show_uefi_completion_hints(const Target& target, const std::string& efi_bootloader_id,
                                 const EfiParameters& params,
                                 const std::optional<FirmwareEntry>& firmware_entry = std::nullopt);

}  // namespace grub_repair
