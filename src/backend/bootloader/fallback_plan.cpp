/*
 * Decides whether the repair may write the boot image under EFI/BOOT. The files on the ESP are
 * classified by owner, with the help of the entry name, the target's distribution ID and digests
 * of its packaged images; the owner of the present fallback image then goes into a pure decision
 * function. The result carries both the action and the classified file, and the decision is logged
 * for the cases where something is replaced, skipped or switched off. Nothing on the ESP is
 * changed here.
 */
#include "bootloader/fallback_plan.h"

#include "bootloader/shim_chain.h"
#include "core/log.h"
#include "core/sha256.h"
#include "core/text_util.h"
#include "core/target_path.h"
#include "installed_system/system_facts.h"
#include "storage/esp_paths.h"

namespace grub_repair {
namespace {

// 64 << 20 is 67,108,864 bytes, or 64 MiB, passed as the size limit for each package image read.
constexpr size_t MAX_IMAGE_BYTES = 64 << 20;

// The images this repair installs, as the target's packages hold them
// (Debian's signed shim and GRUB): a fallback copy of them is ours.
std::vector<std::string> our_digests(const Target& target, const EfiParameters& params) {
    const std::string shim = shim_chain_names(params.grub_file).shim;
    // For grub_file "grubx64.efi" and target "x86_64-efi" the last path is
    // /usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed.
    const std::vector<std::string> paths = {
        "/usr/lib/shim/" + shim + ".signed",
        "/usr/lib/shim/" + shim,
        "/usr/lib/grub/" + params.target + "-signed/" + params.grub_file + ".signed",
    };
    std::vector<std::string> digests;
    for (const auto& path : paths) {
        // A package that is not installed or an image that cannot be read adds no digest, so the
        // list may be empty without being an error.
        if (!target_is_file(target.root(), path)) continue;
        if (auto content = read_target_file(target.root(), path, nullptr, MAX_IMAGE_BYTES))
            digests.push_back(sha256_hex(*content));
    }
    return digests;
}

// Gives an empty string when os-release cannot be read.
std::string target_os_id(const Target& target) {
    auto text = read_target_file(target.root(), "/etc/os-release");
    return text ? value_of(parse_key_values(*text), "ID") : "";
}

}  // namespace

std::string_view fallback_action_name(FallbackAction action) {
    switch (action) {
        case FallbackAction::Write: return "write";
        case FallbackAction::Replace: return "replace";
        case FallbackAction::Skip: return "skip";
        case FallbackAction::Off: break;
    }
    return "off";
}

// The option is tested first, so with the fallback off the owner does not matter. An Unknown owner
// is treated like another system's loader: with a menu that carries the others it is replaced,
// otherwise it is skipped.
FallbackAction decide_fallback(bool fallback_on, std::optional<LoaderOwner> existing, bool menu_carries_others) {
    if (!fallback_on) return FallbackAction::Off;
    if (!existing || *existing == LoaderOwner::Ours) return FallbackAction::Write;
    return menu_carries_others ? FallbackAction::Replace : FallbackAction::Skip;
}

std::string loader_owner_text(const ClassifiedFile& file) {
    switch (file.owner) {
        case LoaderOwner::Windows: return "Windows 的启动管理器";
        case LoaderOwner::OtherDistribution: return file.owner_dir + " 的引导程序";
        case LoaderOwner::Ours: return "本系统的引导程序";
        case LoaderOwner::Unknown: break;
    }
    return "来历不明的引导程序";
}

std::vector<ClassifiedFile> classify_target_esp(const Target& target, const RepairRequest& request,
                                                const EfiParameters& params) {
    EspLoaderContext context;
    context.bootloader_id = request.options.bootloader_id;
    context.own_os_id = target_os_id(target);
    context.our_digests = our_digests(target, params);
    return classify_esp_files(read_esp_files(target.root(), ESP_MOUNT), context);
}

FallbackPlan plan_fallback(const Target& target, const RepairRequest& request, const EfiParameters& params,
                           bool menu_carries_others) {
    FallbackPlan plan;
    const auto files = classify_target_esp(target, request, params);
    // The pointer refers to an element of the local list, so the record is copied into the plan,
    // which outlives that list.
    if (const ClassifiedFile* found = find_fallback_image(files, params.boot_file)) plan.existing = *found;
    const std::optional<LoaderOwner> owner =
        plan.existing ? std::optional<LoaderOwner>(plan.existing->owner) : std::nullopt;
    plan.action = decide_fallback(request.options.fallback, owner, menu_carries_others);
    const std::string shown = plan.existing ? plan.existing->file.path : "EFI/BOOT/" + params.boot_file;
    switch (plan.action) {
        case FallbackAction::Off:
            log_info("已按选项关闭回退引导文件：EFI/BOOT 下不写入任何文件（不使用 --removable）");
            break;
        case FallbackAction::Write:
            break;
        case FallbackAction::Replace:
            // Reading plan.existing without a check relies on decide_fallback, which returns
            // Replace or Skip only when there is an owner, and so a file.
            log_warning(shown + " " + cjk_then("现在是", loader_owner_text(*plan.existing)) +
                        "，将被 GRUB 替换：GRUB 菜单中会有其他系统的启动项");
            break;
        case FallbackAction::Skip:
            log_warning(shown + " " + cjk_then("是", loader_owner_text(*plan.existing)) +
                        "，GRUB 菜单无法带上其他系统，跳过回退引导文件（不使用 --removable），不替换它");
            break;
    }
    return plan;
}

}  // namespace grub_repair
