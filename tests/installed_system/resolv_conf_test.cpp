// The target's /etc/resolv.conf: replaced by the live system's for the
// repair, never written through a link, never written outside the target,
// and put back exactly as it was.
#include "installed_system/resolv_conf.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chroot_fixture.h"
#include "log_capture.h"
#include "platform/system_root.h"
#include "temp_dir.h"

using namespace grub_repair;
using grub_repair::testing::ChrootFixture;
using grub_repair::testing::LogCapture;
using grub_repair::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The live, outside and original texts all differ, so the content of a file shows which source it
// came from.
const std::string LIVE_DNS = "nameserver 192.0.2.53\noptions edns0\n";
const std::string OUTSIDE_TEXT = "outside, must stay\n";

// Follows links and takes a host path. A file that cannot be opened gives an empty string and no
// failure, so callers compare with a text that is not empty.
std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Uses lstat so that a link is reported as a link and not as the file it leads to. On failure the
// test is marked failed but goes on with a zeroed struct.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class ResolvConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        live.write("etc/resolv.conf", LIVE_DNS, 0644);
        // The system root is process-wide state. Pointing it at the temporary tree makes the code
        // read LIVE_DNS instead of the settings of the machine that runs the test.
        set_system_root(live.path());
        outside.write("resolv.conf", OUTSIDE_TEXT, 0644);
    }
    void TearDown() override {
        // Covers tests that stopped early at a failed ASSERT after a replacement. After a test
        // that already restored, this call changes nothing.
        restore_target_resolv_conf(target.mounted());
        // Without this reset, later tests in the same process would look for the live system in a
        // directory that has been deleted.
        set_system_root("/");
    }
    // The target's entry is now a regular file with the live content and mode.
    void expect_live_copy() const {
        // A link to a file with the right content would pass the content check alone, so the type
        // is read without following links.
        struct stat st = lstat_of(target.host("/etc/resolv.conf"));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(target.read_file("/etc/resolv.conf"), LIVE_DNS);
    }
    void expect_outside_untouched() const {
        EXPECT_EQ(read_host(outside.path() + "/resolv.conf"), OUTSIDE_TEXT);
        // Counting the entries catches a temporary or backup file created beside resolv.conf,
        // which a comparison of its text would miss.
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside.path())) ++entries;
        EXPECT_EQ(entries, 1u) << "nothing new may appear outside the target";
    }

    ChrootFixture target;
    TempDir live{"grub-repair-live"};
    TempDir outside{"grub-repair-outside"};
    LogCapture log;
};

// ---- what the target had, and how it comes back ---------------------------

enum class Original { regular_file, absent, relative_link, absolute_link, link_outside, dangling_link };

struct OriginalCase {
    const char* name;
    Original kind;
};

// The parameter comes through WithParamInterface because ResolvConfTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class ResolvConfOriginal : public ResolvConfTest, public ::testing::WithParamInterface<OriginalCase> {
protected:
    // Lays out the original; returns the link text for links.
    std::string lay_out() {
        // Written for every kind, since it is the file that a write through the relative or
        // absolute link would overwrite. The test checks afterwards that its text is unchanged.
        target.write_file("/run/resolvconf/resolv.conf", "nameserver 10.1.1.1 # linked\n");
        switch (GetParam().kind) {
        case Original::regular_file: {
            target.write_file("/etc/resolv.conf", "nameserver 10.0.0.1\n# own\n", 0600);
            // The first entry is the access time and the second the modification time. A
            // modification time far in the past lets the test tell the original from a copy
            // written during the restore with a fresh time.
            timespec times[2] = {{1000000, 0}, {1500000000, 0}};
            ::utimensat(AT_FDCWD, target.host("/etc/resolv.conf").c_str(), times, AT_SYMLINK_NOFOLLOW);
            return "";
        }
        case Original::absent: return "";
        case Original::relative_link: return link_to("../run/resolvconf/resolv.conf");
        // Opened by its plain host path, this link would lead to the live system's /run; only
        // resolution from the target's root finds the file written above.
        case Original::absolute_link: return link_to("/run/resolvconf/resolv.conf");
        case Original::link_outside: return link_to(outside.path() + "/resolv.conf");
        // The file this link names is deliberately not created, so a write through the link would
        // make it appear.
        case Original::dangling_link: return link_to("/run/systemd/resolve/stub-resolv.conf");
        }
        return "";
    }
    std::string link_to(const std::string& text) {
        // The text is stored as given and need not lead anywhere, which the dangling case depends
        // on.
        fs::create_symlink(text, target.host("/etc/resolv.conf"));
        return text;
    }
};

