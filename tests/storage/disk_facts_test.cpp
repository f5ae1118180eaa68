// Disk and ESP facts: the boot code and EFI image classification by
// content, the lsblk tree and blkid gaps, the mtools listings, and an ESP
// read from a real FAT image with mtools.
#include "storage/disk_facts.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include <nlohmann/json.hpp>

#include "fake_tools.h"
#include "loop_image.h"
#include "storage/esp_facts.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

// Puts text at an offset in a buffer of zero bytes. The text overwrites as many bytes as it has,
// so the length stays at size as long as it fits; the default 440 is the boot code area of an MBR.
std::string at(size_t offset, const std::string& text, size_t size = 440) {
    std::string bytes(size, '\0');
    bytes.replace(offset, text.size(), text);
    return bytes;
}

// The tests on boot code look for message strings in the bytes, so the rows place such strings
// where a real sector would have them, inside the first 440 bytes.
TEST(BootCode, ToldByContent) {
    const struct {
        const char* name;
        // A std::string, since the samples contain zero bytes. Rows with embedded zeros pass an
        // explicit length, as a plain literal would be cut at the first one: the GRUB row has 32
        // bytes and ends at 0x180 + 32 = 416, within the 440.
        std::string bytes;
        BootCode expected;
    } cases[] = {
        {"all zero", std::string(440, '\0'), BootCode::Empty},
        {"GRUB boot.img messages", at(0x180, std::string("GRUB \0Geom\0Hard Disk\0Read\0 Error", 32)), BootCode::Grub},
        {"GRUB without Geom is not GRUB", at(0x180, "GRUB loader"), BootCode::Other},
        {"Windows MBR messages",
         at(0x163, std::string("Invalid partition table\0Error loading operating system\0Missing operating system", 80)),
         BootCode::Windows},
        {"other code", at(0, "\xeb\x63\x90 some loader"), BootCode::Other},
        {"bytes past 440 do not count", at(445, "GRUB Geom", 512).substr(0, 512), BootCode::Empty},
        {"nothing read", std::string(), BootCode::Unreadable},
    };
    // "GRUB" alone is not enough, "Geom" must be there too. A sector with text from byte 445 on
    // counts as Empty, because the first 440 bytes are zero, while an empty string means that
    // nothing could be read.
    for (const auto& c : cases) EXPECT_EQ(classify_boot_code(c.bytes), c.expected) << c.name;
}

// No file name is passed in, so the kind comes from the bytes. The content must start with "MZ"
// before any marker counts, as the row with "ELF grub_platform" shows.
TEST(EfiImage, ToldByContentNotName) {
    const struct {
        const char* name;
        std::string content;
        EfiImageKind expected;
    } cases[] = {
        {"shim banner", "MZ\x90...UEFI SHIM\n$Version: 15.7 $...\\grubx64.efi", EfiImageKind::Shim},
        {"shim SBAT", "MZ..sbat,1,SBAT Version\nshim,3,UEFI shim,shim,1\n", EfiImageKind::Shim},
        {"GRUB kernel strings", "MZ....grub_cpu grub_platform shim_lock", EfiImageKind::Grub},
        {"GRUB SBAT", "MZ..sbat,1\ngrub,3,Free Software Foundation,grub,2.06\n", EfiImageKind::Grub},
        {"another PE image", "MZ....BOOTMGR", EfiImageKind::Other},
        {"not a PE image, GRUB strings or not", "ELF grub_platform", EfiImageKind::Other},
        {"empty", "", EfiImageKind::Other},
    };
    // Markers of the other loader do not mislead: the shim sample mentions grubx64.efi and stays
    // Shim, and the GRUB sample mentions shim_lock and stays Grub.
    for (const auto& c : cases) EXPECT_EQ(classify_efi_image(c.content), c.expected) << c.name;
}

