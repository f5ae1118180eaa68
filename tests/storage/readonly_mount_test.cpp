// The read-only look on a real ext4 file system with an orphan inode: the
// driver's "ro" would clean the orphan up (a write); with the device itself
// read-only for the look nothing changes, and the device's own flag is put
// back afterwards, also when a stop ends every look at once.
#include "storage/readonly_mount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sha256.h"
#include "storage/read_only_flag.h"
#include "loop_image.h"
#include "temp_dir.h"

namespace {

using namespace grub_repair;
using grub_repair::testing::GPT_LINUX;
using grub_repair::testing::LoopImage;
using grub_repair::testing::PartitionTable;
using grub_repair::testing::run_quiet;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;

std::string device_digest(const std::string& device) {
    std::ifstream in(device, std::ios::binary);
    Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        digest.update(buffer.data(), static_cast<size_t>(in.gcount()));
    return digest.hex();
}

int read_only_flag(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    int flag = -1;
    if (fd >= 0) {
        if (::ioctl(fd, BLKROGET, &flag) != 0) flag = -1;
        ::close(fd);
    }
    return flag;
}

int set_read_only_flag(const std::string& device, int flag) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ::ioctl(fd, BLKROSET, &flag);
    ::close(fd);
    return rc;
}

// An ext4 partition whose superblock lists one orphan inode (a file that was
// unlinked while still open when the machine went down): its data blocks
// are still in use, and a driver that may write frees them at mount time.
class OrphanExt4 {
public:
    OrphanExt4() : image_(32, PartitionTable::gpt, {{0, GPT_LINUX}}) {
        image_.format_ext4(1);
        device_ = image_.partition(1);
        TempDir files("orphan");
        const std::string data = files.path() + "/data";
        std::ofstream(data) << std::string(64 * 1024, 'x');
        std::string out;
        if (run_quiet({"debugfs", "-w", "-R", "write " + data + " kept-open", device_}, &out) != 0)
            throw std::runtime_error("debugfs write: " + out);
        const std::string commands = files.path() + "/commands";
        std::ofstream(commands) << "unlink kept-open\nsif <12> links_count 0\nssv last_orphan 12\n";
        if (run_quiet({"debugfs", "-w", "-f", commands, device_}, &out) != 0)
            throw std::runtime_error("debugfs orphan: " + out);
        if (run_quiet({"dumpe2fs", "-h", device_}, &out) != 0 || out.find("First orphan inode:       12") == std::string::npos)
            throw std::runtime_error("no orphan inode made: " + out);
    }
    const std::string& device() const { return device_; }

private:
    LoopImage image_;
    std::string device_;
};

// Whatever flag the device had, the look leaves the file system's bytes as
// they were and puts the flag back.
TEST(ReadOnlyLook, Ext4WithAnOrphanInodeStaysByteForByteTheSame) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (run_quiet({"debugfs", "-V"}) != 0) GTEST_SKIP() << "debugfs is not installed";
    for (int flag_before : {0, 1}) {
        OrphanExt4 disk;
        ASSERT_EQ(set_read_only_flag(disk.device(), flag_before), 0);
        const std::string before = device_digest(disk.device());
        std::string look_dir;
        {
            ReadOnlyMount look(disk.device(), "ext4");
            ASSERT_TRUE(look.ok()) << look.error();
            look_dir = look.path();
            EXPECT_EQ(read_only_flag(disk.device()), 1) << "the device is read-only during the look";
            EXPECT_TRUE(fs::exists(look.path() + "/lost+found"));
        }
        EXPECT_FALSE(fs::exists(look_dir)) << "flag before " << flag_before;
        EXPECT_EQ(read_only_flag(disk.device()), flag_before) << "the device's own flag is back";
        EXPECT_EQ(device_digest(disk.device()), before) << "flag before " << flag_before << ": the look wrote";
        set_read_only_flag(disk.device(), 0);
    }
}

