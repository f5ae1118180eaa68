/*
 * Turns collected facts about disks, ESPs, firmware entries and installed systems into findings,
 * each with an id, a severity, a problem and a way out. preflight_findings judges one repair's
 * inputs, while report_findings walks the whole machine; they share some of the checks, which
 * return no value when there is nothing to say. The report overwrites the severity of the checks
 * it borrows, because Blocking and Ask only make sense before a repair. Every suggested repair
 * comes from suggest_repair, and its command line is derived from it, so the two agree. No state
 * is kept between calls.
 */
#include "run/boot_checks.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/command_runner.h"
#include "core/text_util.h"
#include "run/repair_run.h"
#include "storage/disk_of.h"
#include "storage/esp_paths.h"

namespace grub_repair {
namespace {

// Leaves `repair` without a value, even when a command is given: unlocking a container has a
// command but is not a repair.
Finding finding(std::string id, Severity severity, std::string problem, std::string action, std::string command = "") {
    return Finding{std::move(id), severity, std::move(problem), std::move(action), std::move(command), std::nullopt};
}

// A finding whose way out is a repair (none: the tool cannot repair it).
Finding repair_finding(std::string id, Severity severity, std::string problem, std::string action,
                       std::optional<RepairSuggestion> repair) {
    // Has to be built before the next statement moves `repair` away. Without a repair the command
    // stays empty.
    std::string command = repair ? repair_command_line(*repair) : "";
    return Finding{std::move(id), severity, std::move(problem), std::move(action), std::move(command), std::move(repair)};
}

// One decimal place, so 1572864 bytes read "1.5". Even the largest 64-bit count fits the buffer.
std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// The gap before a first partition is often far below 1 MiB, where mib() would show too little:
// 32256 bytes read "31.5" here but "0.0" there.
std::string kib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1024.0);
    return text;
}

// A system without a known name is called "系统", so "/dev/sda2" with subvolume "@" gives
// "系统（/dev/sda2 子卷 @）".
std::string system_name(const SystemFacts& s) {
    std::string where = s.device + (s.subvolume.empty() ? "" : " 子卷 " + s.subvolume);
    return (s.os_name.empty() ? std::string("系统") : s.os_name) + "（" + where + "）";
}

// The disk that holds a device: the collected facts know it for partitions,
// logical volumes and opened mappings (through the volume group's physical
// volumes); otherwise the running kernel or the name tells.
std::string parent_disk(const std::vector<DiskFacts>& disks, const std::string& device) {
    // A partition record with an empty disk falls through to disk_of as well. The result "" means
    // the disk is unknown; callers must rule it out before comparing two results, since two
    // unknown disks would compare equal.
    if (const PartitionFacts* p = find_partition(disks, device); p && !p->disk.empty()) return p->disk;
    return disk_of(device).value_or("");
}

// The ESP that belongs to a system: the one its fstab mounts at /boot/efi
// (or /efi), else the first ESP on the system's own disk.
const EspFacts* esp_of(const BootFacts& facts, const SystemFacts& system) {
    // An fstab line whose device was not resolved is passed over, and one that names a device
    // outside facts.esps does not end the search either. The returned pointer refers into
    // facts.esps, so it must not outlive `facts`.
    for (const FstabEntry& e : system.fstab) {
        if ((e.mountpoint != ESP_MOUNT && e.mountpoint != "/efi") || e.device.empty()) continue;
        for (const EspFacts& esp : facts.esps)
            if (esp.device == e.device) return &esp;
    }
    // The fallback takes the first match in the order the ESPs were collected. The test for an
    // empty disk keeps a system on an unknown disk from being paired with an ESP whose disk is
    // just as unknown.
    const std::string disk = parent_disk(facts.disks, system.device);
    for (const EspFacts& esp : facts.esps)
        if (!disk.empty() && parent_disk(facts.disks, esp.device) == disk) return &esp;
    return nullptr;
}

// Any image of a recognised kind counts, wherever it lies on the ESP; the fallback file is looked
// up separately in report_findings.
bool has_loader(const EspFacts& esp) {
    return std::any_of(esp.images.begin(), esp.images.end(),
                       [](const EfiImage& i) { return i.kind != EfiImageKind::Other; });
}

