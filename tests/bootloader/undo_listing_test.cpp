// What undo says it will do: a line per item, a directory the repair
// created as one line with what goes with it, counts of every item.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootloader/undo_restore.h"

namespace grub_repair {
namespace {

BackupItem item(BackupOrigin origin, const std::string& path, BackupItemState state,
                BackupItemKind kind = BackupItemKind::None) {
    BackupItem i;
    i.origin = origin;
    i.path = path;
    i.state = state;
    i.kind = kind;
    return i;
}

TEST(UndoListing, CreatedDirectoriesAreOneLineWithWhatGoesWithThem) {
    using O = BackupOrigin;
    using S = BackupItemState;
    using K = BackupItemKind;
    BackupManifest m;
    m.items = {
        item(O::Disk, "/dev/sda", S::Changed, K::BootCode),
        item(O::Target, "/boot/grub", S::Created),
        item(O::Target, "/boot/grub/grub.cfg", S::Created),
        item(O::Target, "/boot/grub/i386-pc", S::Created),
        item(O::Target, "/boot/grub/i386-pc/core.img", S::Created),
        item(O::Target, "/boot/grubenv", S::Created),  // beside /boot/grub, not in it
        item(O::Target, "/etc/default/grub", S::Changed, K::File),
        item(O::Target, "/boot/initrd.img-6.1", S::Created),
        item(O::Esp, "EFI/debian", S::Created),
        item(O::Esp, "EFI/debian/grubx64.efi", S::Created),
        item(O::Esp, "EFI/BOOT/BOOTX64.EFI", S::Changed, K::File),
        item(O::Target, "/boot/grub.d", S::Left),  // left alone: not listed
    };
    m.items[0].size = 440;
    const UndoListing listing = undo_listing(m, std::string("/dev/sdb"));
    EXPECT_EQ(listing.lines, (std::vector<std::string>{
                                 "写回 /dev/sdb 的引导代码（440 字节）",
                                 "删除 /boot/grub（连同其中 3 项）",
                                 "删除 /boot/grubenv",
                                 "恢复 /etc/default/grub",
                                 "删除 /boot/initrd.img-6.1",
                                 "删除 ESP EFI/debian（连同其中 1 项）",
                                 "恢复 ESP EFI/BOOT/BOOTX64.EFI",
                             }));
    EXPECT_EQ(listing.items, 11u);
}

}  // namespace
}  // namespace grub_repair