TEST(DiskTree, DisksWithPartitionsFromLsblk) {
    // The input mixes the shapes lsblk can give: sizes as number and as string, entries with and
    // without a path, a null table type, and a volume nested below a partition.
    const auto doc = nlohmann::json::parse(R"({"blockdevices": [
      {"name": "sda", "path": "/dev/sda", "type": "disk", "size": 1000, "pttype": "gpt", "serial": " S1 ", "model": "Disk",
       "children": [
         {"name": "sda1", "path": "/dev/sda1", "type": "part", "size": 10, "parttype": "21686148-6449-6e6f-744e-656564454649"},
         {"name": "sda2", "path": "/dev/sda2", "type": "part", "size": 20, "fstype": "vfat", "uuid": "AB12-CD34",
          "parttype": "c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "partuuid": "AAAA-BB"},
         {"name": "sda3", "path": "/dev/sda3", "type": "part", "size": 30, "fstype": "LVM2_member",
          "children": [{"name": "vg-root", "type": "lvm", "size": 30}]}]},
      {"name": "sdb", "type": "disk", "size": "500", "pttype": "dos",
       "children": [{"name": "sdb1", "type": "part", "parttype": "0xEF", "fstype": "vfat"}]},
      {"name": "sr0", "type": "rom"},
      {"name": "loop3", "type": "loop", "pttype": null}
    ]})");
    const std::vector<DiskFacts> disks = parse_disk_tree(doc);
    // Four devices go in and three come out: the rom drive is dropped, the loop device is kept as
    // a disk.
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].device, "/dev/sda");
    EXPECT_EQ(disks[0].table, "gpt");
    // The serial arrives as " S1 " and is trimmed.
    EXPECT_EQ(disks[0].serial, "S1");
    ASSERT_EQ(disks[0].partitions.size(), 3u) << "the volume below sda3 is no partition of the disk";
    // Recognised by the partition type GUID for BIOS boot, not by size or file system, which this
    // entry lacks.
    EXPECT_TRUE(disks[0].partitions[0].is_bios_boot());
    EXPECT_TRUE(disks[0].has_bios_boot_partition());
    EXPECT_TRUE(disks[0].partitions[1].is_esp());
    // PARTUUIDs are brought to lower case, so values from different tools can be compared
    // directly.
    EXPECT_EQ(disks[0].partitions[1].partuuid, "aaaa-bb");
    // The JSON has no number field; the 3 is taken from the name sda3.
    EXPECT_EQ(disks[0].partitions[2].number, 3);
    EXPECT_EQ(disks[1].device, "/dev/sdb") << "no path column: /dev/ + name";
    // lsblk says "dos" where these facts say "mbr".
    EXPECT_EQ(disks[1].table, "mbr");
    EXPECT_EQ(disks[1].size_bytes, 500u);
    EXPECT_TRUE(disks[1].partitions[0].is_esp()) << "MBR type 0xef";
    EXPECT_FALSE(disks[1].has_bios_boot_partition());
    EXPECT_EQ(disks[2].table, "");
    EXPECT_EQ(find_partition(disks, "/dev/sdb1")->disk, "/dev/sdb");
    // The volume is none of the disk's partitions, but is found as one of
    // its volumes, on the partition that holds it.
    ASSERT_NE(find_partition(disks, "/dev/mapper/vg-root"), nullptr);
    // The volume has no path in the JSON, so it is found below /dev/mapper by its name. Its disk
    // is the top of the tree and its holder is the partition it sits on.
    EXPECT_EQ(find_partition(disks, "/dev/mapper/vg-root")->disk, "/dev/sda");
    EXPECT_EQ(find_partition(disks, "/dev/mapper/vg-root")->holder, "/dev/sda3");
}