// A UEFI repair that should also install BIOS boot code: the system's GPT
// disk was laid out for both (a BIOS boot partition beside the ESP) and
// holds no GRUB boot code yet. Returns that disk, else "".
std::string hybrid_disk(const BootFacts& facts, const SystemFacts& system, const EspFacts& esp) {
    const std::string disk_path = parent_disk(facts.disks, system.device);
    const DiskFacts* disk = find_disk(facts.disks, disk_path);
    if (!disk || disk->table != "gpt" || !disk->has_bios_boot_partition() || disk->boot_code == BootCode::Grub)
        return "";
    // The ESP has to be on this same disk too. Returning "" is what keeps the repair UEFI-only,
    // because suggest_repair reads any disk passed along with UEFI as a wish for both kinds of
    // boot code.
    return parent_disk(facts.disks, esp.device) == disk_path ? disk_path : "";
}

// The UEFI repair of a system onto its ESP, hybrid when its disk asks for it.
RepairSuggestion uefi_repair(const BootFacts& facts, const SystemFacts& system, const EspFacts& esp) {
    return suggest_repair(system, true, hybrid_disk(facts, system, esp), esp.device);
}

// The repair command that fits the machine: UEFI when the live system was
// started by UEFI and the system has an ESP, else BIOS onto its disk.
std::optional<RepairSuggestion> suggested_repair(const BootFacts& facts, const SystemFacts& system) {
    const EspFacts* esp = esp_of(facts, system);
    const std::string disk = parent_disk(facts.disks, system.device);
    // A machine started by UEFI whose system has no ESP still gets the BIOS suggestion. If the
    // disk is unknown as well there is no value, and the findings built from it carry no command.
    if (facts.live.uefi && esp) return uefi_repair(facts, system, *esp);
    if (!disk.empty()) return suggest_repair(system, false, disk, "");
    return std::nullopt;
}

// Lets a check's result be appended without a test at each call; no value adds nothing.
void add(std::vector<Finding>& out, std::optional<Finding> f) {
    if (f) out.push_back(std::move(*f));
}

}  // namespace

// Notice leaves the switch and is served by the last return, so every path returns a name.
// parse_severity matches against these words, so changing one also changes what it accepts.
std::string_view severity_name(Severity severity) {
    switch (severity) {
        case Severity::Blocking: return "blocking";
        case Severity::Ask: return "ask";
        case Severity::Problem: return "problem";
        case Severity::Notice: break;
    }
    return "notice";
}

// For display only: parse_severity does not read these words back.
std::string_view severity_text(Severity severity) {
    switch (severity) {
        case Severity::Blocking: return "阻止修复";
        case Severity::Ask: return "需确认";
        case Severity::Problem: return "问题";
        case Severity::Notice: break;
    }
    return "提示";
}

// The match is exact, so "Blocking" with a capital gives no value. A new severity must also be
// added to ALL_SEVERITIES, or its name will not be recognised here.
std::optional<Severity> parse_severity(std::string_view name) {
    for (Severity severity : ALL_SEVERITIES)
        if (severity_name(severity) == name) return severity;
    return std::nullopt;
}

RepairSuggestion suggest_repair(const SystemFacts& system, bool uefi, const std::string& disk, const std::string& esp) {
    RepairSuggestion repair;
    repair.uefi = uefi;
    // The meaning of `disk` depends on the mode. With UEFI, "/dev/sda" makes the repair hybrid and
    // "" leaves it UEFI-only; with BIOS the disk is simply the install target and the flag stays
    // off.
    repair.hybrid = uefi && !disk.empty();
    repair.root = system.device;
    repair.subvolume = system.subvolume;
    repair.boot = system.boot_device;
    // A BIOS repair drops the ESP it was given, which keeps comparisons between suggestions free
    // of a field that has no effect.
    if (uefi) repair.esp = esp;
    repair.disk = disk;
    return repair;
}

