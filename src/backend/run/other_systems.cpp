/*
 * Finds the systems installed beside a repair target and words them for display. The two collect
 * functions pick the disks and have look_at_disks fill an OtherSystemsInput; find_other_systems
 * then decides from that input alone which entries count. A repair also passes its target and its
 * ESP, so the target's own root and loader directory are left out and the fallback image is noted.
 * The text functions work on the finished list.
 */
#include "run/other_systems.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/text_util.h"
#include "platform/platform_probes.h"
#include "run/repair_run.h"
#include "storage/disk_of.h"

namespace grub_repair {
namespace {

// A partition with the ESP type counts whatever its file system; without that type it must be vfat
// and carry EFI in its label or partition label, in any case. An ext4 partition labelled "efi" is
// therefore not read as an ESP.
bool is_esp_like(const PartitionFacts& p) {
    return p.is_esp() || (p.fstype == "vfat" && (contains(to_upper_ascii(p.label), "EFI") ||
                                                  contains(to_upper_ascii(p.partlabel), "EFI")));
}

// Duplicates are judged by kind and place, not by name, and the first entry stays. Several Windows
// files in EFI/Microsoft of one ESP thus give one entry.
void add_once(std::vector<OtherSystem>& out, OtherSystem system) {
    for (const OtherSystem& s : out)
        if (s.kind == system.kind && s.where == system.where) return;
    out.push_back(std::move(system));
}

}  // namespace

OtherSystems find_other_systems(const OtherSystemsInput& in) {
    OtherSystems found;
    std::vector<OtherSystem> windows, linux;
    std::vector<std::string> linux_ids;  // distribution ids of the installed systems (the target's too)
    if (!in.target_os_id.empty()) linux_ids.push_back(to_lower_ascii(in.target_os_id));
    for (const SystemFacts& s : in.linux_systems) {
        // Recorded before the skip below, so that the target's id also keeps its own loader
        // directory out of the list.
        if (!s.os_id.empty()) linux_ids.push_back(to_lower_ascii(s.os_id));
        // Only the device is compared, so all subvolumes of the target's device are skipped. An
        // empty target_root skips nothing.
        if (!in.target_root.empty() && s.device == in.target_root) continue;
        // The subvolume is part of the place, which keeps two systems in two subvolumes of one
        // device apart in add_once.
        const std::string where = s.device + (s.subvolume.empty() ? "" : " 子卷 " + s.subvolume);
        add_once(linux, {OtherSystem::Kind::Linux, s.os_name.empty() ? "Linux" : s.os_name, where, s.device});
    }
    for (const EspFacts& esp : in.esps) {
        EspLoaderContext context;
        // The repair's bootloader id is given only for the repair's own ESP; directories on other
        // ESPs are classified without it.
        if (esp.device == in.esp) context.bootloader_id = in.bootloader_id;
        const auto files = classify_esp_files(esp_files_of(esp), context);
        for (const ClassifiedFile& f : files) {
            const std::string where = "ESP " + esp.device + " 的 EFI/" + f.owner_dir;
            if (f.owner == LoaderOwner::Windows) {
                add_once(windows, {OtherSystem::Kind::Windows, "Windows", where, esp.device});
            } else if (f.owner == LoaderOwner::OtherDistribution) {
                // A system found on its own partition is named by it; "GRUB" names no system.
                const std::string id = to_lower_ascii(f.owner_dir);
                // Both sides are lower case: EFI/Fedora becomes "fedora" and is dropped if a
                // system with os_id "fedora" was recorded above.
                if (id == "grub" || std::find(linux_ids.begin(), linux_ids.end(), id) != linux_ids.end()) continue;
                add_once(linux, {OtherSystem::Kind::Linux, f.owner_dir, where, esp.device});
            }
        }
        // The fallback image is copied out because `files` lives only for this turn of the loop.
        if (!in.esp.empty() && esp.device == in.esp) {
            if (const ClassifiedFile* fallback = find_fallback_image(files, in.boot_file)) found.fallback = *fallback;
        }
    }
    // A Windows already seen through its ESP gets a second entry here, as its place differs;
    // other_system_texts joins the two.
    for (const WindowsFacts& w : in.windows) {
        if (!w.found()) continue;
        add_once(windows, {OtherSystem::Kind::Windows, "Windows", "NTFS 分区 " + w.device, w.device});
    }
    found.systems = std::move(windows);
    found.systems.insert(found.systems.end(), linux.begin(), linux.end());
    return found;
}

std::string other_system_text(const OtherSystem& system) { return system.name + "（" + system.where + "）"; }

std::vector<std::string> other_system_texts(const OtherSystems& found) {
    // Each system with its places, in the order first seen.
    std::vector<OtherSystem> systems;
    // places[i] belongs to systems[i], so both vectors must grow together.
    std::vector<std::vector<std::string>> places;
    for (const OtherSystem& s : found.systems) {
        size_t i = 0;
        // Stops at an earlier Windows entry of the same name, or runs to the end, which means a
        // new line. Linux entries never match, so two that are both named "Linux" keep a line
        // each.
        while (i < systems.size() &&
               !(s.kind == OtherSystem::Kind::Windows && systems[i].kind == s.kind && systems[i].name == s.name))
            ++i;
        if (i == systems.size()) {
            systems.push_back(s);
            places.push_back({s.where});
        } else if (std::find(places[i].begin(), places[i].end(), s.where) == places[i].end()) {
            places[i].push_back(s.where);
        }
    }
    std::vector<std::string> texts;
    for (size_t i = 0; i < systems.size(); ++i) texts.push_back(systems[i].name + "（" + join(places[i], "、") + "）");
    return texts;
}

namespace {

// The ESPs, Windows installations and Linux systems on `disks`.
void look_at_disks(const std::vector<DiskFacts>& disks, OtherSystemsInput& input) {
    for (const DiskFacts& disk : disks)
        for (const PartitionFacts& p : disk.partitions)
            if (is_esp_like(p)) input.esps.push_back(read_esp_facts(p.device, p.fstype));
    input.windows = find_windows_installations(disks);
    input.linux_systems = find_installed_systems(disks);
}

}  // namespace

// With target_root and esp left empty, no system is skipped as the target and no fallback image is
// looked for.
OtherSystems collect_other_systems_on(const std::vector<std::string>& disks) {
    if (disks.empty()) return {};
    OtherSystemsInput input;
    look_at_disks(collect_disk_facts(disks), input);
    return find_other_systems(input);
}

OtherSystems collect_other_systems(const RepairInputs& in) {
    OtherSystemsInput input;
    input.target_root = in.root.value_or("");
    input.bootloader_id = in.bootloader_id;
    // A hybrid run counts its ESP even when UEFI mode is off. An empty string turns the fallback
    // lookup off.
    input.esp = in.uefi || in.hybrid ? in.esp.value_or("") : "";

    // The disks the inputs name (as the pre-flight does): Windows beside
    // Linux shares the disk, and its boot manager lies on the ESP named.
    std::vector<std::string> named;
    // Devices that are unset, absent or not block devices are passed over, and each disk is taken
    // once: /dev/sda1 and /dev/sda2 both lead to /dev/sda.
    for (const auto& device : {in.root, in.boot, in.esp, in.disk}) {
        struct stat st {};
        if (!device || ::stat(device->c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
        const auto disk = disk_of(*device);
        if (disk && std::find(named.begin(), named.end(), *disk) == named.end()) named.push_back(*disk);
    }
    if (named.empty()) return {};
    if (!input.esp.empty()) input.boot_file = get_grub_efi_parameters().boot_file;
    look_at_disks(collect_disk_facts(named), input);
    std::optional<bool> has_os_prober;
    for (const SystemFacts& s : input.linux_systems) {
        // Without a chosen subvolume each system on the root device matches and the last one sets
        // the values. This has to run before find_other_systems, which needs target_os_id.
        if (s.device != input.target_root || (in.subvolume && s.subvolume != *in.subvolume)) continue;
        input.target_os_id = s.os_id;
        has_os_prober = s.has_os_prober;
    }
    OtherSystems found = find_other_systems(input);
    found.target_has_os_prober = has_os_prober;
    return found;
}

}  // namespace grub_repair
