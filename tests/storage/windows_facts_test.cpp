// Windows on an NTFS partition is told by what its top holds: the boot
// manager "bootmgr" (a file) or the system's "Windows" directory.
#include "storage/windows_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "row_name.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

using grub_repair::testing::PrintTo;

struct WindowsCase {
    const char* name;
    std::vector<std::string> files;  // below the file system's top
    std::vector<std::string> dirs;
    std::vector<std::string> links;  // links to a directory outside
    bool bootmgr;
    bool windows_dir;
};

class WindowsMarks : public ::testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsMarks, TopOfTheFileSystem) {
    const WindowsCase& c = GetParam();
    testing::TempDir dir("windows-marks");
    dir.mkdir("fs");
    const std::string outside = dir.mkdir("outside/Windows");
    for (const auto& f : c.files) dir.write("fs/" + f, "x");
    for (const auto& d : c.dirs) dir.mkdir("fs/" + d);
    for (const auto& l : c.links) ASSERT_EQ(::symlink(outside.c_str(), (dir.path() + "/fs/" + l).c_str()), 0);
    const WindowsFacts facts = windows_marks_in(TargetRoot(dir.path() + "/fs"));
    EXPECT_EQ(facts.bootmgr, c.bootmgr);
    EXPECT_EQ(facts.windows_dir, c.windows_dir);
    EXPECT_EQ(facts.found(), c.bootmgr || c.windows_dir);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, WindowsMarks,
    ::testing::Values(WindowsCase{"SystemPartition", {"Windows/System32/ntoskrnl.exe", "pagefile.sys"}, {}, {}, false, true},
                      WindowsCase{"BiosBootPartition", {"bootmgr", "Boot/BCD"}, {}, {}, true, false},
                      WindowsCase{"BothInOtherLetterCase", {"BOOTMGR"}, {"WINDOWS"}, {}, true, true},
                      WindowsCase{"DataPartition", {"Users/photo.jpg"}, {"Program Files"}, {}, false, false},
                      // The wrong kinds, and a link, say nothing.
                      WindowsCase{"WrongKinds", {"Windows"}, {"bootmgr"}, {}, false, false},
                      WindowsCase{"LinkToAWindowsDirectory", {}, {}, {"Windows"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Which NTFS drivers a look tries: a kernel without ntfs3 (Debian 12's) must
// not meet a failed ntfs3 mount before every ntfs-3g look.
struct DriverCase {
    const char* name;
    const char* proc_filesystems;
    bool ntfs3_module;
    std::vector<std::string> types;
};

class NtfsDrivers : public ::testing::TestWithParam<DriverCase> {};

TEST_P(NtfsDrivers, KernelDriverOnlyWhenTheKernelHasIt) {
    const DriverCase& c = GetParam();
    EXPECT_EQ(ntfs_mount_types(c.proc_filesystems, c.ntfs3_module), c.types);
}

constexpr const char* WITHOUT_NTFS3 = "nodev\tsysfs\nnodev\tproc\n\text4\n\tvfat\nnodev\tfuse\n\tfuseblk\n";

INSTANTIATE_TEST_SUITE_P(
    Kernels, NtfsDrivers,
    ::testing::Values(DriverCase{"Listed", "nodev\tsysfs\n\text4\n\tntfs3\n", false, {"ntfs3", "ntfs-3g"}},
                      DriverCase{"ModuleNotLoadedYet", WITHOUT_NTFS3, true, {"ntfs3", "ntfs-3g"}},
                      DriverCase{"Neither", WITHOUT_NTFS3, false, {"ntfs-3g"}},
                      // Names that only contain it, or the old read-only driver, are not it.
                      DriverCase{"OtherNames", "\tntfs\nnodev\tntfs3x\n\tmyntfs3\n", false, {"ntfs-3g"}},
                      DriverCase{"NoProcFile", "", false, {"ntfs-3g"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace grub_repair