std::string repair_command_line(const RepairSuggestion& repair) {
    // Options with an empty value are left out instead of being passed as empty arguments; only
    // --root is written unconditionally. A UEFI repair of /dev/sda2 with ESP /dev/sda1 and no disk
    // becomes: repair --uefi --root /dev/sda2 --esp /dev/sda1.
    std::vector<std::string> words = {"grub-repair-cli", "repair", repair.uefi ? "--uefi" : "--bios"};
    if (repair.hybrid) words.push_back("--hybrid");
    words.insert(words.end(), {"--root", repair.root});
    if (!repair.subvolume.empty()) words.insert(words.end(), {"--subvol", repair.subvolume});
    if (!repair.boot.empty()) words.insert(words.end(), {"--boot", repair.boot});
    if (repair.uefi && !repair.esp.empty()) words.insert(words.end(), {"--esp", repair.esp});
    if (!repair.disk.empty()) words.insert(words.end(), {"--disk", repair.disk});
    std::string line;
    // Each word goes through shell_word before joining; afterwards a space inside a subvolume name
    // could not be told from one between words.
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + shell_word(w);
    return line;
}

std::string repair_command_line(const SystemFacts& system, bool uefi, const std::string& disk,
                                const std::string& esp) {
    return repair_command_line(suggest_repair(system, uefi, disk, esp));
}

std::optional<Finding> check_bios_boot_partition(const DiskFacts& disk, bool uefi) {
    if (disk.table != "gpt" || disk.has_bios_boot_partition()) return std::nullopt;
    // The condition is the same in both modes; `uefi` only selects the id, severity and advice.
    // skips_bios_half relies on this check too, so changing the condition also changes its answer.
    if (uefi) {
        return finding("hybrid_bios_skipped", Severity::Notice,
                       "磁盘 " + disk.device + " 使用 GPT 分区表，但没有 BIOS 启动分区：跳过 BIOS 引导的安装，只安装 UEFI 引导。",
                       "如还需以 BIOS 方式启动，用 gdisk 或 parted 在该磁盘的空闲处新建一个 1 MiB 的 BIOS boot 分区"
                       "（gdisk 类型码 EF02，parted 标志 bios_grub），然后再修复。");
    }
    return finding("bios_gpt_without_bios_boot", Severity::Blocking,
                   "磁盘 " + disk.device + " 使用 GPT 分区表，但没有 BIOS 启动分区，GRUB 无法以 BIOS 方式安装到这块磁盘。",
                   "用 gdisk 或 parted 在该磁盘的空闲处新建一个 1 MiB 的分区，类型设为 BIOS boot（gdisk 类型码 EF02，"
                   "parted 标志 bios_grub），然后再修复；或改用 UEFI 模式。");
}

std::optional<Finding> check_embedding_gap(const DiskFacts& disk) {
    if (disk.table != "mbr") return std::nullopt;
    const std::optional<std::uint64_t> gap = disk.gap_before_first_partition();
    // An unknown gap passes, and so does one of exactly 262144 bytes. A first partition at sector
    // 63 of a disk with 512-byte sectors leaves at most 63 * 512 = 32256 bytes and is asked about;
    // one starting at 1 MiB normally passes.
    if (!gap || *gap >= CORE_IMAGE_ROOM) return std::nullopt;
    return finding("mbr_gap_too_small", Severity::Ask,
                   "磁盘 " + disk.device + " 的第一个分区之前只有 " + kib(*gap) +
                       " KiB 空隙，可能放不下 GRUB 的核心映像 core.img。",
                   "放不下时 GRUB 会改用块列表记住 core.img 在 /boot 中的位置：现在能启动，但 /boot 所在的文件系统"
                   "以后移动了这个文件（更新、整理碎片、调整大小）就会无法启动。稳妥的做法是先把第一个分区后移到从 "
                   "1 MiB 处开始（如用 GParted），或改用 UEFI 模式。");
}

std::optional<Finding> check_disk_holds_target(const std::string& disk, const std::string& root,
                                               const std::string& root_disk, const std::string& boot_disk) {
    if (disk.empty() || root_disk.empty()) return std::nullopt;  // a volume whose disk is not known
    // `disk` is not empty at this point, so an empty boot_disk never matches and the root's disk
    // alone decides.
    if (disk == root_disk || disk == boot_disk) return std::nullopt;
    return finding("disk_without_target", Severity::Ask,
                   "所选磁盘 " + disk + " 上既没有根分区 " + root + "，也没有 /boot 分区。",
                   "引导代码会写到 " + disk + "，只有固件从这块磁盘启动时才能找到该系统。");
}