// The file system type is set beforehand and the probe reports another one, so the two sources
// disagree on purpose. The remaining fields are empty and get filled, with partuuid in lower case
// but the type GUID in upper case.
TEST(DiskTree, BlkidFillsOnlyTheGaps) {
    PartitionFacts p;
    p.fstype = "ext4";
    apply_blkid_probe(p, "DEVNAME=/dev/sda2\nUUID=1234\nTYPE=xfs\nLABEL=root\nPART_ENTRY_SCHEME=gpt\n"
                         "PART_ENTRY_UUID=ABCD\nPART_ENTRY_TYPE=0fc63daf-8483-4772-8e79-3d69d8477de4\nPART_ENTRY_NUMBER=2\n");
    EXPECT_EQ(p.fstype, "ext4") << "lsblk's value stays";
    EXPECT_EQ(p.uuid, "1234");
    EXPECT_EQ(p.label, "root");
    EXPECT_EQ(p.partuuid, "abcd");
    EXPECT_EQ(p.type, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    EXPECT_EQ(p.number, 2);
    // The overload for a whole disk reads PTTYPE and applies the same renaming of "dos" to "mbr"
    // as the lsblk parser.
    DiskFacts d;
    apply_blkid_probe(d, "PTUUID=x\nPTTYPE=dos\n");
    EXPECT_EQ(d.table, "mbr");
}

// lsblk's START and blkid's PART_ENTRY_OFFSET count 512-byte sectors; the
// gap before the first partition is what lies between the MBR and it,
// whatever the order the partitions are listed in.
TEST(DiskTree, GapBeforeTheFirstPartition) {
    // sda lists its second partition first, sdb gives the start as a string, sdc has a null start
    // and sdd has no partitions at all.
    const auto doc = nlohmann::json::parse(R"({"blockdevices": [
      {"name": "sda", "type": "disk", "pttype": "dos", "children": [
         {"name": "sda2", "type": "part", "start": 4096}, {"name": "sda1", "type": "part", "start": 63}]},
      {"name": "sdb", "type": "disk", "pttype": "dos", "children": [{"name": "sdb1", "type": "part", "start": "2048"}]},
      {"name": "sdc", "type": "disk", "pttype": "dos", "children": [{"name": "sdc1", "type": "part", "start": null}]},
      {"name": "sdd", "type": "disk", "pttype": "dos"}
    ]})");
    const std::vector<DiskFacts> disks = parse_disk_tree(doc);
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[0].partitions[1].start_bytes, 63u * 512);
    // The lowest start is sector 63; taking off the MBR's own sector leaves 62, or 31744 bytes.
    // For sdb it is 2048 - 1 = 2047 sectors.
    EXPECT_EQ(disks[0].gap_before_first_partition(), std::optional<std::uint64_t>(62u * 512));
    EXPECT_EQ(disks[1].gap_before_first_partition(), std::optional<std::uint64_t>(2047u * 512));
    // Unknown is reported as an empty optional and not as 0, which would read as a disk without
    // any gap.
    EXPECT_EQ(disks[2].gap_before_first_partition(), std::nullopt) << "start unknown";
    EXPECT_EQ(disks[3].gap_before_first_partition(), std::nullopt) << "no partition";

    PartitionFacts p;
    // Starts are held in bytes, so 63 sectors become 32256. The second probe offers 2048 and must
    // not replace it.
    apply_blkid_probe(p, "PART_ENTRY_OFFSET=63\n");
    EXPECT_EQ(p.start_bytes, 63u * 512);
    apply_blkid_probe(p, "PART_ENTRY_OFFSET=2048\n");
    EXPECT_EQ(p.start_bytes, 63u * 512) << "a known start stays";
}

