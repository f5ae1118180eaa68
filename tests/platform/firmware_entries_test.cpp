// efibootmgr -v output of older (File(...)) and newer (bare path) versions.
#include "platform/firmware_entries.h"

#include <gtest/gtest.h>

namespace grub_repair {
namespace {

TEST(FirmwareEntries, OrderLabelsPartitionsAndFiles) {
    const FirmwareEntries fw = parse_efibootmgr(
        "BootCurrent: 0001\nTimeout: 1 seconds\nBootOrder: 0001,0000,0003\n"
        "Boot0000* Windows Boot Manager\tHD(1,GPT,4A1B2C3D-1111-2222-3333-444455556666,0x800,0x82000)/"
        "File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)WINDOWS.........\n"
        "Boot0001* debian\tHD(2,GPT,9f0e8d7c-aaaa-bbbb-cccc-ddddeeeeffff,0x1000,0x100000)/File(\\EFI\\debian\\shimx64.efi)\n"
        "Boot0002  UEFI: PXE IPv4\tPciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,1)/IPv4(0.0.0.0)\n"
        "Boot0003* fedora  HD(1,GPT,0b1c2d3e-0000-1111-2222-333344445555,0x800,0x12c000)/\\EFI\\fedora\\shimx64.efi\n"
        "Boot0004* mbr disk\tHD(1,MBR,0x1234abcd,0x800,0x100000)/File(\\EFI\\BOOT\\BOOTX64.EFI)\n");
    EXPECT_TRUE(fw.available);
    EXPECT_EQ(fw.order, (std::vector<std::string>{"0001", "0000", "0003"}));
    ASSERT_EQ(fw.entries.size(), 5u);
    const struct {
        const char* id;
        bool active;
        const char* label;
        const char* partuuid;
        const char* file;
    } expected[] = {
        {"0000", true, "Windows Boot Manager", "4a1b2c3d-1111-2222-3333-444455556666", "EFI/Microsoft/Boot/bootmgfw.efi"},
        {"0001", true, "debian", "9f0e8d7c-aaaa-bbbb-cccc-ddddeeeeffff", "EFI/debian/shimx64.efi"},
        {"0002", false, "UEFI: PXE IPv4", "", ""},
        {"0003", true, "fedora", "0b1c2d3e-0000-1111-2222-333344445555", "EFI/fedora/shimx64.efi"},
        {"0004", true, "mbr disk", "", "EFI/BOOT/BOOTX64.EFI"},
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

TEST(FirmwareEntries, EmptyOutputHasNoEntries) {
    const FirmwareEntries fw = parse_efibootmgr("");
    EXPECT_TRUE(fw.order.empty());
    EXPECT_TRUE(fw.entries.empty());
}

}  // namespace
}  // namespace grub_repair