std::optional<Finding> check_esp_is_fat(const EspFacts& esp) {
    // An ESP whose file system could not be named is not reported; there has to be a known type
    // that is not FAT.
    if (esp.is_fat || esp.fstype.empty()) return std::nullopt;
    return finding("esp_not_fat", Severity::Ask,
                   "EFI 分区 " + esp.device + " 的文件系统是 " + esp.fstype + "，不是 FAT，固件通常无法读取。",
                   "用 mkfs.vfat 重新格式化该分区（会清除其中的文件），或选择另一个 FAT 格式的 EFI 分区。");
}

std::optional<Finding> check_esp_space(const EspFacts& esp, bool fallback, const std::string& bootloader_id) {
    // Unknown free space gives no finding, so a repair is not refused on a guess.
    if (!esp.free_bytes) return std::nullopt;
    std::uint64_t replaced = 0;
    // Both sides are lowered because FAT names ignore case. The closing slash matters: with the id
    // "GRUB", files in EFI/GRUB2/ must not count as replaced.
    const std::string own = to_lower_ascii("EFI/" + bootloader_id + "/");
    for (const EfiImage& image : esp.images) {
        const std::string path = to_lower_ascii(image.path);
        // One condition with "or" counts an image once, even if the bootloader id is "BOOT" and
        // both prefixes are the same.
        if (starts_with(path, own) || (fallback && starts_with(path, "efi/boot/"))) replaced += image.size_bytes;
    }
    const std::uint64_t need = esp_space_needed(fallback);
    // Exactly enough room passes. With 3 MiB free, 2 MiB replaced and 6 MiB needed, 5 is less than
    // 6 and the finding is returned; its text names the 3 MiB really free, not the 5.
    if (*esp.free_bytes + replaced >= need) return std::nullopt;
    return finding("esp_full", Severity::Blocking,
                   "EFI 分区 " + esp.device + " 只剩 " + mib(*esp.free_bytes) + " MiB 空间，修复需要约 " + mib(need) +
                       " MiB。",
                   "删除该分区上不再使用的文件（例如已删除系统的 EFI 目录），或扩大该分区后再修复。");
}

std::optional<Finding> check_firmware_mode(bool uefi, bool hybrid, bool live_uefi) {
    // `hybrid` plays no part here, since a hybrid repair with UEFI on still has a UEFI half that
    // needs its firmware entry.
    if (uefi && !live_uefi) {
        return finding("uefi_from_bios_live", Severity::Ask, "Live 环境以 BIOS 模式启动，但选择了 UEFI 模式。",
                       "这样无法写入固件启动项，系统只能靠 EFI/BOOT 下的回退引导文件启动；"
                       "最好以 UEFI 模式重新启动 Live 环境后再修复。");
    }
    // Only a purely BIOS repair is questioned; with `hybrid` set the mismatch is let through.
    if (!uefi && !hybrid && live_uefi) {
        return finding("bios_from_uefi_live", Severity::Ask, "Live 环境以 UEFI 模式启动，但选择了 BIOS 模式。",
                       "BIOS 引导只有在固件开启传统启动（CSM）时才能使用；系统若以 UEFI 方式启动，应选择 UEFI 模式。");
    }
    return std::nullopt;
}

std::optional<Finding> check_root_holds_system(const std::string& root, const std::optional<std::string>& subvolume,
                                               bool holds_system, bool btrfs_top,
                                               const std::vector<std::string>& candidates) {
    if (holds_system) return std::nullopt;
    std::string where = root + (subvolume ? " 子卷 " + *subvolume : "");
    // On the top level of Btrfs the right device may already be chosen and only the subvolume be
    // missing, so the advice differs. The systems found elsewhere, or the word that there are
    // none, follow in either case.
    std::string action = btrfs_top ? "这是 Btrfs 的顶层，系统通常在子卷里（如 @），请选择子卷。" : "请选择含有系统的分区或 Btrfs 子卷。";
    action += candidates.empty() ? "其他分区上也没有找到系统。" : "含有系统的有: " + join(candidates, "、") + "。";
    return finding("root_without_system", Severity::Blocking,
                   "根分区 " + where + " 中没有已安装的系统（没有 /etc/os-release，也没有 /etc/fstab）。", action);
}

