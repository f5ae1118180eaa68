#include "core/target_path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::read_file;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// A target tree next to an "outside" directory standing for the live system.
struct Trees {
    TempDir target{"target"};
    TempDir outside{"outside"};
    std::string root() const { return target.path(); }
    // The handle the backend would hold on the target's root.
    const TargetRoot& mounted() const {
        if (!handle.is_open()) handle = TargetRoot(target.path());
        return handle;
    }
    mutable TargetRoot handle;
};

TEST(TargetPath, HostPathJoinsWithoutTheLeadingSlash) {
    EXPECT_EQ(host_path("/mnt_grub_repair_1", "/boot/efi"), "/mnt_grub_repair_1/boot/efi");
    EXPECT_EQ(host_path("/mnt_grub_repair_1/", "etc"), "/mnt_grub_repair_1/etc");
}

TEST(TargetPath, AbsoluteLinksResolveInsideTheTarget) {
    Trees t;
    t.target.write("usr/lib/os-release", "ID=debian\n");
    fs::create_directories(t.root() + "/etc");
    fs::create_symlink("/usr/lib/os-release", t.root() + "/etc/os-release");
    auto content = read_target_file(t.mounted(), "/etc/os-release");
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "ID=debian\n");
    EXPECT_EQ(*resolve_in_target(t.mounted(), "/etc/os-release"), fs::canonical(t.root()).string() + "/usr/lib/os-release");
}

TEST(TargetPath, DotDotStopsAtTheTargetRoot) {
    Trees t;
    t.target.write("etc/hostname", "target\n");
    auto content = read_target_file(t.mounted(), "/../../../../etc/hostname");
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "target\n");
}

struct EscapeCase {
    const char* name;
    // Builds a link in the target whose naive following leads to `outside`.
    std::string link_path;  // target path of the link
    bool link_is_dir;       // link to a directory (write below it) or to a file
};

TEST(TargetPath, WritesNeverLeaveTheTargetThroughItsLinks) {
    const EscapeCase cases[] = {
        {"directory link", "/boot", true},
        {"nested directory link", "/boot/loader/entries", true},
        {"file link", "/etc/resolv.conf", false},
    };
    for (const auto& c : cases) {
        Trees t;
        const std::string outside = fs::canonical(t.outside.path()).string();
        fs::path link = fs::path(t.root() + c.link_path);
        fs::create_directories(link.parent_path());
        if (c.link_is_dir) {
            fs::create_directory_symlink(outside, link);
        } else {
            t.outside.write("victim", "live system\n");
            fs::create_symlink(outside + "/victim", link);
        }
        std::string error;
        std::string written = c.link_is_dir ? c.link_path + std::string("/new.conf") : c.link_path;
        bool ok = write_target_file(t.mounted(), written, "from repair\n", 0644, &error);
        bool dirs_ok = make_target_dirs(t.mounted(), c.link_path + std::string("/sub"), 0755, &error);
        (void)dirs_ok;
        bool copied = copy_file_to_target(TargetRoot::live("/"), "/etc/hostname", t.mounted(), written, &error);
        (void)ok;
        (void)copied;
        EXPECT_FALSE(fs::exists(outside + "/new.conf")) << c.name;
        EXPECT_FALSE(fs::exists(outside + "/sub")) << c.name;
        if (!c.link_is_dir) {
            EXPECT_EQ(read_file(outside + "/victim"), "live system\n") << c.name;
        }
    }
}

TEST(TargetPath, WriteThroughAnInsideLinkLandsInsideTheTarget) {
    Trees t;
    fs::create_directories(t.root() + "/real/boot");
    fs::create_symlink("/real/boot", t.root() + "/boot");
    std::string error;
    ASSERT_TRUE(write_target_file(t.mounted(), "/boot/vmlinuz", "kernel", 0600, &error)) << error;
    EXPECT_EQ(read_file(t.root() + "/real/boot/vmlinuz"), "kernel");
    EXPECT_EQ(fs::status(t.root() + "/real/boot/vmlinuz").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(TargetPath, MakeDirsCreatesParentsAndReportsFailures) {
    Trees t;
    std::string error;
    ASSERT_TRUE(make_target_dirs(t.mounted(), "/boot/loader/entries", 0755, &error)) << error;
    EXPECT_TRUE(target_is_dir(t.mounted(), "/boot/loader/entries"));
    EXPECT_TRUE(make_target_dirs(t.mounted(), "/boot/loader/entries", 0755, &error)) << "existing directories are fine";
    t.target.write("etc/file", "x");
    EXPECT_FALSE(make_target_dirs(t.mounted(), "/etc/file/below", 0755, &error));
    EXPECT_FALSE(error.empty());
}

TEST(TargetPath, CopyKeepsModeAndTimesAndReplacesTheDestination) {
    Trees t;
    std::string src = t.target.write("usr/lib/modules/6.1/vmlinuz", "image-bytes", 0640);
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    t.target.write("boot/vmlinuz-6.1", "stale and longer old content");
    std::string error;
    ASSERT_TRUE(copy_file_to_target(t.mounted(), "/usr/lib/modules/6.1/vmlinuz", t.mounted(), "/boot/vmlinuz-6.1", &error))
        << error;
    const std::string dst = t.root() + "/boot/vmlinuz-6.1";
    EXPECT_EQ(read_file(dst), "image-bytes");
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 500);
    for (const auto& entry : fs::directory_iterator(t.root() + "/boot"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "temporary file left behind";
}

TEST(TargetPath, CopyFailsCleanlyWhenTheSourceIsMissing) {
    Trees t;
    fs::create_directories(t.root() + "/boot");
    std::string error;
    EXPECT_FALSE(copy_file_to_target(t.mounted(), "/nope", t.mounted(), "/boot/x", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_empty(t.root() + "/boot"));
}

TEST(TargetPath, LinksCanBeReadRemovedAndMade) {
    Trees t;
    fs::create_directories(t.root() + "/etc");
    fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", t.root() + "/etc/resolv.conf");
    EXPECT_EQ(read_target_link(t.mounted(), "/etc/resolv.conf"), "../run/systemd/resolve/stub-resolv.conf");
    EXPECT_FALSE(target_exists(t.mounted(), "/etc/resolv.conf")) << "a dangling link does not exist";
    EXPECT_TRUE(stat_in_target(t.mounted(), "/etc/resolv.conf", false).has_value());
    ASSERT_TRUE(remove_target_entry(t.mounted(), "/etc/resolv.conf"));
    EXPECT_FALSE(fs::is_symlink(t.root() + "/etc/resolv.conf"));
    ASSERT_TRUE(make_target_symlink(t.mounted(), "/run/x", "/etc/resolv.conf"));
    EXPECT_EQ(fs::read_symlink(t.root() + "/etc/resolv.conf"), "/run/x");
}

TEST(TargetPath, ListsDirectories) {
    Trees t;
    t.target.write("boot/efi/EFI/debian/grubx64.efi", "x");
    t.target.write("boot/efi/EFI/BOOT/BOOTX64.EFI", "x");
    auto names = list_target_dir(t.mounted(), "/boot/efi/EFI");
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"BOOT", "debian"}));
    std::string error;
    EXPECT_FALSE(list_target_dir(t.mounted(), "/missing", &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