TEST_P(ResolvConfOriginal, ReplacedByARegularFileAndPutBackExactly) {
    std::string link_text = lay_out();
    struct stat before {};
    // With stat instead of lstat a dangling link would look absent, and the test would then expect
    // it to be gone after the restore.
    bool existed = ::lstat(target.host("/etc/resolv.conf").c_str(), &before) == 0;

    std::string error;
    ASSERT_TRUE(replace_target_resolv_conf(target.mounted(), &error)) << error;
    expect_live_copy();
    // Nothing was written through a link.
    EXPECT_EQ(target.read_file("/run/resolvconf/resolv.conf"), "nameserver 10.1.1.1 # linked\n");
    EXPECT_FALSE(target.exists("/run/systemd/resolve/stub-resolv.conf"));
    expect_outside_untouched();

    restore_target_resolv_conf(target.mounted());
    const std::string host = target.host("/etc/resolv.conf");
    if (!existed) {
        EXPECT_FALSE(target.exists("/etc/resolv.conf"));
    } else if (S_ISLNK(before.st_mode)) {
        ASSERT_TRUE(fs::is_symlink(host));
        // Compares the text of the link and not the place it leads to:
        // "../run/resolvconf/resolv.conf" must not come back as an absolute path.
        EXPECT_EQ(fs::read_symlink(host).string(), link_text);
    } else {
        struct stat after = lstat_of(host);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        // Restoring content and mode is not enough; the modification time must survive as well.
        EXPECT_EQ(after.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(target.read_file("/etc/resolv.conf"), "nameserver 10.0.0.1\n# own\n");
    }
    expect_outside_untouched();
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(target.host("/etc")))
        EXPECT_TRUE(e.path().filename() == "resolv.conf" || e.path().filename() == "os-release") << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ResolvConfOriginal,
    ::testing::Values(OriginalCase{"RegularFile", Original::regular_file}, OriginalCase{"Absent", Original::absent},
                      OriginalCase{"RelativeLink", Original::relative_link},
                      OriginalCase{"AbsoluteLink", Original::absolute_link},
                      OriginalCase{"LinkOutsideTheTarget", Original::link_outside},
                      OriginalCase{"DanglingLink", Original::dangling_link}),
    [](const auto& info) { return std::string(info.param.name); });

// The file goes from "original" to LIVE_DNS to the changed settings and back to "original". If the
// second replacement saved what it found, the restore would bring back LIVE_DNS, the product of
// the first.
TEST_F(ResolvConfTest, SecondReplacementKeepsTheFirstOriginal) {
    target.write_file("/etc/resolv.conf", "original\n", 0644);
    ASSERT_TRUE(replace_target_resolv_conf(target.mounted()));
    live.write("etc/resolv.conf", "changed live settings\n", 0644);
    ASSERT_TRUE(replace_target_resolv_conf(target.mounted()));
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), "changed live settings\n");
    restore_target_resolv_conf(target.mounted());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), "original\n");
    // Forgotten after the restore: a second restore changes nothing.
    target.write_file("/etc/resolv.conf", "edited later\n");
    restore_target_resolv_conf(target.mounted());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), "edited later\n");
}

// A run that dies between the replacement and the restore (a closed
// terminal, a kill) leaves the original kept inside the target, where the
// next process that opens the target puts it back.
TEST_F(ResolvConfTest, OriginalOutlivesTheProcessThatReplacedIt) {
    // An original that was absent has no content to keep, so that fact has to be recorded in
    // another way; both kinds must survive the loss of the process.
    for (const bool was_absent : {false, true}) {
        // Each pass has its own tree, so nothing kept by the first can influence the second.
        ChrootFixture tree("resolv-dies");
        if (!was_absent) {
            tree.write_file("/etc/resolv.conf", "nameserver 10.0.0.9 # own\n", 0600);
        }
        // The replacement runs in a child, so whatever it holds in memory is gone when it exits.
        // The parent can restore only from what was left in the tree.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit: a normal return would run the destructors of the
        // copied fixtures and delete directories that the parent still uses.
        if (child == 0) {
            Target target(tree.root());
            ::_exit(replace_target_resolv_conf(target) ? 0 : 1);  // and no restore
        }
        int status = 0;
        // Waiting first makes sure the replacement is complete before the tree is read, and the
        // exit status carries its result across the process boundary.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(tree.read_file("/etc/resolv.conf"), LIVE_DNS);

        // A new Target on the same root plays the next process, since it was not involved in the
        // replacement.
        Target next(tree.root());
        restore_target_resolv_conf(next);
        if (was_absent) {
            // symlink_status does not follow links, so a leftover dangling link would still count
            // as present and fail the check.
            EXPECT_FALSE(fs::exists(fs::symlink_status(tree.host("/etc/resolv.conf"))));
        } else {
            EXPECT_EQ(tree.read_file("/etc/resolv.conf"), "nameserver 10.0.0.9 # own\n");
            EXPECT_EQ(lstat_of(tree.host("/etc/resolv.conf")).st_mode & 07777, 0600u);
        }
        // Neither record may remain, whichever kind was restored; a leftover could make a later
        // restore act on outdated state.
        EXPECT_FALSE(tree.exists(KEPT_RESOLV_CONF));
        EXPECT_FALSE(tree.exists(ABSENT_RESOLV_CONF));
    }
}

