/*
 * Checks that paths given as the target system sees them are resolved, read, written, copied and
 * listed inside the target tree, whatever links or mounts that tree holds. The tests lay files out
 * by their host path, call the functions under test with a handle on the tree's root, and then
 * look at the result by host path again, so the functions are not used to judge themselves alone.
 * Two tests need more than a temporary directory: one binds live file systems into the tree, the
 * other has strace watch this very process. Both skip when they lack the rights, and the latter
 * also when strace is not installed.
 */
#include "core/target_path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "loop_image.h"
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
        // Opened on the first call and kept, so later calls in a test share one handle. The
        // accessor is const because tests pass the trees as const, hence the mutable member.
        if (!handle.is_open()) handle = TargetRoot(target.path());
        return handle;
    }
    // Declared last, so it is destroyed first: the handle is gone before the two directories are.
    mutable TargetRoot handle;
};

// One slash ends up between the parts whether the root brings a trailing one, the path a leading
// one, or only one of them does.
TEST(TargetPath, HostPathJoinsWithoutTheLeadingSlash) {
    EXPECT_EQ(host_path("/mnt_grub_repair_1", "/boot/efi"), "/mnt_grub_repair_1/boot/efi");
    EXPECT_EQ(host_path("/mnt_grub_repair_1/", "etc"), "/mnt_grub_repair_1/etc");
}

// Followed by the host's own rules, this link would lead to the live system's /usr/lib/os-release;
// the content proves that the target's copy was read.
TEST(TargetPath, AbsoluteLinksResolveInsideTheTarget) {
    Trees t;
    t.target.write("usr/lib/os-release", "ID=debian\n");
    fs::create_directories(t.root() + "/etc");
    fs::create_symlink("/usr/lib/os-release", t.root() + "/etc/os-release");
    auto content = read_target_file(t.mounted(), "/etc/os-release");
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, "ID=debian\n");
    // The resolved path comes back with links in the root's own path resolved too, so the
    // expectation starts from the canonical root.
    EXPECT_EQ(*resolve_in_target(t.mounted(), "/etc/os-release"), fs::canonical(t.root()).string() + "/usr/lib/os-release");
}

// As with the kernel's own "/..", climbing above the root stays at the root: four steps up from
// "/" still find etc/hostname in the tree.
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

