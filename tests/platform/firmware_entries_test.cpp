// efibootmgr -v output of older (File(...)) and newer (bare path) versions.
#include "platform/firmware_entries.h"
#include "platform/efi_device_path.h"

#include <gtest/gtest.h>

namespace grub_repair {
namespace {

// Feeds literal efibootmgr text and device path strings to the parsers and compares the plain
// values that come back, so the firmware of the machine running the tests plays no part. One test
// covers whole entries; the EfiDevicePath tests cover the partition and file rules on single
// paths. The spelling differs by level: an entry's file has forward slashes and no leading one,
// while device_path_file keeps the backslashes and the leading one. The tests share no state and
// can run in any order.
TEST(FirmwareEntries, OrderLabelsPartitionsAndFiles) {
    // Entry 0002 lacks the star, which makes it inactive below. Entry 0003 has two blanks instead
    // of a tab before its path, so its label has to end there as well.
    const FirmwareEntries fw = parse_efibootmgr(
        "BootCurrent: 0001\nTimeout: 1 seconds\nBootOrder: 0001,0000,0003\n"
        "Boot0000* Windows Boot Manager\tHD(1,GPT,4A1B2C3D-1111-2222-3333-444455556666,0x800,0x82000)/"
        "File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)WINDOWS.........\n"
        "Boot0001* debian\tHD(2,GPT,9f0e8d7c-aaaa-bbbb-cccc-ddddeeeeffff,0x1000,0x100000)/File(\\EFI\\debian\\shimx64.efi)\n"
        "Boot0002  UEFI: PXE IPv4\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,1)/IPv4(0.0.0.0)\n"
        "Boot0003* fedora  HD(1,GPT,0b1c2d3e-0000-1111-2222-333344445555,0x800,0x12c000)/\\EFI\\fedora\\shimx64.efi\n"
        "Boot0004* mbr disk\tHD(1,MBR,0x1234abcd,0x800,0x100000)/File(\\EFI\\BOOT\\BOOTX64.EFI)\n"
        // efibootmgr 18 prints optional data as hex straight after the path
        "Boot0005* Windows Boot Manager\tHD(2,GPT,4a1b2c3d-1111-2222-3333-444455556666,0x800,0x82000)/"
        "\\EFI\\Microsoft\\Boot\\bootmgfw.efi57494e444f5753000100000088000000780000004200430044\n"
        "Boot0006* UEFI OS\tHD(5,MBR,0xd4e5f6,0x800,0x100000)/\\EFI\\BOOT\\BOOTX64.EFI0000424f\n");
    EXPECT_TRUE(fw.available);
    EXPECT_EQ(fw.order, (std::vector<std::string>{"0001", "0000", "0003"}));
    // ASSERT, because the loop below uses the entry index on a table of seven rows; a longer list
    // would read past its end.
    ASSERT_EQ(fw.entries.size(), 7u);
    const struct {
        const char* id;
        bool active;
        const char* label;
        // Lower case even where the output has capitals. On MBR it is the signature padded to
        // eight digits plus the partition number: HD(5,MBR,0xd4e5f6 gives 00d4e5f6-05.
        const char* partuuid;
        const char* file;
    } expected[] = {
        {"0000", true, "Windows Boot Manager", "4a1b2c3d-1111-2222-3333-444455556666", "EFI/Microsoft/Boot/bootmgfw.efi"},
        {"0001", true, "debian", "9f0e8d7c-aaaa-bbbb-cccc-ddddeeeeffff", "EFI/debian/shimx64.efi"},
        {"0002", false, "UEFI: PXE IPv4", "", ""},
        {"0003", true, "fedora", "0b1c2d3e-0000-1111-2222-333344445555", "EFI/fedora/shimx64.efi"},
        {"0004", true, "mbr disk", "1234abcd-01", "EFI/BOOT/BOOTX64.EFI"},
        {"0005", true, "Windows Boot Manager", "4a1b2c3d-1111-2222-3333-444455556666", "EFI/Microsoft/Boot/bootmgfw.efi"},
        {"0006", true, "UEFI OS", "00d4e5f6-05", "EFI/BOOT/BOOTX64.EFI"},
    };
    for (size_t i = 0; i < fw.entries.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(fw.entries[i].id, expected[i].id);
        EXPECT_EQ(fw.entries[i].active, expected[i].active);
        EXPECT_EQ(fw.entries[i].label, expected[i].label);
        EXPECT_EQ(fw.entries[i].partuuid, expected[i].partuuid);
        EXPECT_EQ(fw.entries[i].file, expected[i].file);
    }
}

// The partition of an HD node as lsblk and blkid spell a PARTUUID, so an
// entry on an MBR disk is found like one on a GPT disk.
TEST(EfiDevicePath, PartitionOfHdNode) {
    // The HD node also counts when other nodes precede it. A signature that is not hex, partition
    // number 0 and a node that breaks off give an empty string, not half an id.
    const struct {
        const char* path;
        const char* id;
    } cases[] = {
        {"HD(1,GPT,0F6AB9A3-3C49-4F1B-9A43-3F4B8F2D6E11,0x800,0x32000)/File(\\EFI\\x.efi)",
         "0f6ab9a3-3c49-4f1b-9a43-3f4b8f2d6e11"},
        {"HD(1,MBR,0x1234ABCD,0x800,0x100000)/\\EFI\\x.efi", "1234abcd-01"},
        {"HD(12,MBR,0x1234abcd,0x800,0x100000)", "1234abcd-0c"},  // blkid writes the number in hex
        {"HD(2,MBR,0xbeef,0x800,0x100000)", "0000beef-02"},     // leading zeros of the signature
        {"PciRoot(0x0)/Pci(0x1,0x1)/Ata(0x0)/HD(3,MBR,0x1234abcd,0x800,0x100000)", "1234abcd-03"},
        {"HD(1,MBR,0xnothex,0x800,0x100000)", ""},
        {"HD(0,MBR,0x1234abcd,0x800,0x100000)", ""},
        {"HD(1,SIG", ""},
        {"PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,1)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hd_partition_id(c.path), c.id) << c.path;
}

// The file an entry starts, without the optional data after it.
TEST(EfiDevicePath, FileWithoutOptionalData) {
    // In the bare form nothing marks where the name stops, so the rows pin the cut behind the .efi
    // ending in either letter case. The directory efi.d does not end the name early, and \vmlinuz,
    // which has no such ending, stays whole.
    const struct {
        const char* path;
        const char* file;
    } cases[] = {
        {"HD(1,GPT,g,0x800,0x32000)/File(\\EFI\\debian\\shimx64.efi)RC", "\\EFI\\debian\\shimx64.efi"},
        {"HD(1,GPT,g,0x800,0x32000)/\\EFI\\debian\\shimx64.efi", "\\EFI\\debian\\shimx64.efi"},
        {"HD(1,GPT,g,0x800,0x32000)/\\EFI\\BOOT\\BOOTX64.EFI0000424f", "\\EFI\\BOOT\\BOOTX64.EFI"},
        {"HD(1,GPT,g,0x800,0x32000)/\\EFI\\fedora\\grubx64.efi 0000424f", "\\EFI\\fedora\\grubx64.efi"},
        {"HD(1,GPT,g,0x800,0x32000)/\\EFI\\efi.d\\loader.efi", "\\EFI\\efi.d\\loader.efi"},
        {"HD(1,GPT,g,0x800,0x32000)/\\vmlinuz", "\\vmlinuz"},
        {"FvVol(7cb8bdc9)/FvFile(462caa21)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(device_path_file(c.path), c.file) << c.path;
}

TEST(FirmwareEntries, EmptyOutputHasNoEntries) {
    // Only the two lists are checked for empty input; the available flag is left open.
    const FirmwareEntries fw = parse_efibootmgr("");
    EXPECT_TRUE(fw.order.empty());
    EXPECT_TRUE(fw.entries.empty());
}

}  // namespace
}  // namespace grub_repair
