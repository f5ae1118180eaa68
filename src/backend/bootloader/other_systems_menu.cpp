/*
 * Finds the names of the machine's other systems and prepares the target so that GRUB's menu can
 * list them. keep_other_systems_in_menu takes the names from other_systems_in_target, which starts
 * with those in the request and adds loader directories from the classified ESP. It then obtains
 * os-prober and, only if that worked, enables it in the target's GRUB settings. A false result
 * covers three cases: nothing found, option switched off, or a step that failed. The failed steps
 * also send the user a notice.
 */
#include "bootloader/other_systems_menu.h"

#include <algorithm>

#include "bootloader/fallback_plan.h"
#include "core/log.h"
#include "core/text_util.h"
#include "installed_system/os_prober.h"

namespace grub_repair {
namespace {

// "Windows、Fedora Linux 39": the names of "Windows（NTFS 分区 /dev/sda3）"
// texts, each once.
std::string names_of(const std::vector<std::string>& others) {
    std::vector<std::string> names;
    for (const std::string& other : others) {
        // Without a "（", find returns npos and substr keeps the whole text; "Windows（NTFS 分区
        // /dev/sda3）" becomes "Windows".
        const std::string name = other.substr(0, other.find("（"));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return join(names, "、");
}

}  // namespace

std::vector<std::string> other_systems_in_target(const Target& target, const RepairRequest& request,
                                                 const EfiParameters& params, bool esp_checked) {
    std::vector<std::string> names = request.other_systems;
    // The caller fills `params` only when it has a UEFI stage, and passes that same condition
    // here, so classification must not run without it.
    if (!esp_checked) return names;
    for (const ClassifiedFile& f : classify_target_esp(target, request, params)) {
        if (f.owner != LoaderOwner::Windows && f.owner != LoaderOwner::OtherDistribution) continue;
        // A directory "fedora" of another distribution gives "fedora（ESP 的 EFI/fedora）", while a
        // Windows loader is named "Windows" whatever its directory.
        const std::string name = (f.owner == LoaderOwner::Windows ? std::string("Windows") : f.owner_dir) +
                                 "（ESP 的 EFI/" + f.owner_dir + "）";
        // The pre-mount look names ESP directories too, with the device.
        const std::string dir = "EFI/" + to_lower_ascii(f.owner_dir);
        const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return contains(to_lower_ascii(n), dir + "）") || n == name;
        });
        if (!named) names.push_back(name);
    }
    return names;
}

bool keep_other_systems_in_menu(const Target& target, const RepairRequest& request, const std::string& distro_type,
                                const EfiParameters& params, bool esp_checked) {
    log_step("保留其他系统的启动项");
    const std::vector<std::string> others = other_systems_in_target(target, request, params, esp_checked);
    if (others.empty()) {
        log_info("未发现其他系统");
        return false;
    }
    log_info("发现其他系统: " + join(others, "、"));
    // Tested after the search, so the log still names the systems that the option leaves out.
    if (!request.options.keep_other_systems) {
        log_warning("已按选项不把其他系统加入 GRUB 菜单（--no-other-systems）：修复后菜单中没有它们");
        return false;
    }
    const std::string afterwards = "可在修复后的系统中安装 os-prober，在 /etc/default/grub 中设置 "
                                   "GRUB_DISABLE_OS_PROBER=false，再运行 update-grub（Red Hat 系为 grub2-mkconfig）。";
    // Comes before the setting is changed: without os-prober, /etc/default/grub is left untouched
    // by enable_os_prober.
    if (!ensure_os_prober(target, distro_type)) {
        log_warning("无法获得 os-prober：GRUB 菜单中不会有其他系统（" + join(others, "、") +
                    "）。可在修复后的系统中安装 os-prober，再运行 update-grub");
        target.tell_notice("目标系统中没有 os-prober，也无法安装：GRUB 菜单中没有 " + names_of(others) + " 的启动项。\n" +
                           afterwards);
        return false;
    }
    if (!enable_os_prober(target)) {
        log_warning("无法修改 /etc/default/grub：GRUB 菜单中不会有其他系统");
        target.tell_notice("无法修改目标系统的 /etc/default/grub：GRUB 菜单中没有 " + names_of(others) + " 的启动项。\n" +
                           afterwards);
        return false;
    }
    return true;
}

}  // namespace grub_repair
