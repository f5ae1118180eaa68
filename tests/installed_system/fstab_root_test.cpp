/*
 * Feeds fstab text to two lookups and compares what they read from the line mounted on /: its
 * device, and its btrfs subvolume. Both take the text itself, not a path. They agree on which line
 * counts: comment lines are skipped and the first line whose second field is exactly / wins. They
 * differ when there is no answer, as the device lookup falls back to /dev/mapper/cl-root while the
 * subvolume lookup returns no value. The device rows run as separately named parameterised tests,
 * the subvolume rows as one loop over a local table.
 */
#include "installed_system/fstab_root.h"

#include <gtest/gtest.h>

#include "row_name.h"

using namespace grub_repair;

namespace {

using grub_repair::testing::PrintTo;  // table rows print as their names

struct FstabCase {
    const char* name;
    const char* fstab;
    const char* root_device;
};

class FstabRoot : public ::testing::TestWithParam<FstabCase> {};

TEST_P(FstabRoot, NamesTheDeviceMountedOnSlash) {
    EXPECT_EQ(fstab_root_device(GetParam().fstab), GetParam().root_device);
}

// The mount point is compared as text, so // and /. are not the root and that row ends in the
// default. A lone / does not count either, because it stands in the first field, where the device
// belongs. Tags such as UUID= come back as written, without being resolved to a device. With CRLF
// line ends the carriage return sticks to the last field and leaves the device alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, FstabRoot,
    ::testing::Values(
        FstabCase{"DevicePath", "/dev/sda2 / ext4 defaults 0 1\n", "/dev/sda2"},
        FstabCase{"UuidTagKeptAsItStands",
                  "UUID=0a3407de-014b-458b-b5c1-848e92a327a3 / xfs defaults 0 0\n",
                  "UUID=0a3407de-014b-458b-b5c1-848e92a327a3"},
        FstabCase{"LabelTag", "LABEL=root / btrfs subvol=@ 0 0\n", "LABEL=root"},
        FstabCase{"PartuuidTag", "PARTUUID=5e2a1c-02 / ext4 defaults 0 1\n", "PARTUUID=5e2a1c-02"},
        FstabCase{"FieldsSeparatedByTabsOnly", "/dev/vda3\t/\text4\tdefaults\t0\t1\n", "/dev/vda3"},
        FstabCase{"MixedBlanksAndTabsWithLeadingSpace", "  \t/dev/nvme0n1p2 \t /  ext4 rw 0 1\n",
                  "/dev/nvme0n1p2"},
        FstabCase{"CommentLinesSkipped",
                  "# /dev/sdz9 / ext4 defaults 0 1\n#/dev/sdy1 / ext4\n  # /dev/sdx1 / ext4\n"
                  "/dev/mapper/rl-root / xfs defaults 0 0\n",
                  "/dev/mapper/rl-root"},
        FstabCase{"FirstRootLineWins", "/dev/sda1 / ext4 defaults 0 1\n/dev/sdb1 / ext4 defaults 0 1\n",
                  "/dev/sda1"},
        FstabCase{"OtherMountPointsAreNotRoot",
                  "/dev/sda1 /boot ext4 defaults 0 2\n/dev/sda3 /home ext4 defaults 0 2\n"
                  "/dev/sda4 //  ext4 defaults 0 2\n/dev/sda5 /. ext4 defaults 0 2\n",
                  "/dev/mapper/cl-root"},
        FstabCase{"RootLineAfterOthers",
                  "/dev/sda1 /boot ext4 defaults 0 2\nUUID=abcd /boot/efi vfat umask=077 0 1\n"
                  "UUID=1234-root / ext4 errors=remount-ro 0 1\n",
                  "UUID=1234-root"},
        FstabCase{"CrLfLineEnds", "/dev/sdc1 / ext4 defaults 0 1\r\n", "/dev/sdc1"},
        FstabCase{"NoRootLineGivesDefault", "tmpfs /tmp tmpfs defaults 0 0\n", "/dev/mapper/cl-root"},
        FstabCase{"EmptyFstabGivesDefault", "", "/dev/mapper/cl-root"},
        FstabCase{"OneFieldLinesIgnored", "/\n/dev/sdd1\n", "/dev/mapper/cl-root"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// An option counts only if it starts with subvol= itself: xsubvol=@ and subvolid=256 give no
// value. The leading slash is dropped, so /@ becomes @, while the inner slashes of a nested path
// stay. A bare / leaves nothing after that and is treated as no subvolume.
TEST(FstabRootSubvolume, NamesTheSubvolumeOfTheSlashLine) {
    const struct {
        const char* name;
        const char* fstab;
        std::optional<std::string> subvolume;
    } cases[] = {
        {"Ubuntu @", "UUID=1 / btrfs defaults,subvol=@ 0 1\nUUID=1 /home btrfs defaults,subvol=@home 0 2\n", "@"},
        {"leading slash dropped", "UUID=1 / btrfs subvol=/@,compress=zstd 0 0\n", "@"},
        {"Fedora root", "UUID=1 / btrfs subvol=root,compress=zstd:1 0 0\n", "root"},
        {"nested path", "LABEL=x / btrfs rw,subvol=/@/.snapshots/1/snapshot 0 0\n", "@/.snapshots/1/snapshot"},
        {"id only", "UUID=1 / btrfs subvolid=256 0 0\n", std::nullopt},
        {"top level named", "UUID=1 / btrfs subvol=/ 0 0\n", std::nullopt},
        {"no options field", "UUID=1 / btrfs\n", std::nullopt},
        {"ext4 root", "/dev/sda2 / ext4 defaults 0 1\n", std::nullopt},
        {"only /home names one", "UUID=1 /home btrfs subvol=@home 0 2\n", std::nullopt},
        {"commented line skipped", "#UUID=1 / btrfs subvol=@old 0 0\nUUID=1 / btrfs subvol=@ 0 0\n", "@"},
        {"first slash line wins", "UUID=1 / btrfs subvol=@ 0 0\nUUID=2 / btrfs subvol=@b 0 0\n", "@"},
        {"subvol= as a prefix of another option is not it", "UUID=1 / btrfs xsubvol=@ 0 0\n", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(fstab_root_subvolume(c.fstab), c.subvolume) << c.name;
}
