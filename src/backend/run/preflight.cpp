/*
 * Collects what is known about the devices a repair names, then turns the resulting findings into
 * dialogs and log lines. The two halves are kept apart: collect_preflight_facts asks the user
 * nothing, and run_preflight works from the facts it is handed. The run can therefore change its
 * interrupt checkpoint between them, before a question waits for an answer.
 */
#include "run/preflight.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "platform/platform_probes.h"
#include "platform/system_root.h"
#include "run/other_systems.h"
#include "storage/disk_of.h"
#include "storage/readonly_mount.h"

namespace grub_repair {
namespace {

// stat follows symbolic links, so a /dev/disk/by-uuid path counts as the device it leads to. A
// path that cannot be examined gives false.
bool is_block_device(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// The disk a device's facts come from: a partition's disk; a device the
// kernel knows that is no partition (a whole disk, a mapping) is looked at
// itself; "" for a device that does not exist.
std::string disk_holding(const std::string& device) {
    std::error_code ec;
    // Links are resolved first because /sys/class/block lists kernel names: /dev/mapper/root may
    // become /dev/dm-0, which is found there as dm-0.
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    if (ec) return "";
    if (auto place = partition_place(real.string())) return place->disk;
    const std::string name = real.filename().string();
    return std::filesystem::exists(system_path("/sys/class/block/" + name), ec) ? "/dev/" + name : "";
}

std::string question_text(const Finding& f) { return f.problem + "\n" + f.action + "\n是否继续？"; }

}  // namespace

PreflightFacts collect_preflight_facts(const RepairInputs& in) {
    PreflightFacts facts;
    // `examined` is not set on this path, and the run then does not decide from these facts
    // whether to skip the BIOS half.
    if (!in.root || !is_block_device(*in.root)) return facts;
    facts.examined = true;
    facts.live.uefi = is_efi_booted();

    std::vector<std::string> disks;
    for (const auto& device : {in.root, in.boot, in.uefi ? in.esp : std::nullopt, in.disk}) {
        if (!device) continue;
        std::string disk = disk_holding(*device);
        if (!disk.empty() && std::find(disks.begin(), disks.end(), disk) == disks.end()) disks.push_back(disk);
    }
    if (!disks.empty()) facts.disks = collect_disk_facts(disks);

    if (in.uefi && in.esp) {
        // The ESP is looked up among the collected disks for its file system type; if it is not
        // there, facts.esp is left unset.
        const PartitionFacts* esp = find_partition(facts.disks, *in.esp);
        if (esp) facts.esp = read_esp_facts(esp->device, esp->fstype);
    }

    const PartitionFacts* root = find_partition(facts.disks, *in.root);
    // A root that is not found, or whose file system has no read-only mount options, is not
    // probed. root_holds_system then stays without an answer, which differs from a "no": only a
    // definite "no" starts the search for candidates.
    if (root && read_only_mount_options(root->fstype)) {
        facts.root_is_btrfs_top = root->fstype == "btrfs" && !in.subvolume;
        facts.root_holds_system = holds_installed_system(root->device, root->fstype, in.subvolume);
        // Candidates only on the disks the inputs name: the pre-flight
        // looks at nothing else.
        if (facts.root_holds_system && !*facts.root_holds_system)
            facts.candidates = system_places(find_installed_systems(facts.disks));
    }
    // collect_other_systems picks and reads its disks itself, independently of facts.disks. Each
    // entry becomes its own text, so a Windows seen in two places gives two.
    if (in.keep_other_systems) {
        for (const OtherSystem& other : collect_other_systems(in).systems)
            facts.other_systems.push_back(other_system_text(other));
    }
    return facts;
}

PreflightVerdict run_preflight(const RepairInputs& inputs, const PreflightFacts& facts, RepairReporter& reporter) {
    const std::vector<Finding> findings = preflight_findings(inputs, facts);
    // Blocking findings get a pass of their own, so a refusal comes before any question wherever
    // it stands in the list. Given Ask, Notice, Blocking, the user sees just the error dialog.
    for (const Finding& f : findings) {
        if (f.severity != Severity::Blocking) continue;
        reporter.show_dialog(DialogKind::Error, "修复前检查未通过", f.problem + "\n" + f.action);
        return PreflightVerdict::Refused;
    }
    for (const Finding& f : findings) {
        if (f.severity == Severity::Notice) reporter.post_line(f.problem + f.action, LogLevel::WARNING);
    }
    // Questions come after the notices, so the warnings are already posted when the user answers.
    // The first "no" ends the loop and later questions are not asked.
    for (const Finding& f : findings) {
        if (f.severity != Severity::Ask) continue;
        if (!reporter.ask_yes_no("修复前检查", question_text(f))) return PreflightVerdict::Declined;
    }
    return PreflightVerdict::Go;
}

}  // namespace grub_repair