// Opened mappings and active logical volumes below the partitions are the
// disk's volumes, each once, with the partition they were found on; a
// partition or volume with something mapped on it is opened.
TEST(DiskTree, VolumesBelowThePartitions) {
    // TEST_DATA_DIR is a string literal macro, joined with the path at compile time.
    const auto doc = nlohmann::json::parse(grub_repair::testing::read_file(TEST_DATA_DIR "/report/luks_lvm_open.json"));
    const std::vector<DiskFacts> disks = parse_disk_tree(doc);
    ASSERT_EQ(disks.size(), 1u);
    ASSERT_EQ(disks[0].partitions.size(), 3u);
    // The partition outside the container has nothing mapped on it, in contrast to the next one.
    EXPECT_FALSE(disks[0].partitions[1].opened);
    EXPECT_TRUE(disks[0].partitions[2].opened) << "the container is open";
    ASSERT_EQ(disks[0].volumes.size(), 2u);
    // Volumes are listed from the outside in: the opened container comes before the logical volume
    // that lives inside it.
    EXPECT_EQ(disks[0].volumes[0].device, "/dev/mapper/vda3_crypt");
    EXPECT_TRUE(disks[0].volumes[0].opened) << "its volume group is active";
    EXPECT_EQ(disks[0].volumes[1].device, "/dev/mapper/vg0-root");
    EXPECT_EQ(disks[0].volumes[1].fstype, "ext4");
    // The holder is the partition at the bottom, /dev/vda3, although the volume lies directly on
    // the mapping vda3_crypt.
    EXPECT_EQ(disks[0].volumes[1].holder, "/dev/vda3");
    EXPECT_EQ(disks[0].volumes[1].disk, "/dev/vda");
    EXPECT_EQ(find_partition(disks, "/dev/mapper/vg0-root")->disk, "/dev/vda");

    // Without PATH (an old lsblk), below /dev/mapper by name.
    const auto bare = nlohmann::json::parse(R"({"blockdevices": [{"name": "sda", "type": "disk", "children": [
        {"name": "sda2", "type": "part", "fstype": "LVM2_member",
         "children": [{"name": "vg-root", "type": "lvm", "fstype": "ext4"}, {"name": "vg-root", "type": "lvm"}]},
        {"name": "sda3", "type": "part", "fstype": "LVM2_member"}]}]})");
    const std::vector<DiskFacts> old = parse_disk_tree(bare);
    // vg-root appears twice below sda2 in the input and is kept once.
    ASSERT_EQ(old[0].volumes.size(), 1u) << "each volume once";
    EXPECT_EQ(old[0].volumes[0].device, "/dev/mapper/vg-root");
    EXPECT_TRUE(old[0].partitions[0].opened);
    // sda2 and sda3 have the same file system type; what differs is that sda2 has children. So
    // opened follows from what is mapped on the partition and not from its type.
    EXPECT_FALSE(old[0].partitions[1].opened) << "a physical volume without active volumes";
}

// mtools groups digits with spaces, so the parsers must join them: "41 277 952" is 41277952. The
// "1 file 0 bytes" line just before it must not be taken for the free space.
TEST(Mtools, FreeSpaceAndImagesFromListings) {
    EXPECT_EQ(parse_mdir_free_bytes(" Volume in drive : has no label\nDirectory for ::/\n\nEFI <DIR>\n        1 file    0 bytes\n"
                                    "                         41 277 952 bytes free\n\n"),
              41277952u);
    // A listing without the line gives no value, so a caller does not mistake it for a full ESP.
    EXPECT_EQ(parse_mdir_free_bytes("Directory for ::/\n"), std::nullopt);
    // One file's size, from its directory entry, before it is copied.
    const struct {
        const char* listing;
        // Wide enough for the second row: 4294967296 is one more than 32 bits can hold.
        std::optional<std::uint64_t> bytes;
    } sizes[] = {
        {"Directory for ::/EFI/x\n\na        efi         3 2026-12-16   8:02 \n        1 file                    3 bytes\n"
         "                          8 351 744 bytes free\n",
         3u},
        {"        1 file          4 294 967 296 bytes\n", 4294967296u},
        {"        2 files                   6 bytes\n", std::nullopt},  // not one file
        {"        1 file                    ? bytes\n", std::nullopt},
        {"File \"::/EFI/x/b.efi\" not found\n", std::nullopt},
    };
    // The number is read from the "1 file" line, so the free space in the first listing is passed
    // over. Two files, an unreadable number or a "not found" message give no value.
    for (const auto& c : sizes) EXPECT_EQ(parse_mdir_file_bytes(c.listing), c.bytes) << c.listing;
    // Directories end in a slash and are skipped, as is grub.cfg. The "::/" prefix and a carriage
    // return at the end are removed, but the space in "My File.EFI" stays. The suffix matches in
    // either letter case, and the order of the listing is kept.
    const std::vector<std::string> images = efi_images_in_listing(
        "::/EFI/debian/\n::/EFI/BOOT/\n::/EFI/debian/shimx64.efi\n::/EFI/debian/grub.cfg\n::/EFI/debian/My File.EFI\r\n"
        "::/EFI/BOOT/BOOTX64.EFI\n::/EFI/Microsoft/Boot/bootmgfw.efi\n::/EFI/top.efi\n");
    // Windows keeps its boot manager one level deeper; a file directly in EFI/ is nobody's loader.
    EXPECT_EQ(images, (std::vector<std::string>{"EFI/debian/shimx64.efi", "EFI/debian/My File.EFI", "EFI/BOOT/BOOTX64.EFI",
                                                "EFI/Microsoft/Boot/bootmgfw.efi"}));
}

