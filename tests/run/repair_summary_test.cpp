// The summary a repair shows before it writes anything: one line per place
// written, for BIOS, UEFI and hybrid runs and the options that change them.
#include "run/repair_summary.h"

#include <gtest/gtest.h>

namespace grub_repair {
namespace {

RepairInputs inputs(bool uefi, bool hybrid) {
    RepairInputs in;
    in.root = "/dev/sda2";
    in.esp = "/dev/sda1";
    in.disk = "/dev/sda";
    in.uefi = uefi;
    in.hybrid = hybrid;
    return in;
}

const std::string HEAD = "将修复 /dev/sda2 上的系统，写入以下位置：\n";
const std::string BIOS = "• BIOS 引导代码 → 磁盘 /dev/sda 的开头（MBR 及其后的空隙，或 BIOS 启动分区）\n";
const std::string EFI = "• GRUB 的 EFI 文件 → ESP /dev/sda1 的目录 EFI/GRUB\n";
const std::string FALLBACK = "• 回退引导文件 → ESP /dev/sda1 的目录 EFI/BOOT\n";
const std::string ENTRY = "• 固件启动项 → 本机 NVRAM 中名为 GRUB 的启动项（仅当 Live 环境以 UEFI 启动）\n";
const std::string CONFIG_ROOT = "• grub.cfg 和 GRUB 模块 → 根分区 /dev/sda2 的 /boot/grub（Red Hat 系为 /boot/grub2）\n";
const std::string TAIL = "\n缺少 GRUB 工具、内核或 initramfs 时，会在目标系统中安装或重新生成。\n其他磁盘和分区不会被写入。";

struct SummaryCase {
    const char* name;
    RepairInputs in;
    std::string text;
};

RepairInputs with(RepairInputs in, const std::function<void(RepairInputs&)>& change) {
    change(in);
    return in;
}

TEST(RepairSummary, NamesEveryPlaceWrittenForEachMode) {
    const SummaryCase cases[] = {
        {"BIOS: the disk's boot code, no ESP although one was chosen", inputs(false, false),
         HEAD + BIOS + CONFIG_ROOT + TAIL},
        {"UEFI: the ESP's directories and the firmware entry, no disk although one was chosen", inputs(true, false),
         HEAD + EFI + FALLBACK + ENTRY + CONFIG_ROOT + TAIL},
        {"hybrid in UEFI mode: both", inputs(true, true), HEAD + BIOS + EFI + FALLBACK + ENTRY + CONFIG_ROOT + TAIL},
        {"hybrid in BIOS mode: both as well", inputs(false, true),
         HEAD + BIOS + EFI + FALLBACK + ENTRY + CONFIG_ROOT + TAIL},
        {"UEFI with its own entry name, no fallback, no firmware entry",
         with(inputs(true, false),
              [](RepairInputs& in) {
                  in.bootloader_id = "debian";
                  in.fallback = false;
                  in.firmware_entry = false;
              }),
         HEAD + "• GRUB 的 EFI 文件 → ESP /dev/sda1 的目录 EFI/debian\n" + CONFIG_ROOT + TAIL},
        {"UEFI without an ESP: the target's own /boot/efi", with(inputs(true, false), [](RepairInputs& in) { in.esp.reset(); }),
         HEAD + "• GRUB 的 EFI 文件 → 目标系统中的 /boot/efi/EFI/GRUB（未选择 ESP，不挂载 ESP）\n" +
             "• 回退引导文件 → 目标系统中的 /boot/efi/EFI/BOOT\n" + ENTRY + CONFIG_ROOT + TAIL},
        {"hybrid without a disk: no boot code", with(inputs(true, true), [](RepairInputs& in) { in.disk.reset(); }),
         HEAD + "• BIOS 引导代码：未选择目标磁盘，不写入\n" + EFI + FALLBACK + ENTRY + CONFIG_ROOT + TAIL},
        {"separate /boot: grub.cfg goes there", with(inputs(false, false), [](RepairInputs& in) { in.boot = "/dev/sda3"; }),
         HEAD + BIOS + "• grub.cfg 和 GRUB 模块 → /boot 分区 /dev/sda3 的 /boot/grub（Red Hat 系为 /boot/grub2）\n" + TAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repair_summary_text(c.in, {}), c.text);
    }
}

DiskFacts gpt_disk(bool bios_boot) {
    DiskFacts d;
    d.device = "/dev/sda";
    d.table = "gpt";
    PartitionFacts esp;
    esp.device = "/dev/sda1";
    esp.disk = "/dev/sda";
    esp.type = std::string(GPT_ESP_TYPE);
    d.partitions.push_back(esp);
    if (bios_boot) {
        PartitionFacts bbp = esp;
        bbp.device = "/dev/sda3";
        bbp.type = std::string(GPT_BIOS_BOOT_TYPE);
        d.partitions.push_back(bbp);
    }
    return d;
}

// The summary of a hybrid run looks at the disk: without a BIOS boot
// partition on GPT, UEFI on skips the BIOS half and says so; BIOS mode
// still names the disk (the pre-flight refuses it).
TEST(RepairSummary, HybridOnGptWithoutBiosBootPartitionSaysTheBiosHalfIsSkipped) {
    const std::string SKIPPED = "• BIOS 引导代码：磁盘 /dev/sda 使用 GPT 分区表，但没有 BIOS 启动分区，跳过，不写入\n";
    const struct {
        const char* name;
        RepairInputs in;
        DiskFacts disk;
        std::string text;
    } cases[] = {
        {"UEFI on, no BIOS boot partition", inputs(true, true), gpt_disk(false),
         HEAD + SKIPPED + EFI + FALLBACK + ENTRY + CONFIG_ROOT + TAIL},
        {"UEFI on, with a BIOS boot partition", inputs(true, true), gpt_disk(true),
         HEAD + BIOS + EFI + FALLBACK + ENTRY + CONFIG_ROOT + TAIL},
        {"UEFI off: the BIOS half is the repair", inputs(false, true), gpt_disk(false),
         HEAD + BIOS + EFI + FALLBACK + ENTRY + CONFIG_ROOT + TAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repair_summary_text(c.in, {c.disk}), c.text);
    }
}

}  // namespace
}  // namespace grub_repair
