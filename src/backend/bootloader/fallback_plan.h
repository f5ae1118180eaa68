// What the repair may do with the removable-media fallback directory
// (EFI/BOOT) of the ESP, decided before the first grub-install run: the
// fallback copy and grub-install --removable both write
// EFI/BOOT/<boot image>, which may be another system's loader (Windows'
// boot manager, another distribution's shim).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bootloader/repair_request.h"
#include "installed_system/target.h"
#include "platform/platform_probes.h"
#include "storage/esp_loaders.h"

namespace grub_repair {

enum class FallbackAction {
    Write,    // there is none, or it is ours: written
    Replace,  // another system's: replaced, since GRUB's menu carries the other systems
    Skip,     // another system's and the menu cannot carry it: left alone, with a warning
    Off,      // --no-fallback: nothing under EFI/BOOT is written
};
std::string_view fallback_action_name(FallbackAction action);  // "write", "replace", "skip", "off"

// `existing`: whose the fallback image is now; no value when there is none.
FallbackAction decide_fallback(bool fallback_on, std::optional<LoaderOwner> existing, bool menu_carries_others);

// Whether EFI/BOOT may be written (the fallback copy, grub-install --removable).
inline bool writes_fallback(FallbackAction action) {
    return action == FallbackAction::Write || action == FallbackAction::Replace;
}

struct FallbackPlan {
    FallbackAction action = FallbackAction::Off;
    std::optional<ClassifiedFile> existing;  // the fallback image found, classified
};

// What the ESP mounted in the target holds and whose each file is, for this
// repair (its entry name, its distribution, the images it installs).
std::vector<ClassifiedFile> classify_target_esp(const Target& target, const RepairRequest& request,
                                                const EfiParameters& params);

// Reads the ESP, decides and logs the decision (a warning when the fallback
// is skipped, what is replaced and why otherwise).
FallbackPlan plan_fallback(const Target& target, const RepairRequest& request, const EfiParameters& params,
                           bool menu_carries_others);

// "Windows 的启动管理器", "fedora 的引导程序", "来历不明的引导程序".
std::string loader_owner_text(const ClassifiedFile& file);

}  // namespace grub_repair
