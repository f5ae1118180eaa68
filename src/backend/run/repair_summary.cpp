/*
 * Builds the Chinese text that tells the user where a repair will write before it starts. The
 * overload taking only the inputs looks for other systems, repair_summary_with_others adds the
 * disk facts it needs and the live system's firmware mode, and the last overload joins the
 * finished lines. The helpers turn inputs and facts into lines for one topic, and a skipped or
 * switched-off target still gets a line saying so. Their choices have to agree with what the run
 * does, so skips_bios_half and decide_fallback are asked rather than their rules repeated here.
 */
#include "run/repair_summary.h"

#include <vector>

#include "core/text_util.h"
#include "bootloader/backup_manifest.h"
#include "platform/platform_probes.h"
#include "bootloader/fallback_plan.h"
#include "run/boot_checks.h"
#include "storage/esp_paths.h"

namespace grub_repair {

namespace {

// With no disk chosen the answer is given before the disk facts are looked at, which lets the
// later branches dereference in.disk. The result is one line in each case.
std::vector<std::string> bios_lines(const RepairInputs& in, const std::vector<DiskFacts>& disks) {
    if (!in.disk) return {"• BIOS 引导代码：未选择目标磁盘，不写入"};
    if (skips_bios_half(in, disks))
        return {"• BIOS 引导代码：磁盘 " + *in.disk + " 使用 GPT 分区表，但没有 BIOS 启动分区，跳过，不写入"};
    return {"• BIOS 引导代码 → 磁盘 " + *in.disk + " 的开头（MBR 及其后的空隙，或 BIOS 启动分区）"};
}

// The fallback image that is another system's: replaced when GRUB's menu
// carries the other systems, else left alone.
std::string foreign_fallback_line(const RepairInputs& in, const OtherSystems& others) {
    // others.fallback must hold a file here; uefi_lines checks that before calling.
    const ClassifiedFile& now = *others.fallback;
    const std::string place = "ESP " + in.esp.value_or("") + " 的 " + now.file.path;
    // The menu counts as carrying the other systems when the user keeps them and at least one was
    // found. Keeping them with none found gives false.
    const bool carried = in.keep_other_systems && others.any();
    if (decide_fallback(in.fallback, now.owner, carried) == FallbackAction::Replace) {
        return "• 回退引导文件 → " + place + "：" + cjk_then("它现在是", loader_owner_text(now)) +
               "，将被 GRUB 替换；GRUB 菜单中有其他系统的启动项，可从菜单启动它们"
               "（若目标系统无法获得 os-prober，则不替换，跳过回退引导文件）";
    }
    return "• 回退引导文件：" + place + " " + cjk_then("是", loader_owner_text(now)) +
           "，GRUB 菜单不会带上其他系统，跳过，EFI/BOOT 下不写入";
}

std::vector<std::string> uefi_lines(const RepairInputs& in, const OtherSystems& others,
                                    std::optional<bool> live_uefi) {
    std::vector<std::string> lines;
    // Whose the fallback image is matters only on a chosen ESP; without one, the line names a
    // directory in the target system and this flag goes unused.
    const bool foreign_fallback = others.fallback && others.fallback->owner != LoaderOwner::Ours;
    if (in.esp) {
        lines.push_back("• GRUB 的 EFI 文件 → ESP " + *in.esp + " 的目录 EFI/" + in.bootloader_id);
        if (in.fallback && foreign_fallback) lines.push_back(foreign_fallback_line(in, others));
        else if (in.fallback) lines.push_back("• 回退引导文件 → ESP " + *in.esp + " 的目录 EFI/BOOT");
    } else {
        lines.push_back("• GRUB 的 EFI 文件 → 目标系统中的 " + ESP_EFI_DIR + "/" + in.bootloader_id +
                        "（未选择 ESP，不挂载 ESP）");
        if (in.fallback) lines.push_back("• 回退引导文件 → 目标系统中的 " + ESP_EFI_DIR + "/BOOT");
    }
    if (!in.fallback) lines.push_back("• 回退引导文件：已关闭，EFI/BOOT 下不写入任何文件");
    // Three states: an unknown firmware mode gives a conditional promise, UEFI a definite one,
    // BIOS a line saying the entry is not written. The unknown case comes first, so the next
    // branch can dereference live_uefi.
    if (in.firmware_entry && !live_uefi) {
        lines.push_back("• 固件启动项 → 本机 NVRAM 中名为 " + in.bootloader_id +
                        " 的启动项（仅当 Live 环境以 UEFI 启动）");
    } else if (in.firmware_entry && *live_uefi) {
        lines.push_back("• 固件启动项 → 本机 NVRAM 中名为 " + in.bootloader_id + " 的启动项，排在第一位");
    } else if (in.firmware_entry) {
        lines.push_back(FIRMWARE_ENTRY_NOT_WRITTEN_BIOS);
    } else {
        lines.push_back("• 固件启动项：已关闭，不写入");
    }
    return lines;
}

std::vector<std::string> other_system_lines(const RepairInputs& in, const OtherSystems& others) {
    if (!others.any()) return {};
    std::vector<std::string> lines = {"", "发现其他系统："};
    for (const std::string& system : other_system_texts(others)) lines.push_back("  • " + system);
    if (in.keep_other_systems) {
        lines.push_back("• /etc/default/grub → 设置 GRUB_DISABLE_OS_PROBER=false：GRUB 菜单会列出这些系统，"
                        "系统以后自己运行 update-grub 时也会保留（目标系统没有 os-prober 时会安装；"
                        "无法安装时菜单中不会有它们，日志会说明）");
        if (others.target_has_os_prober == false)
            lines.push_back(TARGET_WITHOUT_OS_PROBER_LINE);
    } else {
        lines.push_back("• 已选择不保留其他系统：修复后的 GRUB 菜单中没有它们");
    }
    lines.push_back("它们的引导文件（EFI/Microsoft 和其他发行版的 EFI 目录）不会被写入。");
    return lines;
}

// The mode, and why it is the one to take or what to make sure of when it
// differs from the way the live system was started.
std::string mode_line(const RepairInputs& in, std::optional<bool> live_uefi) {
    // Hybrid is answered first because it covers both firmware types, so neither in.uefi nor the
    // live mode changes its line. Otherwise in.uefi true on a live system started by BIOS gives
    // the "手动选择" wording, which asks the user to check the machine.
    if (in.hybrid) return "• 模式：UEFI + BIOS（混合）：这块磁盘在两种固件下都能启动";
    const std::string mode = in.uefi ? "UEFI" : "BIOS";
    if (!live_uefi) return "• 模式：" + mode;
    const std::string live = *live_uefi ? "UEFI" : "BIOS";
    if (in.uefi == *live_uefi) return "• 模式：" + mode + "：Live 系统以 " + live + " 启动，目标系统通常也如此";
    return "• 模式：" + mode + "（手动选择）：Live 系统以 " + live + " 启动，请确认这台机器以 " + mode +
           " 启动目标系统";
}

std::string backup_line(const RepairInputs& in) {
    if (!in.backup) return NO_BACKUP_LINE;
    return std::string("• 备份 → 目标系统中的 ") + BACKUP_BASE + "/<时间>（写入前先保存，可撤销）";
}

std::string config_line(const RepairInputs& in) {
    // Without a separate /boot partition, /boot/grub lies on the root partition, so that device is
    // named instead.
    const std::string where = in.boot ? "/boot 分区 " + *in.boot : "根分区 " + in.root.value_or("");
    return "• grub.cfg 和 GRUB 模块 → " + where + " 的 /boot/grub（Red Hat 系为 /boot/grub2）";
}

}  // namespace

std::string repair_summary_text(const RepairInputs& in) { return repair_summary_with_others(in, collect_other_systems(in)); }

std::string repair_summary_with_others(const RepairInputs& in, const OtherSystems& others) {
    std::vector<DiskFacts> disks;
    // Only a hybrid run with UEFI on needs the partition table, to tell whether its BIOS half is
    // skipped. In the other modes the list stays empty and the disk is not looked at.
    if (in.uefi && in.hybrid && in.disk) disks = collect_disk_facts({*in.disk});
    return repair_summary_text(in, disks, others, is_efi_booted());
}

// Names no other systems and leaves the live mode unknown, so the text depends on the arguments
// alone.
std::string repair_summary_text(const RepairInputs& in, const std::vector<DiskFacts>& disks) {
    return repair_summary_text(in, disks, OtherSystems{});
}

std::string repair_summary_text(const RepairInputs& in, const std::vector<DiskFacts>& disks,
                                const OtherSystems& others, std::optional<bool> live_uefi) {
    // Plain UEFI gives true and false, plain BIOS false and true, and hybrid sets both, whatever
    // in.uefi says.
    const bool uefi_stage = in.uefi || in.hybrid;
    const bool bios_stage = !in.uefi || in.hybrid;
    std::vector<std::string> lines;
    const std::string subvolume = in.subvolume ? "（Btrfs 子卷 " + *in.subvolume + "）" : "";
    // A chosen subvolume brings its own brackets after the device path; without one, a space keeps
    // the path apart from the next word.
    lines.push_back("将修复 " + in.root.value_or("") + (subvolume.empty() ? " " : subvolume) + "上的系统，写入以下位置：");
    lines.push_back(mode_line(in, live_uefi));
    if (bios_stage) {
        for (auto& line : bios_lines(in, disks)) lines.push_back(line);
    }
    if (uefi_stage) {
        for (auto& line : uefi_lines(in, others, live_uefi)) lines.push_back(line);
    }
    lines.push_back(config_line(in));
    lines.push_back(backup_line(in));
    for (auto& line : other_system_lines(in, others)) lines.push_back(line);
    lines.push_back("");
    lines.push_back("缺少 GRUB 工具、内核或 initramfs 时，会在目标系统中安装或重新生成。");
    lines.push_back("其他磁盘和分区不会被写入。");
    return join(lines, "\n");
}

}  // namespace grub_repair
