/*
 * Sorts the scanned partitions into reasons why no root can be offered, then words them for the
 * window. root_list_state does one pass for candidates and locked containers and a second for LVM,
 * which must compare each physical volume with all partitions. The two text functions work only
 * from the structs they are given and return an empty string when there is nothing to explain.
 */
#include "root_list_state.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text_util.h"

namespace grub_repair {

namespace {

// File systems a Linux root lives on.
constexpr std::array<std::string_view, 10> ROOT_FILE_SYSTEMS = {"ext4", "ext3",     "ext2", "btrfs",    "xfs",
                                                                "f2fs", "bcachefs", "jfs",  "reiserfs", "nilfs2"};

// A partition without a known file system is compared as "", which is not in the table, so it is
// no candidate.
bool can_hold_root(const PartitionInfo& part) {
    const std::string fstype = part.fstype().value_or("");
    return std::find(ROOT_FILE_SYSTEMS.begin(), ROOT_FILE_SYSTEMS.end(), fstype) != ROOT_FILE_SYSTEMS.end();
}

std::string disk_holding(const ScanResult& scan, const std::string& device) {
    auto found = scan.disk_of.find(device);
    return found == scan.disk_of.end() ? std::string() : found->second;
}

}  // namespace

RootListState root_list_state(const ScanResult& scan) {
    RootListState state;
    state.skipped_live = scan.skipped_live;
    for (const PartitionInfo& part : scan.partitions) {
        if (can_hold_root(part)) state.has_candidates = true;
        if (part.flag("luks_locked")) state.locked.push_back(part.name());
    }
    // A physical volume whose disk shows no logical volume: its group is
    // not active (or holds none the scan could see).
    for (const PartitionInfo& part : scan.partitions) {
        if (part.fstype() != "LVM2_member") continue;
        const std::string disk = disk_holding(scan, part.name());
        // A logical volume on the same disk marks the group as active: for a member on sda, one
        // volume that disk_of also places on sda is enough. If the member's disk is unknown, a
        // logical volume anywhere counts.
        const bool active = std::any_of(scan.partitions.begin(), scan.partitions.end(), [&](const PartitionInfo& other) {
            return other.flag("is_lvm") && (disk.empty() || disk_holding(scan, other.name()) == disk);
        });
        if (!active) state.inactive_lvm.push_back(part.name());
    }
    return state;
}

std::string empty_root_list_text(const RootListState& state) {
    if (state.has_candidates) return "";
    std::vector<std::string> lines = {"没有找到可修复的 Linux 根分区。"};
    if (!state.skipped_live.empty())
        lines.push_back("• Live 系统自己的磁盘已跳过（" + join(state.skipped_live, "、") + "）。");
    if (!state.locked.empty())
        lines.push_back("• 加密的 LUKS 容器未解锁（" + join(state.locked, "、") + "）：解锁后才能看到其中的系统。");
    if (!state.inactive_lvm.empty())
        lines.push_back("• LVM 卷组未激活（" + join(state.inactive_lvm, "、") + "）：激活后才能看到其中的逻辑卷。");
    // This general hint appears only when none of the specific reasons above applied.
    if (state.skipped_live.empty() && state.locked.empty() && state.inactive_lvm.empty())
        lines.push_back("• 磁盘上没有 ext4、Btrfs、XFS 等 Linux 文件系统。请确认硬盘已连接，然后重新扫描。");
    return join(lines, "\n");
}

// The first unmet condition wins, so the user sees one reason at a time. The target disk matters
// only without UEFI.
std::string start_blocked_reason(const StartReadiness& r) {
    if (!r.has_candidates) return "无法开始：没有可修复的系统（见上方说明）";
    if (!r.root_chosen) return "无法开始：请先选择根分区";
    if (!r.uefi && !r.disk_chosen) return "无法开始：BIOS 模式需要选择安装 GRUB 的目标磁盘";
    return "";
}

}  // namespace grub_repair