// Uses the same check that produces the pre-flight notice, so the notice and this answer cannot
// drift apart. A disk that is not among `disks` counts as not skipped.
bool skips_bios_half(const RepairInputs& in, const std::vector<DiskFacts>& disks) {
    if (!in.uefi || !in.hybrid || !in.disk) return false;
    const DiskFacts* disk = find_disk(disks, *in.disk);
    return disk && check_bios_boot_partition(*disk, true).has_value();
}

std::vector<Finding> preflight_findings(const RepairInputs& in, const PreflightFacts& facts) {
    std::vector<Finding> out;
    // An empty result therefore does not prove the inputs good: it also comes back when no root is
    // chosen or the root was not examined.
    if (!facts.examined || !in.root) return out;
    const std::string root = *in.root;
    // True for a hybrid repair too, so its disk goes through the same BIOS checks as that of a
    // plain BIOS repair.
    const bool bios_install = !in.uefi || in.hybrid;
    if (bios_install && in.disk) {
        if (const DiskFacts* disk = find_disk(facts.disks, *in.disk)) {
            // Passing the mode on is what turns a refusal into a notice for a hybrid repair, whose
            // UEFI half can still be installed.
            add(out, check_bios_boot_partition(*disk, in.uefi));
            add(out, check_embedding_gap(*disk));
        }
        // Stands outside the lookup above because it needs only device names, so it also runs for
        // a disk the facts do not hold.
        add(out, check_disk_holds_target(*in.disk, root, parent_disk(facts.disks, root),
                                         in.boot ? parent_disk(facts.disks, *in.boot) : ""));
    }
    if (in.uefi && facts.esp) {
        add(out, check_esp_is_fat(*facts.esp));
        add(out, check_esp_space(*facts.esp, in.fallback, in.bootloader_id));
    }
    add(out, check_firmware_mode(in.uefi, in.hybrid, facts.live.uefi));
    // Asks whether the root could be looked into, not whether it holds a system; the answer itself
    // is read inside. Without this test an unreadable root would have no value to read.
    if (facts.root_holds_system) {
        add(out, check_root_holds_system(root, in.subvolume, *facts.root_holds_system, facts.root_is_btrfs_top,
                                         facts.candidates));
    }
    return out;
}