// A FAT image file read with mtools, as an ESP partition would be.
TEST(EspFacts, FatImageReadWithMtools) {
    // Gathers all missing tools first, so that the skip message names them together.
    std::string missing;
    for (const char* tool : {"mkfs.vfat", "mmd", "mcopy", "mdir"}) {
        if (testing::run_quiet({"which", tool}) != 0) missing += std::string(" ") + tool;
    }
    if (!missing.empty()) GTEST_SKIP() << "needs" << missing;
    testing::TempDir dir("esp-facts");
    const std::string image = dir.path() + "/esp.img";
    // truncate makes a sparse file, so the 40 MiB take up hardly any real space before mkfs.vfat
    // writes its tables.
    ASSERT_EQ(testing::run_quiet({"truncate", "-s", "40M", image}), 0);
    ASSERT_EQ(testing::run_quiet({"mkfs.vfat", "-F", "32", image}), 0);
    // The banner is 14 bytes long, and with 3000 of filler the file has the 3014 bytes expected
    // further down.
    const std::string shim = dir.write("shim", "MZ..UEFI SHIM\n" + std::string(3000, 'x'));
    const std::string grub = dir.write("grub", "MZ..grub_platform..");
    // Copied in as notes.txt, so that the count of three images shows that it was left out.
    const std::string other = dir.write("other", "not an image");
    const std::string bootmgr_content = "MZ..bootmgfw.pdb..";
    const std::string bootmgr = dir.write("bootmgr", bootmgr_content);
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // Parents come before their children, as mmd creates the directories in the order given.
    ASSERT_EQ(testing::run_quiet({"mmd", "-i", image, "::/EFI", "::/EFI/debian", "::/EFI/BOOT", "::/EFI/Microsoft",
                                  "::/EFI/Microsoft/Boot"}),
              0);
    ASSERT_EQ(testing::run_quiet({"mcopy", "-i", image, bootmgr, "::/EFI/Microsoft/Boot/bootmgfw.efi"}), 0);
    ASSERT_EQ(testing::run_quiet({"mcopy", "-i", image, shim, "::/EFI/debian/shimx64.efi"}), 0);
    ASSERT_EQ(testing::run_quiet({"mcopy", "-i", image, grub, "::/EFI/BOOT/BOOTX64.EFI"}), 0);
    ASSERT_EQ(testing::run_quiet({"mcopy", "-i", image, other, "::/EFI/debian/notes.txt"}), 0);
    // Taken after the last mcopy and before the read, so any difference later must come from
    // read_esp_facts().
    const std::string before = testing::read_file(image);

    const EspFacts esp = read_esp_facts(image, "vfat");
    EXPECT_TRUE(esp.is_fat);
    EXPECT_EQ(esp.error, "");
    ASSERT_TRUE(esp.free_bytes.has_value());
    // The bounds are 30 and 40 MiB. They are loose because the size of the FAT tables and clusters
    // is up to mkfs.vfat.
    EXPECT_GT(*esp.free_bytes, 30u << 20);
    EXPECT_LT(*esp.free_bytes, 40u << 20);
    ASSERT_EQ(esp.images.size(), 3u);
    const EfiImage* windows = esp.find("EFI/Microsoft/Boot/bootmgfw.efi");
    ASSERT_NE(windows, nullptr) << "Windows' boot manager, one level deeper";
    EXPECT_TRUE(windows->windows_boot_manager);
    // The hash is compared with one of the original text, which shows that the whole file was read
    // from the image unchanged.
    EXPECT_EQ(windows->sha256, sha256_hex(bootmgr_content));
    // Written in other letter case than the file on purpose: FAT names ignore case, so find() must
    // as well.
    const EfiImage* s = esp.find("efi/DEBIAN/shimx64.EFI");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, EfiImageKind::Shim);
    EXPECT_EQ(s->size_bytes, 3014u);
    ASSERT_NE(esp.find("EFI/BOOT/BOOTX64.EFI"), nullptr);
    EXPECT_EQ(esp.find("EFI/BOOT/BOOTX64.EFI")->kind, EfiImageKind::Grub);
    EXPECT_FALSE(esp.find("EFI/BOOT/BOOTX64.EFI")->windows_boot_manager);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 40 MiB strings on failure.
    EXPECT_TRUE(testing::read_file(image) == before) << "reading the ESP changed it";
}

