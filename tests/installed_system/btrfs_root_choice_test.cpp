/*
 * Checks how the subvolume that holds an installed system is chosen on a Btrfs disk, first on
 * plain data and then on a real one. The data tests feed hand-made looks to the chooser and sample
 * tool output to the parser of the default subvolume. The last test builds a loop image, runs the
 * whole look on its partition, and compares hashes of the image to prove that looking writes
 * nothing. It skips itself when the machine lacks loop images or the Btrfs tools.
 */
#include "installed_system/btrfs_root_choice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log_capture.h"
#include "loop_image.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::LogCapture;
using grub_repair::testing::LoopImage;
using grub_repair::testing::PartitionTable;
using grub_repair::testing::TempDir;

namespace {

// The two flags of a look say whether the subvolume holds a system and whether that system's fstab
// names this same subvolume. A lone system wins whatever its fstab says. Among several, exactly
// one must name itself: @ (true, true) beats the snapshot (true, false), while @ beside @b, both
// (true, true), gives no pick.
TEST(PickSystemSubvolume, TheOneThatHoldsTheSystem) {
    const SubvolumeLook ubuntu{"@", true, true}, home{"@home", false, false};
    const SubvolumeLook snapshot{"@snapshots/1/snapshot", true, false}, fedora{"root", true, true};
    const SubvolumeLook old_copy{"@old", true, false}, other_own{"@b", true, true};
    const struct {
        const char* name;
        bool default_holds;
        std::vector<SubvolumeLook> looks;
        std::optional<std::string> pick;
    } cases[] = {
        {"Ubuntu: empty top level, @ and @home", false, {ubuntu, home}, "@"},
        {"the default holds the system already", true, {ubuntu, home}, std::nullopt},
        {"Fedora root beside home", false, {{"home", false, false}, fedora}, "root"},
        {"snapshots carry a system too: the fstab tells", false, {ubuntu, home, snapshot}, "@"},
        {"two systems without a word from their fstab", false, {old_copy, {"@new", true, false}}, std::nullopt},
        {"two that each mount themselves", false, {ubuntu, other_own}, std::nullopt},
        {"a system whose fstab names another subvolume still counts alone", false, {old_copy, home}, "@old"},
        {"no system anywhere", false, {home}, std::nullopt},
        {"no subvolumes", false, {}, std::nullopt},
        // The name is no clue; what the subvolume holds is.
        {"the system listed after home", false, {home, ubuntu}, "@"},
        {"an empty root beside @root that holds the system", false, {{"root", false, false}, {"@root", true, false}}, "@root"},
        {"upper-case names, the system in the second", false,
         {{"data", false, false}, {"@ROOT", true, true}, {"ROOT", false, false}}, "@ROOT"},
        {"a name no distribution uses", false, {{"Root", true, false}, {"data", false, false}}, "Root"},
        {"a nested subvolume that holds the system", false, {{"@/root", true, false}, {"var", false, false}}, "@/root"},
    };
    for (const auto& c : cases) {
        const SubvolumePick pick = pick_system_subvolume(c.default_holds, c.looks);
        EXPECT_EQ(pick.name, c.pick) << c.name;
        // A reason comes with a pick and only then, and it must mention the picked name.
        EXPECT_EQ(pick.reason.empty(), !c.pick) << c.name << ": " << pick.reason;
        if (c.pick) EXPECT_NE(pick.reason.find(*c.pick), std::string::npos) << pick.reason;
    }
}

// An empty path and no path differ: ID 5 is the top level itself and gives "", while an error
// text, empty output or a line with nothing after "path" gives nullopt. The path runs to the end
// of the line, so "my root" keeps its blank, and a leading <FS_TREE>/ is dropped.
TEST(PickSystemSubvolume, DefaultSubvolumeOutput) {
    const struct {
        const char* output;
        std::optional<std::string> path;
    } cases[] = {
        {"ID 5 (FS_TREE)\n", ""},
        {"ID 256 gen 9 top level 5 path @\n", "@"},
        {"ID 260 gen 12 top level 256 path @/.snapshots/1/snapshot\n", "@/.snapshots/1/snapshot"},
        {"ID 257 gen 7 top level 5 path <FS_TREE>/root\n", "root"},
        {"ID 257 gen 7 top level 5 path my root\n", "my root"},
        {"", std::nullopt},
        {"ERROR: not a btrfs filesystem\n", std::nullopt},
        {"ID 256 gen 9 top level 5 path \n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_default_subvolume(c.output), c.path) << c.output;
}

// Reads just the first 64 characters of the tool's output, which are the hex digest, so the file
// name printed after it is left out. The path is put between single quotes and must not contain
// one itself.
std::string sha256_of(const std::string& path) {
    std::string command = "sha256sum '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return "";
    char buffer[128] = {};
    const size_t n = std::fread(buffer, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
}

// The first word of each line is the mounted source, and getline discards the rest. The device has
// to be spelled as the kernel lists it, since the names are compared as plain text.
bool is_mounted(const std::string& device) {
    std::ifstream mounts("/proc/self/mounts");
    std::string source, rest;
    while (mounts >> source && std::getline(mounts, rest))
        if (source == device) return true;
    return false;
}

// An empty string means the disk test can run; otherwise the text becomes the skip message. The
// loop image check comes first, then each tool is looked up through the shell.
std::string btrfs_unavailable_reason() {
    if (auto why = grub_repair::testing::loop_images_unavailable_reason(); !why.empty()) return why;
    for (const char* tool : {"btrfs", "mkfs.btrfs"}) {
        if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0)
            return std::string(tool) + " is not installed";
    }
    return "";
}

// A real Btrfs disk laid out as Ubuntu's installer does: the system in @,
// homes in @home, a snapshot of the system, nothing in the top level.
TEST(LookAtBtrfsRoot, PicksTheSystemSubvolumeOnARealDisk) {
    if (auto why = btrfs_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    LoopImage image(300, PartitionTable::gpt, {{0, grub_repair::testing::GPT_LINUX}});
    image.format_btrfs(1, {"@", "@home", "@snapshots", "@snapshots/1"});
    TempDir system, snapshot, home;
    // Both trees carry the same fstab with subvol=@, as a snapshot of @ would. Only in @ does that
    // entry name the subvolume it lies in, and this decides between the two.
    system.write("etc/os-release", "NAME=Ubuntu\n");
    system.write("etc/fstab", "UUID=1 / btrfs defaults,subvol=@ 0 1\n");
    snapshot.write("etc/os-release", "NAME=Ubuntu\n");
    snapshot.write("etc/fstab", "UUID=1 / btrfs defaults,subvol=@ 0 1\n");
    home.write("user/notes", "x");
    // A link in a subvolume that points at the live system's own files
    // must not make @home look like a system.
    std::filesystem::create_directory(home.path() + "/etc");
    std::filesystem::create_symlink("/etc/os-release", home.path() + "/etc/os-release");
    image.fill(1, system.path(), "@");
    image.fill(1, snapshot.path(), "@snapshots/1");
    image.fill(1, home.path(), "@home");
    ::sync();
    // Hashed after the sync, so that writes still waiting from the set-up cannot land in the image
    // later and pass for changes made by the look.
    const std::string before = sha256_of(image.image_path());

    LogCapture log;
    BtrfsRootLook look = look_at_btrfs_root(image.partition(1));
    ASSERT_TRUE(look.listed) << log.dump();
    EXPECT_EQ(look.subvolumes, (std::vector<std::string>{"@", "@home", "@snapshots", "@snapshots/1"}));
    EXPECT_EQ(look.pick.name, "@") << log.dump();
    // The rejected snapshot has to be named in the reason as well, so the log explains what was
    // passed over.
    EXPECT_NE(look.pick.reason.find("@snapshots/1"), std::string::npos) << look.pick.reason;
    // Looking changed nothing on the disk and left no mount behind.
    EXPECT_EQ(sha256_of(image.image_path()), before);
    EXPECT_FALSE(is_mounted(image.partition(1)));

    // Once the default subvolume is the system, a plain mount finds it.
    const std::string top = image.mount(1, "subvolid=5");
    ASSERT_EQ(std::system(("btrfs subvolume set-default '" + top + "/@' >/dev/null").c_str()), 0);
    image.unmount(top);
    look = look_at_btrfs_root(image.partition(1));
    ASSERT_TRUE(look.listed) << log.dump();
    // No pick here means that none is needed: the default subvolume now holds the system, although
    // the subvolumes were listed as before.
    EXPECT_EQ(look.pick.name, std::nullopt) << look.pick.reason;
}

}  // namespace