std::vector<Finding> report_findings(const BootFacts& facts) {
    std::vector<Finding> out;
    // The default "bootx64.efi" becomes "BOOTX64.EFI", used both for the lookup and in the text.
    const std::string boot_name = to_upper_ascii(facts.live.boot_file);
    // What is said of an ESP itself (its fallback file, its file system) is
    // said once, with the first system that uses it, however many share it.
    std::set<std::string> esps_said;

    for (const SystemFacts& system : facts.systems) {
        const std::string name = system_name(system);
        const std::string disk_path = parent_disk(facts.disks, system.device);
        const DiskFacts* disk = find_disk(facts.disks, disk_path);
        const EspFacts* esp = esp_of(facts, system);
        const std::optional<RepairSuggestion> fix = suggested_repair(facts, system);
        // insert reports true only the first time a device comes in. It runs ahead of the branches
        // below, so an ESP counts as seen even when its first system takes the missing-loader
        // branch. A null `esp` stops the expression before it is dereferenced.
        const bool esp_first_seen = esp && esps_said.insert(esp->device).second;

        // Boot loader: BIOS boot code when the machine starts by BIOS, an
        // EFI loader on the system's ESP when it starts by UEFI (or the
        // disk is GPT with an ESP, the layout of a UEFI installation).
        if (disk && !facts.live.uefi && disk->boot_code != BootCode::Grub) {
            // Checked before suggesting BIOS boot code: on a GPT disk without a BIOS boot
            // partition the pre-flight would refuse that very repair, so the user is told to make
            // the partition first.
            if (auto gpt = check_bios_boot_partition(*disk)) {
                gpt->severity = Severity::Problem;
                out.push_back(*gpt);
            } else {
                out.push_back(repair_finding("no_bios_boot_code", Severity::Problem,
                                      "磁盘 " + disk->device + " 的引导扇区中没有 GRUB 引导代码（现为：" +
                                          std::string(boot_code_text(disk->boot_code)) + "），BIOS 无法启动 " + name + "。",
                                      "为该磁盘安装 BIOS 引导：",
                                      suggest_repair(system, false, disk->device, "")));
            }
        }
        // A machine started by BIOS is held to this only when its GPT disk has no GRUB boot code,
        // as it may otherwise boot without an EFI loader. An ESP with a recorded error is left
        // out, since an empty image list then proves nothing. Unlike the fallback notice, this is
        // said for each system sharing the ESP.
        if (esp && (facts.live.uefi || (disk && disk->table == "gpt" && disk->boot_code != BootCode::Grub)) &&
            !has_loader(*esp) && esp->error.empty()) {
            out.push_back(repair_finding("no_efi_loader", Severity::Problem,
                                  "EFI 分区 " + esp->device + " 上没有 GRUB 或 shim 引导文件，UEFI 固件无法启动 " + name + "。",
                                  hybrid_disk(facts, system, *esp).empty()
                                      ? "为该系统安装 UEFI 引导："
                                      : "为该系统安装 UEFI 引导，并为其磁盘（带 BIOS 启动分区）安装 BIOS 引导：",
                                  uefi_repair(facts, system, *esp)));
        } else if (esp_first_seen && has_loader(*esp) && !esp->find("EFI/BOOT/" + boot_name)) {
            out.push_back(repair_finding("no_fallback_loader", Severity::Notice,
                                  "EFI 分区 " + esp->device + " 上没有回退引导文件 EFI/BOOT/" + boot_name +
                                      "，固件启动项丢失时无法启动。",
                                  "修复时保留“安装 EFI Fallback”即会补上：", uefi_repair(facts, system, *esp)));
        }
        if (esp_first_seen) {
            // The check returns Ask, which waits for an answer before a repair; the report has
            // nobody to ask and lists it as a Problem.
            if (auto fat = check_esp_is_fat(*esp)) {
                fat->severity = Severity::Problem;
                out.push_back(*fat);
            }
        }

        // Kernels, initramfs, grub.cfg, BLS.
        bool any_kernel = false;
        for (const KernelPair& k : system.kernels) {
            // An entry without a kernel file does not count as a kernel, so a system with nothing
            // but such entries still gets no_kernel below.
            if (k.kernel.empty()) continue;
            any_kernel = true;
            if (k.initramfs.empty())
                out.push_back(repair_finding("kernel_without_initramfs", Severity::Problem,
                                      name + " 的内核 " + k.version + " 没有对应的 initramfs 文件。",
                                      "修复会重新生成 initramfs：", fix));
        }
        if (!any_kernel)
            out.push_back(repair_finding("no_kernel", Severity::Problem, name + " 的 /boot 中没有内核。",
                                  "修复会从 /usr/lib/modules 恢复内核或重新安装内核包：", fix));
        // Three cases: no grub.cfg is reported as missing, one that uses BLS is not compared
        // because its kernels are checked through the entries further down, and any other is
        // compared version by version.
        if (system.grub_cfg.empty()) {
            out.push_back(repair_finding("no_grub_cfg", Severity::Problem, name + " 没有 /boot/grub/grub.cfg 或 /boot/grub2/grub.cfg。",
                                  "修复会重新生成 grub.cfg：", fix));
        } else if (!system.grub_cfg_uses_bls) {
            for (const std::string& v : system.grub_cfg_kernels) {
                // The version alone is not enough; its kernel file must exist too. If grub.cfg
                // starts 6.1 and 6.6 but only 6.6 has a kernel, there is one finding, for 6.1.
                bool present = std::any_of(system.kernels.begin(), system.kernels.end(),
                                           [&v](const KernelPair& k) { return k.version == v && !k.kernel.empty(); });
                if (!present)
                    out.push_back(repair_finding("grub_cfg_stale", Severity::Problem,
                                          name + " 的 " + system.grub_cfg + " 启动的内核 " + v + " 已不在 /boot 中。",
                                          "修复会重新生成 grub.cfg：", fix));
            }
        }
        // An entry that names no kernel is passed over, as there is no path that could be missing.
        for (const BlsEntry& e : system.bls_entries) {
            if (!e.linux.empty() && !e.kernel_present)
                out.push_back(repair_finding("bls_kernel_missing", Severity::Problem,
                                      name + " 的 BLS 启动项 " + e.file + " 指向的内核 " + e.linux + " 不存在。",
                                      "修复会按现有内核重建 BLS 启动项：", fix));
        }
        // `resolves` has three states: without a value nothing is known and nothing is reported. A
        // missing device with nofail or noauto is only a Notice, since such a mount does not hold
        // up the boot. No repair is attached; the line has to be corrected by hand.
        for (const FstabEntry& e : system.fstab) {
            if (e.resolves && !*e.resolves)
                out.push_back(finding("fstab_device_missing",
                                      contains(e.options, "nofail") || contains(e.options, "noauto") ? Severity::Notice
                                                                                                    : Severity::Problem,
                                      name + " 的 /etc/fstab 中 " + e.spec + "（挂载到 " + e.mountpoint + "）找不到对应的设备。",
                                      "改正 /etc/fstab 中的这一行（用 blkid 查看现有分区的 UUID）。"));
        }
    }

    // Firmware boot entries that point at nothing.
    if (facts.firmware.available) {
        for (const FirmwareEntry& entry : facts.firmware.entries) {
            // Without both a partition and a file there is nothing to look up, as with entries for
            // network boot.
            if (entry.partuuid.empty() || entry.file.empty()) continue;
            // The PARTUUIDs are compared as plain strings, so the firmware entries and the disk
            // facts must write them in the same letter case.
            const PartitionFacts* part = nullptr;
            for (const DiskFacts& d : facts.disks)
                for (const PartitionFacts& p : d.partitions)
                    if (p.partuuid == entry.partuuid) part = &p;
            // Stays null when the partition exists but is not among the collected ESPs. As with an
            // ESP that has an error, its files are then unknown and nothing is reported.
            const EspFacts* esp = nullptr;
            if (part)
                for (const EspFacts& e : facts.esps)
                    if (e.device == part->device) esp = &e;
            const std::string what = "固件启动项 Boot" + entry.id + "（" + entry.label + "）";
            const std::string remove = "删除该启动项（efibootmgr -b " + entry.id + " -B），或修复后重新创建。";
            if (!part)
                out.push_back(finding("firmware_entry_partition_missing", Severity::Notice,
                                      what + " 指向的分区不在本机的磁盘上。", remove));
            else if (esp && esp->error.empty() && !esp->find(entry.file))
                out.push_back(finding("firmware_entry_file_missing", Severity::Problem,
                                      what + " 指向的文件 " + entry.file + " 在 " + esp->device + " 上不存在。", remove));
        }
    }
    // What the report could not look into: a locked container, a volume
    // group whose volumes are not active (each device once, though a volume
    // group over two disks shows under both).
    std::vector<std::string> told;
    for (const DiskFacts& d : facts.disks) {
        for (const auto* list : {&d.partitions, &d.volumes}) {
            for (const PartitionFacts& p : *list) {
                // Opened or mounted volumes are passed over, as their contents were within reach.
                if (p.opened || !p.mountpoint.empty()) continue;
                if (std::find(told.begin(), told.end(), p.device) != told.end()) continue;
                if (p.fstype == "crypto_LUKS") {
                    out.push_back(finding("locked_container", Severity::Notice,
                                          "加密卷 " + p.device + " 尚未解锁，无法查看其中的系统。", "解锁后重新生成报告：",
                                          "grub-repair-cli unlock " + shell_word(p.device)));
                } else if (p.fstype == "LVM2_member") {
                    out.push_back(finding("inactive_volume_group", Severity::Notice,
                                          "LVM 物理卷 " + p.device + " 上的卷组尚未激活，无法查看其中的逻辑卷。",
                                          "用 vgchange -ay 激活卷组后重新生成报告。"));
                } else {
                    // Skips the line that records the device, so `told` holds only devices that
                    // were reported.
                    continue;
                }
                told.push_back(p.device);
            }
        }
    }
    // Without systems the main loop above adds nothing, so a machine with nothing installed could
    // otherwise end with an empty report that looks like good news.
    if (facts.systems.empty())
        out.push_back(finding("no_system", Severity::Problem, "在所查看的磁盘上没有找到已安装的系统。",
                              "确认磁盘已连接；加密卷需先解锁，逻辑卷需先激活（vgchange -ay）。"));
    return out;
}

}  // namespace grub_repair