// Each case plants an absolute link to the outside directory, then tries a write, a directory
// creation and a copy through it. Whether these calls succeed is left open, since refusing and
// landing inside the target are both acceptable; only a change outside is a failure.
TEST(TargetPath, WritesNeverLeaveTheTargetThroughItsLinks) {
    const EscapeCase cases[] = {
        {"directory link", "/boot", true},
        {"nested directory link", "/boot/loader/entries", true},
        {"file link", "/etc/resolv.conf", false},
    };
    for (const auto& c : cases) {
        Trees t;
        const std::string outside = fs::canonical(t.outside.path()).string();
        // The strings are joined before the path is made: the / operator of fs::path would drop
        // the root when its right side is absolute, and the link would be made in the live system.
        fs::path link = fs::path(t.root() + c.link_path);
        fs::create_directories(link.parent_path());
        if (c.link_is_dir) {
            fs::create_directory_symlink(outside, link);
        } else {
            t.outside.write("victim", "live system\n");
            fs::create_symlink(outside + "/victim", link);
        }
        std::string error;
        // Through a directory link the file goes below it, as in /boot/new.conf; a file link is
        // itself the path written to.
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
            // Checked after both the write and the copy went to the same path, so it catches
            // either of them following the link.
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
    // A regular file in the middle of the path cannot become a parent directory, so the call has
    // to fail and say why.
    t.target.write("etc/file", "x");
    EXPECT_FALSE(make_target_dirs(t.mounted(), "/etc/file/below", 0755, &error));
    EXPECT_FALSE(error.empty());
}

TEST(TargetPath, CopyKeepsModeAndTimesAndReplacesTheDestination) {
    Trees t;
    std::string src = t.target.write("usr/lib/modules/6.1/vmlinuz", "image-bytes", 0640);
    // The first entry is the access time, the second the modification time. The odd 500 ns show
    // whether a copy keeps the full resolution or rounds to seconds.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    // 28 bytes against the 11 of the new image: overwriting in place without truncating would
    // leave 17 old bytes at the end.
    t.target.write("boot/vmlinuz-6.1", "stale and longer old content");
    std::string error;
    ASSERT_TRUE(copy_file_to_target(t.mounted(), "/usr/lib/modules/6.1/vmlinuz", t.mounted(), "/boot/vmlinuz-6.1", &error))
        << error;
    const std::string dst = t.root() + "/boot/vmlinuz-6.1";
    EXPECT_EQ(read_file(dst), "image-bytes");
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
    // sticky.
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
    // A failed copy leaves neither an empty destination nor a temporary file.
    EXPECT_TRUE(fs::is_empty(t.root() + "/boot"));
}

TEST(TargetPath, LinksCanBeReadRemovedAndMade) {
    Trees t;
    fs::create_directories(t.root() + "/etc");
    fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", t.root() + "/etc/resolv.conf");
    // The link's text is returned as stored, relative and unresolved.
    EXPECT_EQ(read_target_link(t.mounted(), "/etc/resolv.conf"), "../run/systemd/resolve/stub-resolv.conf");
    EXPECT_FALSE(target_exists(t.mounted(), "/etc/resolv.conf")) << "a dangling link does not exist";
    // With false as the last argument the link itself is examined, so a dangling one is still
    // found. Code that replaces such a link needs this form, as the plain existence test misses
    // it.
    EXPECT_TRUE(stat_in_target(t.mounted(), "/etc/resolv.conf", false).has_value());
    ASSERT_TRUE(remove_target_entry(t.mounted(), "/etc/resolv.conf"));
    EXPECT_FALSE(fs::is_symlink(t.root() + "/etc/resolv.conf"));
    ASSERT_TRUE(make_target_symlink(t.mounted(), "/run/x", "/etc/resolv.conf"));
    // The text is stored as given, without the host path of the root in front; otherwise the link
    // would be wrong once the target is booted.
    EXPECT_EQ(fs::read_symlink(t.root() + "/etc/resolv.conf"), "/run/x");
}

TEST(TargetPath, ListsDirectories) {
    Trees t;
    t.target.write("boot/efi/EFI/debian/grubx64.efi", "x");
    t.target.write("boot/efi/EFI/BOOT/BOOTX64.EFI", "x");
    auto names = list_target_dir(t.mounted(), "/boot/efi/EFI");
    ASSERT_TRUE(names);
    // Directory order is unspecified. In byte order capitals sort first, so BOOT comes before
    // debian.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"BOOT", "debian"}));
    std::string error;
    EXPECT_FALSE(list_target_dir(t.mounted(), "/missing", &error));
    EXPECT_FALSE(error.empty());
}

// ---- files that must never be read or written ---------------------------------

// A live file system bound into the target tree, as the mount layout does,
// for the length of a test.
class Bind {
public:
    Bind(const std::string& live, const std::string& at) : at_(at) {
        fs::create_directories(at);
        ok_ = grub_repair::testing::run_quiet({"mount", "--bind", live, at}) == 0;
    }
    // Unmounts only what was mounted. The lazy form detaches even while something below is still
    // open; a bind left behind would let a recursive removal of the tree reach live files.
    ~Bind() {
        if (ok_) grub_repair::testing::run_quiet({"umount", "-l", at_});
    }
    bool ok() const { return ok_; }

private:
    std::string at_;
    bool ok_ = false;
};

struct HostileFile {
    const char* name;
    const char* bind;  // live path bound into the target, or nullptr
    // Runs after the bind is in place and creates the file or link that the call under test will
    // meet.
    std::function<void(const Trees&)> lay_out;
    bool write;                   // write /etc/x.conf instead of reading /etc/os-release
    std::optional<std::string> error;  // expected error text, when it is a fixed one
};

// Reads and writes of contents accept only regular files on the target's
// own file systems, open without blocking and read at most 1 MiB.
TEST(TargetPath, HostileFilesAreRefusedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "binding live file systems needs root rights";
    const HostileFile cases[] = {
        {"link onto the live /proc", "/proc",
         [](const Trees& t) { fs::create_symlink("/proc/self/status", t.root() + "/etc/os-release"); }, false,
         std::string("位于 Live 系统的文件系统上，拒绝访问")},
        {"link onto a live device", "/dev",
         [](const Trees& t) { fs::create_symlink("/dev/zero", t.root() + "/etc/os-release"); }, false, std::nullopt},
        {"FIFO", nullptr, [](const Trees& t) { ASSERT_EQ(::mkfifo((t.root() + "/etc/os-release").c_str(), 0644), 0); },
         false, std::string("不是普通文件")},
        {"larger than 1 MiB", nullptr,
         [](const Trees& t) { t.target.write("etc/os-release", std::string((1 << 20) + 1, 'x')); }, false,
         std::string(std::strerror(EFBIG))},
        {"directory linked onto the live /dev", "/dev",
         [](const Trees& t) { fs::create_directory_symlink("/dev", t.root() + "/etc"); }, true,
         std::string("位于 Live 系统的文件系统上，拒绝访问")},
    };
    for (const auto& c : cases) {
        Trees t;
        std::optional<Bind> bind;
        if (c.bind) {
            // Links are resolved inside the target, so /proc/self/status leads to the tree's own
            // /proc. Only this bind makes that a live file. Being declared after the trees, it is
            // also unmounted before they are destroyed, in every round.
            bind.emplace(c.bind, t.root() + c.bind);
            ASSERT_TRUE(bind->ok()) << c.name;
        }
        // The case's name decides here: a case with "directory" in it makes /etc itself, as a
        // link, which would fail if /etc already existed. Keep that in mind when naming a new
        // case.
        if (std::string(c.name).find("directory") == std::string::npos) fs::create_directories(t.root() + "/etc");
        c.lay_out(t);
        std::string error;
        if (c.write) {
            EXPECT_FALSE(write_target_file(t.mounted(), "/etc/x.conf", "entry\n", 0644, &error)) << c.name;
            EXPECT_FALSE(fs::exists("/dev/x.conf")) << c.name << ": written onto the live system";
        } else {
            EXPECT_FALSE(read_target_file(t.mounted(), "/etc/os-release", &error)) << c.name;
        }
        EXPECT_FALSE(error.empty()) << c.name;
        // Cases without a fixed text only need some error, as checked above.
        if (c.error) EXPECT_EQ(error, *c.error) << c.name;
    }
}

TEST(TargetPath, LargeFilesAreReadWhenTheCallerAllowsIt) {
    Trees t;
    t.target.write("boot/initrd.img", std::string(3 << 20, 'i'));
    // 3 MiB is over the default limit of 1 MiB and under the 4 MiB passed here. The null pointer
    // shows that a caller may do without the error text.
    auto content = read_target_file(t.mounted(), "/boot/initrd.img", nullptr, 4 << 20);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), 3u << 20);
}