TEST_F(ResolvConfTest, RestoreWithoutReplacementDoesNothing) {
    target.write_file("/etc/resolv.conf", "untouched\n", 0600);
    restore_target_resolv_conf(target.mounted());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), "untouched\n");
    EXPECT_EQ(lstat_of(target.host("/etc/resolv.conf")).st_mode & 07777, 0600u);
    // Not even a message is expected, so callers can run the restore unconditionally without
    // filling the log.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST_F(ResolvConfTest, LinkedLiveSettingsAreCopiedAsTheirContent) {
    // The live system's own /etc/resolv.conf is usually a link into /run.
    live.write("run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n", 0644);
    // The regular file from SetUp has to go first, because create_symlink throws when the name is
    // taken.
    fs::remove(live.path() + "/etc/resolv.conf");
    fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", live.path() + "/etc/resolv.conf");
    EXPECT_TRUE(live_resolv_conf_exists());
    ASSERT_TRUE(replace_target_resolv_conf(target.mounted()));
    // A copied link would point to a path that need not exist in the target, so the result must be
    // a file holding the text.
    EXPECT_FALSE(fs::is_symlink(target.host("/etc/resolv.conf")));
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), "nameserver 127.0.0.53\n");
}

TEST_F(ResolvConfTest, LiveSettingsMissing) {
    fs::remove(live.path() + "/etc/resolv.conf");
    EXPECT_FALSE(live_resolv_conf_exists());
    target.write_file("/etc/resolv.conf", "own\n");
    std::string error;
    // The failure must come before the target is touched. The restore that follows must also leave
    // the file alone, because nothing was replaced.
    EXPECT_FALSE(replace_target_resolv_conf(target.mounted(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), "own\n");
    restore_target_resolv_conf(target.mounted());
    EXPECT_EQ(target.read_file("/etc/resolv.conf"), "own\n");
}

TEST_F(ResolvConfTest, DirectoryInItsPlaceFailsAndStaysIntact) {
    // Creates resolv.conf as a directory with a file in it. As it is not empty, it cannot be
    // removed by a plain rmdir or replaced by renaming a file over it.
    target.write_file("/etc/resolv.conf/keep", "x");
    std::string error;
    EXPECT_FALSE(replace_target_resolv_conf(target.mounted(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(target.read_file("/etc/resolv.conf/keep"), "x");
    restore_target_resolv_conf(target.mounted());
    EXPECT_EQ(target.read_file("/etc/resolv.conf/keep"), "x");
}

// /etc itself linked to a directory outside the target: the link is
// resolved as the target would resolve it, so nothing lands outside.
struct EtcLinkCase {
    const char* name;
    bool absolute;
};

class ResolvConfEtcLink : public ResolvConfTest, public ::testing::WithParamInterface<EtcLinkCase> {};

TEST_P(ResolvConfEtcLink, NeverWritesOutsideTheTarget) {
    fs::remove_all(target.host("/etc"));
    // On the host, seven ".." steps climb from the target's directory to "/", provided it lies no
    // deeper than that, and the rest then leads to the outside directory. Resolved from the
    // target's root, the climb stays there, so both forms name the same path inside.
    std::string text = GetParam().absolute ? outside.path()
                                           : "../../../../../../.." + outside.path();  // ".." stops at the target's root
    fs::create_symlink(text, target.host("/etc"));
    std::string error;
    // Either result is accepted, as long as the outside directory is unchanged and a refusal gives
    // its reason.
    bool replaced = replace_target_resolv_conf(target.mounted(), &error);
    restore_target_resolv_conf(target.mounted());
    expect_outside_untouched();
    if (replaced) {
        // Then it landed where the link leads inside the target.
        auto inside = target.host(outside.path() + "/resolv.conf");
        EXPECT_TRUE(fs::exists(inside));
    } else {
        EXPECT_FALSE(error.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ResolvConfEtcLink,
                         ::testing::Values(EtcLinkCase{"Absolute", true}, EtcLinkCase{"DotDot", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResolvConfTest, EtcLinkedOutsideWithAMatchingTreeInsideIsRestoredThere) {
    // The same path exists inside the target: the copy and the restore happen
    // there, the live-side directory of the same name stays as it was.
    fs::remove_all(target.host("/etc"));
    fs::create_symlink(outside.path(), target.host("/etc"));
    // Creates the outside path again below the target. With target T and outside directory O, the
    // link has to lead to T/O/resolv.conf, while a host lookup would reach O/resolv.conf.
    // Different texts tell the two apart.
    target.write_file(outside.path() + "/resolv.conf", "inside twin\n");
    ASSERT_TRUE(replace_target_resolv_conf(target.mounted()));
    EXPECT_EQ(read_host(target.host(outside.path() + "/resolv.conf")), LIVE_DNS);
    expect_outside_untouched();
    restore_target_resolv_conf(target.mounted());
    // The restore has to resolve the link in the same way as the replacement did, or the original
    // would come back in the wrong place.
    EXPECT_EQ(read_host(target.host(outside.path() + "/resolv.conf")), "inside twin\n");
    expect_outside_untouched();
}

}  // namespace
