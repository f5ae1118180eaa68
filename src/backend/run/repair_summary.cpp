#include "run/repair_summary.h"

#include <vector>

#include "core/text_util.h"
#include "run/boot_checks.h"

namespace grub_repair {

namespace {

std::vector<std::string> bios_lines(const RepairInputs& in, const std::vector<DiskFacts>& disks) {
    if (!in.disk) return {"• BIOS 引导代码：未选择目标磁盘，不写入"};
    if (skips_bios_half(in, disks))
        return {"• BIOS 引导代码：磁盘 " + *in.disk + " 使用 GPT 分区表，但没有 BIOS 启动分区，跳过，不写入"};
    return {"• BIOS 引导代码 → 磁盘 " + *in.disk + " 的开头（MBR 及其后的空隙，或 BIOS 启动分区）"};
}

std::vector<std::string> uefi_lines(const RepairInputs& in) {
    std::vector<std::string> lines;
    if (in.esp) {
        lines.push_back("• GRUB 的 EFI 文件 → ESP " + *in.esp + " 的目录 EFI/" + in.bootloader_id);
        if (in.fallback) lines.push_back("• 回退引导文件 → ESP " + *in.esp + " 的目录 EFI/BOOT");
    } else {
        lines.push_back("• GRUB 的 EFI 文件 → 目标系统中的 /boot/efi/EFI/" + in.bootloader_id +
                        "（未选择 ESP，不挂载 ESP）");
        if (in.fallback) lines.push_back("• 回退引导文件 → 目标系统中的 /boot/efi/EFI/BOOT");
    }
    if (in.firmware_entry) {
        lines.push_back("• 固件启动项 → 本机 NVRAM 中名为 " + in.bootloader_id +
                        " 的启动项（仅当 Live 环境以 UEFI 启动）");
    }
    return lines;
}

std::string config_line(const RepairInputs& in) {
    const std::string where = in.boot ? "/boot 分区 " + *in.boot : "根分区 " + in.root.value_or("");
    return "• grub.cfg 和 GRUB 模块 → " + where + " 的 /boot/grub（Red Hat 系为 /boot/grub2）";
}

}  // namespace

std::string repair_summary_text(const RepairInputs& in) {
    std::vector<DiskFacts> disks;
    if (in.uefi && in.hybrid && in.disk) disks = collect_disk_facts({*in.disk});
    return repair_summary_text(in, disks);
}

std::string repair_summary_text(const RepairInputs& in, const std::vector<DiskFacts>& disks) {
    const bool uefi_stage = in.uefi || in.hybrid;
    const bool bios_stage = !in.uefi || in.hybrid;
    std::vector<std::string> lines;
    lines.push_back("将修复 " + in.root.value_or("") + " 上的系统，写入以下位置：");
    if (bios_stage) {
        for (auto& line : bios_lines(in, disks)) lines.push_back(line);
    }
    if (uefi_stage) {
        for (auto& line : uefi_lines(in)) lines.push_back(line);
    }
    lines.push_back(config_line(in));
    lines.push_back("");
    lines.push_back("缺少 GRUB 工具、内核或 initramfs 时，会在目标系统中安装或重新生成。");
    lines.push_back("其他磁盘和分区不会被写入。");
    return join(lines, "\n");
}

}  // namespace grub_repair