TEST(TargetPath, WritesReplaceOrKeepAnExistingFileWhole) {
    Trees t;
    t.target.write("boot/loader/entries/a.conf", "system entry\n");
    std::string error;
    // Keep refuses with EEXIST and leaves the old content; the same call without that argument,
    // further down, replaces it.
    EXPECT_FALSE(write_target_file(t.mounted(), "/boot/loader/entries/a.conf", "mine\n", 0644, &error,
                                   ExistingFile::Keep));
    EXPECT_EQ(error, std::strerror(EEXIST));
    EXPECT_EQ(read_file(t.root() + "/boot/loader/entries/a.conf"), "system entry\n");
    ASSERT_TRUE(write_target_file(t.mounted(), "/boot/loader/entries/a.conf", "mine\n", 0640, &error)) << error;
    EXPECT_EQ(read_file(t.root() + "/boot/loader/entries/a.conf"), "mine\n");
    for (const auto& entry : fs::directory_iterator(t.root() + "/boot/loader/entries"))
        EXPECT_EQ(entry.path().filename(), "a.conf") << "temporary file left behind";
}

// ---- durability ---------------------------------------------------------------

// The process's tracer, from /proc/self/status (0: none).
int tracer_pid() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10));
    return 0;
}

// A replaced file is durable only once its data and then the directory
// entry of the rename are flushed. fsync of an O_PATH descriptor fails with
// EBADF and flushes nothing, so the calls are watched from outside.
TEST(TargetPath, CopyAndWriteFlushTheFileAndItsDirectory) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "tracing needs root rights";
    Trees t;
    t.target.write("usr/lib/modules/6.1/vmlinuz", "image");
    t.target.mkdir("boot");
    const std::string trace = t.outside.path() + "/fsync.trace";
    // Taken before the fork, because the child becomes the tracer and needs its parent's id.
    const pid_t self = ::getpid();
    pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        ::execl("/usr/bin/strace", "strace", "-q", "-e", "trace=fsync", "-o", trace.c_str(), "-p",
                std::to_string(self).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits up to 500 times 10 ms, about 5 s, for strace to attach; calls made earlier would be
    // missing from the trace.
    for (int i = 0; i < 500 && tracer_pid() == 0; ++i) ::usleep(10000);
    const bool traced = tracer_pid() != 0;
    std::string error;
    bool copied = false, written = false;
    if (traced) {
        copied = copy_file_to_target(t.mounted(), "/usr/lib/modules/6.1/vmlinuz", t.mounted(), "/boot/vmlinuz-6.1",
                                     &error);
        written = write_target_file(t.mounted(), "/boot/entry.conf", "entry\n", 0644, &error);
    }
    ::kill(tracer, SIGINT);
    // Waiting for strace to end ensures that the trace is completely written before it is read.
    // The assertion on attaching comes only afterwards, so that a failure leaves no tracer behind.
    int status = 0;
    ::waitpid(tracer, &status, 0);
    ASSERT_TRUE(traced) << "strace did not attach";
    EXPECT_TRUE(copied && written) << error;

    std::ifstream in(trace);
    std::string line;
    int flushed = 0;
    while (std::getline(in, line)) {
        // Any failed flush counts as an error, which is how an fsync on an O_PATH descriptor would
        // show up.
        EXPECT_EQ(line.find("= -1"), std::string::npos) << line;
        if (line.find("fsync(") != std::string::npos && line.find("= 0") != std::string::npos) ++flushed;
    }
    // Two operations with two flushes each make 4; more are allowed.
    EXPECT_GE(flushed, 4) << "file and directory, for the copy and for the write";
}

}  // namespace
