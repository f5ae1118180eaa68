// The disk of a partition: the kernel's answer (a fake sysfs below the
// system root) for a device it knows, else the name rule.
#include "storage/disk_of.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/system_root.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(DiskOfName, PartitionNamesGiveTheirDisk) {
    const struct {
        const char* device;
        std::optional<std::string> disk;
    } cases[] = {
        {"/dev/nvme0n1p2", "/dev/nvme0n1"},
        {"/dev/nvme10n12p13", "/dev/nvme10n12"},
        {"/dev/mmcblk0p1", "/dev/mmcblk0"},
        {"/dev/loop0p1", "/dev/loop0"},
        {"/dev/sda3", "/dev/sda"},
        {"/dev/vdb12", "/dev/vdb"},
        {"/dev/xvda1", "/dev/xvda"},
        // No partition by its name: nothing.
        {"/dev/mapper/vg0-root", std::nullopt},
        {"/dev/luks-1234", std::nullopt},
        {"/dev/nvme0n1", std::nullopt},
        {"/dev/sda", std::nullopt},
        {"/dev/dm-3", std::nullopt},
        {"sda1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(disk_of_name(c.device), c.disk) << c.device;
}

// The live machine: /dev/vdb with partition 1, the whole disk /dev/vda
// and the RAID device /dev/md0 (whose name looks like a partition's).
class KernelDevices : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string disks = "sys/devices/pci0000:00/0000:00:04.0/virtio2/block/";
        machine.write(disks + "vdb/vdb1/partition", "1\n");
        machine.write(disks + "vdb/size", "1000\n");
        machine.write(disks + "vda/size", "1000\n");
        machine.write("sys/devices/virtual/block/md0/size", "1000\n");
        machine.mkdir("sys/class/block");
        link("../../devices/pci0000:00/0000:00:04.0/virtio2/block/vdb/vdb1", "vdb1");
        link("../../devices/pci0000:00/0000:00:04.0/virtio2/block/vdb", "vdb");
        link("../../devices/pci0000:00/0000:00:04.0/virtio2/block/vda", "vda");
        link("../../devices/virtual/block/md0", "md0");
        set_system_root(machine.path());
    }
    void TearDown() override { set_system_root("/"); }
    void link(const std::string& to, const std::string& name) {
        fs::create_symlink(to, machine.path() + "/sys/class/block/" + name);
    }

    TempDir machine{"grub-repair-machine"};
};

TEST_F(KernelDevices, TheKernelsAnswerBeforeTheName) {
    const struct {
        const char* device;
        std::optional<std::string> disk;
    } cases[] = {
        {"/dev/vdb1", "/dev/vdb"},
        {"/dev/vdb", std::nullopt},
        {"/dev/vda", std::nullopt},
        {"/dev/md0", std::nullopt},  // by its name "/dev/md"
        {"/dev/sdc2", "/dev/sdc"},   // unknown to the kernel: by its name
    };
    for (const auto& c : cases) EXPECT_EQ(disk_of(c.device), c.disk) << c.device;

    const auto place = partition_place("/dev/vdb1");
    ASSERT_TRUE(place);
    EXPECT_EQ(place->disk, "/dev/vdb");
    EXPECT_EQ(place->number, "1");
    EXPECT_FALSE(partition_place("/dev/md0"));
    EXPECT_FALSE(partition_place("/dev/sdc2")) << "the name alone gives no place";
}

}  // namespace
