// The summary a repair shows before it writes anything: one line per place
// written, for BIOS, UEFI and hybrid runs and the options that change them.
#include "run/repair_summary.h"

#include <gtest/gtest.h>

namespace grub_repair {
namespace {

// Root, ESP and disk are set whatever the mode, so an exact match also shows that the summary
// leaves out a chosen device the mode does not write to: inputs(false, false) carries /dev/sda1 as
// ESP, yet the BIOS text has no ESP line. A case that needs a device missing must reset it.
RepairInputs inputs(bool uefi, bool hybrid) {
    RepairInputs in;
    in.root = "/dev/sda2";
    in.esp = "/dev/sda1";
    in.disk = "/dev/sda";
    in.uefi = uefi;
    in.hybrid = hybrid;
    return in;
}

// These pieces are joined in the order the summary prints its lines and compared byte for byte, so
// punctuation and newlines count. From HEAD to CONFIG_ROOT each piece ends its own line; a new
// piece must do the same or it runs into the next one.
const std::string HEAD = "将修复 /dev/sda2 上的系统，写入以下位置：\n";
const std::string M_BIOS = "• 模式：BIOS\n";
const std::string M_UEFI = "• 模式：UEFI\n";
const std::string M_HYBRID = "• 模式：UEFI + BIOS（混合）：这块磁盘在两种固件下都能启动\n";
// Declared before the boot code lines but expected after CONFIG_ROOT, just ahead of the tail or
// the list of other systems. The <时间> is literal text in the summary, not something the test fills
// in.
const std::string BACKUP = "• 备份 → 目标系统中的 /var/backups/grub-repair/<时间>（写入前先保存，可撤销）\n";
const std::string BIOS = "• BIOS 引导代码 → 磁盘 /dev/sda 的开头（MBR 及其后的空隙，或 BIOS 启动分区）\n";
const std::string EFI = "• GRUB 的 EFI 文件 → ESP /dev/sda1 的目录 EFI/GRUB\n";
const std::string FALLBACK = "• 回退引导文件 → ESP /dev/sda1 的目录 EFI/BOOT\n";
// The conditional wording (仅当…) belongs to calls that do not say how the live system was started.
// Once that is passed as the fourth argument, the last test expects a definite sentence in its
// place.
const std::string ENTRY = "• 固件启动项 → 本机 NVRAM 中名为 GRUB 的启动项（仅当 Live 环境以 UEFI 启动）\n";
const std::string CONFIG_ROOT = "• grub.cfg 和 GRUB 模块 → 根分区 /dev/sda2 的 /boot/grub（Red Hat 系为 /boot/grub2）\n";
// Starts with a newline: after a piece that has already ended its line, this makes the blank line
// before the closing remarks. It has no newline at the end, so the summary must not end with one
// either.
const std::string TAIL = "\n缺少 GRUB 工具、内核或 initramfs 时，会在目标系统中安装或重新生成。\n其他磁盘和分区不会被写入。";

struct SummaryCase {
    const char* name;
    RepairInputs in;
    std::string text;
};

// Takes the inputs by value, changes that copy and hands it back, so a table row can state just
// its difference from a base such as inputs(true, false) without touching other rows.
RepairInputs with(RepairInputs in, const std::function<void(RepairInputs&)>& change) {
    change(in);
    return in;
}

TEST(RepairSummary, NamesEveryPlaceWrittenForEachMode) {
    const SummaryCase cases[] = {
        {"BIOS: the disk's boot code, no ESP although one was chosen", inputs(false, false),
         HEAD + M_BIOS + BIOS + CONFIG_ROOT + BACKUP + TAIL},
        {"UEFI: the ESP's directories and the firmware entry, no disk although one was chosen", inputs(true, false),
         HEAD + M_UEFI + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
        {"hybrid in UEFI mode: both", inputs(true, true), HEAD + M_HYBRID + BIOS + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
        {"hybrid in BIOS mode: both as well", inputs(false, true),
         HEAD + M_HYBRID + BIOS + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
        {"UEFI with its own entry name, no fallback, no firmware entry",
         with(inputs(true, false),
              [](RepairInputs& in) {
                  // With the firmware entry switched off in the same case, the new name can show
                  // up in one place: the ESP directory changes from EFI/GRUB to EFI/debian. The
                  // two options switched off below still get a line each saying so, rather than
                  // vanishing from the summary.
                  in.bootloader_id = "debian";
                  in.fallback = false;
                  in.firmware_entry = false;
              }),
         HEAD + M_UEFI + "• GRUB 的 EFI 文件 → ESP /dev/sda1 的目录 EFI/debian\n" +
             "• 回退引导文件：已关闭，EFI/BOOT 下不写入任何文件\n" + "• 固件启动项：已关闭，不写入\n" + CONFIG_ROOT + BACKUP + TAIL},
        {"UEFI without an ESP: the target's own /boot/efi", with(inputs(true, false), [](RepairInputs& in) { in.esp.reset(); }),
         HEAD + M_UEFI + "• GRUB 的 EFI 文件 → 目标系统中的 /boot/efi/EFI/GRUB（未选择 ESP，不挂载 ESP）\n" +
             "• 回退引导文件 → 目标系统中的 /boot/efi/EFI/BOOT\n" + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
        {"hybrid without a disk: no boot code", with(inputs(true, true), [](RepairInputs& in) { in.disk.reset(); }),
         HEAD + M_HYBRID + "• BIOS 引导代码：未选择目标磁盘，不写入\n" + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
        {"separate /boot: grub.cfg goes there", with(inputs(false, false), [](RepairInputs& in) { in.boot = "/dev/sda3"; }),
         HEAD + M_BIOS + BIOS + "• grub.cfg 和 GRUB 模块 → /boot 分区 /dev/sda3 的 /boot/grub（Red Hat 系为 /boot/grub2）\n" + BACKUP + TAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty second argument passes no disk facts. With nothing known about the partition
        // table, the hybrid cases expect the ordinary boot code line for /dev/sda; the skipped
        // form needs a disk described as in gpt_disk().
        EXPECT_EQ(repair_summary_text(c.in, {}), c.text);
    }
}

// Builds a GPT disk holding an ESP and, on request, a BIOS boot partition. Its device name matches
// the disk set by inputs(), so these facts describe the very disk the repair is aimed at.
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
        // Copying the ESP keeps the parent disk /dev/sda; device and type are then replaced. The
        // type is what marks this partition as a BIOS boot partition, so leaving it as copied
        // would give the disk two ESPs and no place for boot code.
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
    // Takes the exact position of the BIOS line, between the mode and the EFI files, so the user
    // reads why that half is missing where it would have stood.
    const std::string SKIPPED = "• BIOS 引导代码：磁盘 /dev/sda 使用 GPT 分区表，但没有 BIOS 启动分区，跳过，不写入\n";
    // The first two rows differ in the partition alone, the first and third in the UEFI switch
    // alone. Together they show that the skip needs both conditions: UEFI on and no BIOS boot
    // partition.
    const struct {
        const char* name;
        RepairInputs in;
        DiskFacts disk;
        std::string text;
    } cases[] = {
        {"UEFI on, no BIOS boot partition", inputs(true, true), gpt_disk(false),
         HEAD + M_HYBRID + SKIPPED + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
        {"UEFI on, with a BIOS boot partition", inputs(true, true), gpt_disk(true),
         HEAD + M_HYBRID + BIOS + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
        {"UEFI off: the BIOS half is the repair", inputs(false, true), gpt_disk(false),
         HEAD + M_HYBRID + BIOS + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repair_summary_text(c.in, {c.disk}), c.text);
    }
}

// Without a fallback_owner the fallback stays unset and owner_dir is ignored, which describes a
// machine where no fallback image was classified. The image path is relative to the ESP; the
// expected texts put the ESP device from the inputs in front of it.
OtherSystems others(std::vector<OtherSystem> systems, std::optional<LoaderOwner> fallback_owner = std::nullopt,
                    const std::string& owner_dir = "") {
    OtherSystems o;
    o.systems = std::move(systems);
    if (fallback_owner) o.fallback = ClassifiedFile{{"EFI/BOOT/BOOTX64.EFI"}, *fallback_owner, owner_dir};
    return o;
}

// Works on its own copy, so it can wrap others() inside a table row. The rows that do not use it
// leave the flag at its default and expect no line about a missing os-prober.
OtherSystems without_os_prober(OtherSystems o) {
    o.target_has_os_prober = false;
    return o;
}

// The third field is the place shown in brackets, the fourth the bare device. This entry and the
// next share kind and name but not place, which is what makes them one system with two places in
// the summary.
const OtherSystem WINDOWS_ESP{OtherSystem::Kind::Windows, "Windows", "ESP /dev/sda1 的 EFI/Microsoft", "/dev/sda1"};
const OtherSystem WINDOWS_NTFS{OtherSystem::Kind::Windows, "Windows", "NTFS 分区 /dev/sda3", "/dev/sda3"};
const OtherSystem FEDORA{OtherSystem::Kind::Linux, "Fedora Linux 39", "/dev/sdb2", "/dev/sdb2"};

// What a user with Windows beside Linux reads before anything is written:
// the systems found, that they stay in the menu (or not), and what happens
// to a fallback image that is not ours.
TEST(RepairSummary, OtherSystemsAndAFallbackImageThatIsNotOurs) {
    // Windows found on the ESP and on its NTFS partition is one system: one line.
    const std::string FOUND = "\n发现其他系统：\n  • Windows（ESP /dev/sda1 的 EFI/Microsoft、NTFS 分区 /dev/sda3）\n";
    const std::string KEPT = "• /etc/default/grub → 设置 GRUB_DISABLE_OS_PROBER=false：GRUB 菜单会列出这些系统，"
                             "系统以后自己运行 update-grub 时也会保留（目标系统没有 os-prober 时会安装；"
                             "无法安装时菜单中不会有它们，日志会说明）\n";
    const std::string NOT_KEPT = "• 已选择不保留其他系统：修复后的 GRUB 菜单中没有它们\n";
    const std::string UNTOUCHED = "它们的引导文件（EFI/Microsoft 和其他发行版的 EFI 目录）不会被写入。\n";
    // Replacing the Windows boot manager is acceptable because the GRUB menu can still start
    // Windows. That depends on os-prober, so the line also names the exception; with the systems
    // kept out of the menu, SKIPPED is expected instead.
    const std::string REPLACED =
        "• 回退引导文件 → ESP /dev/sda1 的 EFI/BOOT/BOOTX64.EFI：它现在是 Windows 的启动管理器，将被 GRUB 替换；"
        "GRUB 菜单中有其他系统的启动项，可从菜单启动它们（若目标系统无法获得 os-prober，则不替换，跳过回退引导文件）\n";
    const std::string SKIPPED = "• 回退引导文件：ESP /dev/sda1 的 EFI/BOOT/BOOTX64.EFI 是 Windows 的启动管理器，"
                                "GRUB 菜单不会带上其他系统，跳过，EFI/BOOT 下不写入\n";
    const std::string NO_FALLBACK = "• 回退引导文件：已关闭，EFI/BOOT 下不写入任何文件\n";
    // Cutting one byte removes just the newline, so the UTF-8 text behind it stays whole. The rows
    // add that newline back by hand: UNTOUCHED + "\n" + BODY_TAIL equals UNTOUCHED + TAIL.
    const std::string BODY_TAIL = TAIL.substr(1);  // the tail's own blank line comes after the systems
    // The first three rows share systems and fallback owner and change one option at a time.
    // Turning the fallback off takes precedence over who owns the image, and an image of our own
    // gets the plain line even beside Fedora. The os-prober remark appears between KEPT and
    // UNTOUCHED, and is dropped when the user keeps the other systems out.
    const struct {
        const char* name;
        RepairInputs in;
        OtherSystems found;
        std::string text;
    } cases[] = {
        {"Windows' boot manager as the fallback, kept in the menu: replaced, and said why",
         inputs(true, false), others({WINDOWS_ESP, WINDOWS_NTFS}, LoaderOwner::Windows, "Microsoft"),
         HEAD + M_UEFI + EFI + REPLACED + ENTRY + CONFIG_ROOT + BACKUP + FOUND + KEPT + UNTOUCHED + "\n" + BODY_TAIL},
        {"the same with --no-other-systems: the fallback is skipped",
         with(inputs(true, false), [](RepairInputs& in) { in.keep_other_systems = false; }),
         others({WINDOWS_ESP, WINDOWS_NTFS}, LoaderOwner::Windows, "Microsoft"),
         HEAD + M_UEFI + EFI + SKIPPED + ENTRY + CONFIG_ROOT + BACKUP + FOUND + NOT_KEPT + UNTOUCHED + "\n" + BODY_TAIL},
        {"the same with --no-fallback: nothing under EFI/BOOT",
         with(inputs(true, false), [](RepairInputs& in) { in.fallback = false; }),
         others({WINDOWS_ESP, WINDOWS_NTFS}, LoaderOwner::Windows, "Microsoft"),
         HEAD + M_UEFI + EFI + NO_FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + FOUND + KEPT + UNTOUCHED + "\n" + BODY_TAIL},
        {"our own fallback image: written as always", inputs(true, false),
         others({FEDORA}, LoaderOwner::Ours, "GRUB"),
         HEAD + M_UEFI + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + "\n发现其他系统：\n  • Fedora Linux 39（/dev/sdb2）\n" + KEPT +
             UNTOUCHED + "\n" + BODY_TAIL},
        {"BIOS beside Windows: the menu line alone", inputs(false, false), others({WINDOWS_NTFS}),
         HEAD + M_BIOS + BIOS + CONFIG_ROOT + BACKUP + "\n发现其他系统：\n  • Windows（NTFS 分区 /dev/sda3）\n" + KEPT + UNTOUCHED + "\n" +
             BODY_TAIL},
        {"the target has no os-prober now: said plainly under the systems", inputs(false, false),
         without_os_prober(others({WINDOWS_NTFS})),
         HEAD + M_BIOS + BIOS + CONFIG_ROOT + BACKUP + "\n发现其他系统：\n  • Windows（NTFS 分区 /dev/sda3）\n" + KEPT +
             TARGET_WITHOUT_OS_PROBER_LINE + "\n" + UNTOUCHED + "\n" + BODY_TAIL},
        {"no os-prober, but the user keeps them out: nothing to install",
         with(inputs(false, false), [](RepairInputs& in) { in.keep_other_systems = false; }),
         without_os_prober(others({WINDOWS_NTFS})),
         HEAD + M_BIOS + BIOS + CONFIG_ROOT + BACKUP + "\n发现其他系统：\n  • Windows（NTFS 分区 /dev/sda3）\n" + NOT_KEPT +
             UNTOUCHED + "\n" + BODY_TAIL},
        {"nothing else on the machine: the summary as before", inputs(true, false), others({}),
         HEAD + M_UEFI + EFI + FALLBACK + ENTRY + CONFIG_ROOT + BACKUP + TAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repair_summary_text(c.in, {}, c.found), c.text);
    }
}

// The summary names each other system once, with every place it was found:
// Windows under UEFI is seen twice (its boot manager on the ESP, its NTFS
// partition) and must not read as two systems; two Linux installations of
// the same distribution are two systems.
TEST(RepairSummary, EachOtherSystemOnceWithItsPlaces) {
    const OtherSystem WINDOWS_ESP_B{OtherSystem::Kind::Windows, "Windows", "ESP /dev/sdb1 的 EFI/Microsoft", "/dev/sdb1"};
    const OtherSystem WINDOWS_NTFS_B{OtherSystem::Kind::Windows, "Windows", "NTFS 分区 /dev/sdb3", "/dev/sdb3"};
    // Same kind and same name as the next entry, differing in device alone. Grouping by name,
    // right for Windows, would wrongly fold these two into one line.
    const OtherSystem UBUNTU_A{OtherSystem::Kind::Linux, "Ubuntu 22.04.3 LTS", "/dev/sda5", "/dev/sda5"};
    const OtherSystem UBUNTU_B{OtherSystem::Kind::Linux, "Ubuntu 22.04.3 LTS", "/dev/sdb5", "/dev/sdb5"};
    const OtherSystem FEDORA_DIR{OtherSystem::Kind::Linux, "fedora", "ESP /dev/sda1 的 EFI/fedora", "/dev/sda1"};
    // In the mixed row four entries give three lines: the NTFS place joins the Windows line
    // although Fedora was found in between, and that line keeps the position where Windows was
    // first seen. "fedora" from the loader directory stays apart from "Fedora Linux 39".
    const struct {
        const char* name;
        std::vector<OtherSystem> found;
        std::vector<std::string> lines;
    } cases[] = {
        {"UEFI: Windows on the ESP and its NTFS partition is one line", {WINDOWS_ESP, WINDOWS_NTFS},
         {"Windows（ESP /dev/sda1 的 EFI/Microsoft、NTFS 分区 /dev/sda3）"}},
        {"BIOS: Windows on its NTFS partition alone", {WINDOWS_NTFS}, {"Windows（NTFS 分区 /dev/sda3）"}},
        {"the same place twice is said once", {WINDOWS_NTFS, WINDOWS_NTFS}, {"Windows（NTFS 分区 /dev/sda3）"}},
        {"Windows over two disks: still one line, every place in the order found",
         {WINDOWS_ESP, WINDOWS_ESP_B, WINDOWS_NTFS, WINDOWS_NTFS_B},
         {"Windows（ESP /dev/sda1 的 EFI/Microsoft、ESP /dev/sdb1 的 EFI/Microsoft、NTFS 分区 /dev/sda3、"
          "NTFS 分区 /dev/sdb3）"}},
        {"two installations of one distribution stay two lines", {UBUNTU_A, UBUNTU_B},
         {"Ubuntu 22.04.3 LTS（/dev/sda5）", "Ubuntu 22.04.3 LTS（/dev/sdb5）"}},
        {"Windows, then each Linux system, then a loader directory", {WINDOWS_ESP, FEDORA, WINDOWS_NTFS, FEDORA_DIR},
         {"Windows（ESP /dev/sda1 的 EFI/Microsoft、NTFS 分区 /dev/sda3）", "Fedora Linux 39（/dev/sdb2）",
          "fedora（ESP /dev/sda1 的 EFI/fedora）"}},
        {"nothing found: no line", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(other_system_texts(others(c.found)), c.lines);
        // The summary shows exactly these lines under its heading.
        const std::string text = repair_summary_text(inputs(false, false), {}, others(c.found));
        // Each entry brings its newline in front, so the list can follow the heading directly: one
        // system gives "\n  • " and its text, and none leaves the string empty.
        std::string listed;
        for (const auto& line : c.lines) listed += "\n  • " + line;
        // With nothing found the heading itself must be missing. The search in the other branch
        // would not test that, since an empty list would make it look for a heading followed at
        // once by the next bullet.
        if (c.lines.empty()) {
            EXPECT_EQ(text.find("发现其他系统"), std::string::npos);
        } else {
            // The closing "\n•" pins the end of the list. A further system would start with a
            // newline and two spaces before its bullet, so an extra line makes the search fail
            // instead of slipping through.
            EXPECT_NE(text.find("发现其他系统：" + listed + "\n•"), std::string::npos) << text;
        }
    }
}

// What the user must know before saying yes: the mode and why it fits the
// way the live system started (or what to make sure of), whether the
// firmware entry is written at all, the subvolume, and where the backup
// goes or that there is none and so no undo.
TEST(RepairSummary, ModeFirmwareEntrySubvolumeAndBackupSaidDefinitely) {
    // These rows check fragments rather than whole texts. Most fragments in present end in a
    // newline, which fixes the end of the line too, while absent holds words that would betray the
    // wrong variant: 仅当 for the undecided firmware entry, NVRAM for one that is written,
    // /var/backups for a promised backup.
    const struct {
        const char* name;
        RepairInputs in;
        bool live_uefi;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"UEFI from a UEFI live system: the entry is written, the mode fits", inputs(true, false), true,
         {"• 模式：UEFI：Live 系统以 UEFI 启动，目标系统通常也如此\n",
          "• 固件启动项 → 本机 NVRAM 中名为 GRUB 的启动项，排在第一位\n"},
         {"仅当", "不会写入"}},
        {"UEFI from a BIOS live system: chosen by hand, no entry, definitely", inputs(true, false), false,
         {"• 模式：UEFI（手动选择）：Live 系统以 BIOS 启动，请确认这台机器以 UEFI 启动目标系统\n",
          "• 固件启动项：不会写入：Live 系统以 BIOS 启动\n"},
         {"NVRAM", "仅当"}},
        {"BIOS from a UEFI live system: chosen by hand", inputs(false, false), true,
         {"• 模式：BIOS（手动选择）：Live 系统以 UEFI 启动，请确认这台机器以 BIOS 启动目标系统\n"},
         {"固件启动项"}},
        {"BIOS from a BIOS live system", inputs(false, false), false,
         {"• 模式：BIOS：Live 系统以 BIOS 启动，目标系统通常也如此\n"}, {"固件启动项"}},
        {"hybrid from a BIOS live system: both halves, still no entry", inputs(false, true), false,
         {M_HYBRID, "• 固件启动项：不会写入：Live 系统以 BIOS 启动\n"}, {"NVRAM"}},
        {"a Btrfs subvolume is named in the first line",
         with(inputs(false, false), [](RepairInputs& in) { in.subvolume = "@rootfs"; }), false,
         {"将修复 /dev/sda2（Btrfs 子卷 @rootfs）上的系统，写入以下位置：\n"}, {}},
        {"no backup: said, with no undo",
         with(inputs(false, false), [](RepairInputs& in) { in.backup = false; }), false,
         {std::string(NO_BACKUP_LINE) + "\n"}, {"/var/backups"}},
        {"with a backup: its place", inputs(false, false), false, {BACKUP}, {NO_BACKUP_LINE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No disks and no other systems are passed, so what varies is the inputs and how the live
        // system started. Giving live_uefi, even as false, is what turns the mode and firmware
        // entry lines from general into definite ones.
        const std::string text = repair_summary_text(c.in, {}, OtherSystems{}, c.live_uefi);
        for (const auto& line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        for (const auto& word : c.absent) EXPECT_EQ(text.find(word), std::string::npos) << word << "\n" << text;
    }
}

}  // namespace
}  // namespace grub_repair