// A stop that ends the program (the command line's signal handler) takes
// every open look down and puts the flags back; no look is made after it.
// Run in a child process, as the stop ends the looks of the whole process.
TEST(ReadOnlyLook, StopEndsEveryLookAndRefusesNewOnes) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    if (run_quiet({"debugfs", "-V"}) != 0) GTEST_SKIP() << "debugfs is not installed";
    OrphanExt4 disk;
    const std::string before = device_digest(disk.device());
    const std::string device = disk.device();
    EXPECT_EXIT(
        {
            ReadOnlyMount look(device, "ext4");
            const std::string dir = look.path();
            if (!look.ok() || read_only_flag(device) != 1) _exit(2);
            end_read_only_looks();
            if (fs::exists(dir)) _exit(3);
            if (read_only_flag(device) != 0) _exit(4);
            ReadOnlyMount later(device, "ext4");
            if (later.ok() || read_only_flag(device) != 0) _exit(5);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_only_flag(device), 0);
    EXPECT_EQ(device_digest(device), before);
}

// Looks at one device overlap (the window lists a Btrfs root's subvolumes
// while it looks for other systems on the same partition) and need not end
// in the order they began: the device stays read-only while any of them is
// mounted and has its own flag back once the last one has ended. Btrfs
// shows its mounts under a device number of its own, not the partition's.
TEST(ReadOnlyLook, OverlappingLooksPutTheFlagBackWhenTheLastEnds) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    for (const std::string fstype : {"ext4", "btrfs"}) {
        SCOPED_TRACE(fstype);
        if (fstype == "btrfs" && run_quiet({"mkfs.btrfs", "--version"}) != 0) {
            ADD_FAILURE() << "mkfs.btrfs is not installed (btrfs-progs)";
            continue;
        }
        LoopImage image(fstype == "btrfs" ? 160 : 32, PartitionTable::gpt, {{0, GPT_LINUX}});
        if (fstype == "btrfs")
            image.format_btrfs(1, {"@"});
        else
            image.format_ext4(1);
        const std::string device = image.partition(1);
        auto first = std::make_unique<ReadOnlyMount>(device, fstype, fstype == "btrfs" ? "subvolid=5" : "");
        ASSERT_TRUE(first->ok()) << first->error();
        {
            ReadOnlyMount second(device, fstype, fstype == "btrfs" ? "subvol=@" : "");
            ASSERT_TRUE(second.ok()) << second.error();
            first.reset();
            EXPECT_EQ(read_only_flag(device), 1) << "the second look still has the device";
        }
        EXPECT_EQ(read_only_flag(device), 0) << "a writable device left read-only: the repair's mount of it fails";
        set_read_only_flag(device, 0);
    }
}

}  // namespace

// A program killed outright during its look cannot put the flag back: the
// record it made before changing the flag lets the next look put it back
// (the repair's own mount of the device would fail on a read-only device).
// A record of a look that is still running is left alone.
TEST(ReadOnlyLook, FlagLeftByAKilledLookIsPutBackByTheNext) {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    LoopImage image(32, PartitionTable::gpt, {{0, GPT_LINUX}});
    image.format_ext4(1);
    const std::string device = image.partition(1);
    ASSERT_EQ(read_only_flag(device), 0);

    // The killed look: a child that is inside its look when it gets SIGKILL;
    // it tells its mount point through the pipe.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ReadOnlyMount look(device, "ext4");
        const std::string said = (look.ok() ? look.path() : std::string("-")) + "\n";
        if (::write(ready[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) _exit(2);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    std::string dead_look;
    char c = 0;
    while (::read(ready[0], &c, 1) == 1 && c != '\n') dead_look += c;
    ::close(ready[0]);
    ASSERT_EQ(dead_look.rfind("/tmp/grub_repair_look_", 0), 0u) << dead_look;
    ASSERT_EQ(read_only_flag(device), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(read_only_flag(device), 1) << "a killed look leaves the device read-only";
    // Its mount stays until a run's leftover pass takes it down.
    run_quiet({"umount", dead_look});
    fs::remove(dead_look);

    {
        ReadOnlyMount next(device, "ext4");  // puts the old flag back, then looks itself
        ASSERT_TRUE(next.ok()) << next.error();
        EXPECT_EQ(read_only_flag(device), 1) << "read-only again for its own look";
        restore_leftover_read_only_flags();  // the record of a live look: untouched
        EXPECT_EQ(read_only_flag(device), 1);
    }
    EXPECT_EQ(read_only_flag(device), 0) << "the flag from before the killed look is back";
}