// An image over the limit is listed with the size of its directory entry
// and never copied to /tmp (which is often memory); the others are read.
TEST(EspFacts, OversizedImageIsNotCopied) {
    for (const char* tool : {"mkfs.vfat", "mmd", "mcopy", "mdir"}) {
        if (testing::run_quiet({"which", tool}) != 0) GTEST_SKIP() << "needs " << tool;
    }
    testing::TempDir dir("esp-large");
    const std::string image = dir.path() + "/esp.img";
    ASSERT_EQ(testing::run_quiet({"truncate", "-s", "40M", image}), 0);
    ASSERT_EQ(testing::run_quiet({"mkfs.vfat", "-F", "32", image}), 0);
    // 3014 bytes, over the limit of 1000 passed below, while the small file has 19 bytes and stays
    // under it.
    const std::string large = dir.write("large", "MZ..UEFI SHIM\n" + std::string(3000, 'x'));
    const std::string small = dir.write("small", "MZ..grub_platform..");
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ASSERT_EQ(testing::run_quiet({"mmd", "-i", image, "::/EFI", "::/EFI/big", "::/EFI/BOOT"}), 0);
    ASSERT_EQ(testing::run_quiet({"mcopy", "-i", image, large, "::/EFI/big/shimx64.efi"}), 0);
    ASSERT_EQ(testing::run_quiet({"mcopy", "-i", image, small, "::/EFI/BOOT/BOOTX64.EFI"}), 0);
    // mcopy notes what it is asked to copy, then does it.
    if (::access("/usr/bin/mcopy", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/mcopy";
    // Set up after the image has been filled, so the log holds the copies made by read_esp_facts()
    // and none of the test's own. The script calls mcopy by its full path, since the bare name
    // could lead back to the script itself.
    testing::FakeTools tools;
    tools.add("mcopy", "printf '%s\\n' \"$*\" >> " + tools.calls_file("mcopy") + "; exec /usr/bin/mcopy \"$@\"");

    // The third argument is the size limit in bytes for looking into an image.
    const EspFacts esp = read_esp_facts(image, "vfat", 1000);
    EXPECT_EQ(esp.error, "");
    const EfiImage* big = esp.find("EFI/big/shimx64.efi");
    ASSERT_NE(big, nullptr) << "listed all the same";
    EXPECT_EQ(big->size_bytes, 3014u);
    EXPECT_EQ(big->sha256, "") << "not looked into";
    // The content has a shim banner, so Other here means that it was not classified, not that it
    // was found to be something else.
    EXPECT_EQ(big->kind, EfiImageKind::Other);
    const EfiImage* boot = esp.find("EFI/BOOT/BOOTX64.EFI");
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->kind, EfiImageKind::Grub);
    const std::string copies = tools.calls_of("mcopy");
    EXPECT_EQ(copies.find("shimx64.efi"), std::string::npos) << copies;
    // Guards the check before it: an empty log would also lack shimx64.efi, so this shows that the
    // copies really were recorded.
    EXPECT_NE(copies.find("BOOTX64.EFI"), std::string::npos) << copies;
}

// The file system type given by the caller decides, so /dev/null is enough as a device. The error
// names the type, and the image list stays empty.
TEST(EspFacts, UnreadableFileSystemSaysWhy) {
    const EspFacts esp = read_esp_facts("/dev/null", "ntfs");
    EXPECT_FALSE(esp.is_fat);
    EXPECT_EQ(esp.error, "无法读取的文件系统: ntfs");
    EXPECT_TRUE(esp.images.empty());
}

}  // namespace
}  // namespace grub_repair
