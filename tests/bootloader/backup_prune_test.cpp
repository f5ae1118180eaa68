// Removing old backup sets after a repair: which sets go (by how their
// repairs ended and how old they are), and that a set on an untrusted disk
// whose directory is a link, or that holds links, never makes the removal
// delete anything outside it.
#include "bootloader/backup_prune.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bootloader/backup_set.h"
#include "chroot_fixture.h"
#include "core/sha256.h"
#include "log_capture.h"
#include "run/repair_backup.h"
#include "temp_dir.h"

namespace grub_repair {
namespace {

namespace fs = std::filesystem;
using testing::ChrootFixture;

std::string stamp_of(size_t i) { return fmt::format("202601{:02}T100000Z", i + 1); }

// One set per letter, oldest first:
//   R repaired, changed something    r repaired, changed nothing
//   F failed, changed something      I interrupted, changed something
//   U repaired and undone since      C cut off ("running")
//   E ended by an unexpected error   X unreadable manifest
BackupSetInfo set_of(char kind, size_t i) {
    BackupSetInfo info;
    info.stamp = stamp_of(i);
    if (kind == 'X') {
        info.error = "清单无效";
        return info;
    }
    BackupManifest m;
    m.stamp = info.stamp;
    m.outcome = kind == 'F'   ? ManifestOutcome::Failed
                : kind == 'I' ? ManifestOutcome::Interrupted
                : kind == 'C' ? ManifestOutcome::Running
                : kind == 'E' ? ManifestOutcome::Unexpected
                              : ManifestOutcome::Repaired;
    if (kind == 'U') m.undone = "2026-01-20T10:00:00Z";
    BackupItem item;
    item.kind = BackupItemKind::File;
    item.path = "/boot/grub/grub.cfg";
    item.state = kind == 'r' ? BackupItemState::Left : BackupItemState::Changed;
    m.items.push_back(item);
    info.manifest = m;
    return info;
}

std::vector<BackupSetInfo> sets_of(const std::string& kinds) {
    std::vector<BackupSetInfo> sets;
    for (size_t i = 0; i < kinds.size(); ++i) sets.push_back(set_of(kinds[i], i));
    return sets;
}

TEST(BackupPrune, WhichSetsGoByOutcomeAndAge) {
    struct Case {
        const char* name;
        std::string kinds;              // oldest first
        int own;                        // index of the repair that just finished; -1: the newest
        std::vector<size_t> removed;    // indexes, oldest first
    };
    const std::vector<Case> cases = {
        {"five finished: none go", "RRRRR", -1, {}},
        {"seven finished: the two oldest go", "RRRRRRR", -1, {0, 1}},
        {"failed and interrupted count as finished", "FIRFIRR", -1, {0, 1}},
        {"undone sets count too", "UUUUUR", -1, {0}},
        {"a cut-off set stays, older finished ones go", "RCRRRRRR", -1, {0, 2}},
        {"a cut-off set among the newest stays and is not counted", "RRRRCRRR", -1, {0, 1}},
        {"an unexpected end counts as cut off", "ERRRRRR", -1, {1}},
        {"an unreadable set stays", "XRRRRRRR", -1, {1, 2}},
        {"undo would take an old set: it stays", "RRrrrrr", -1, {0}},
        {"undo would take the oldest: it stays", "Rrrrrrr", -1, {1}},
        {"own repair cut off: nothing goes", "RRRRRRRC", -1, {}},
        {"own repair ended unexpectedly: nothing goes", "RRRRRRRE", -1, {}},
        {"own set unreadable: nothing goes", "RRRRRRRX", -1, {}},
        {"own set not among them: nothing goes", "RRRRRRR", 99, {}},
        {"a cut-off set newer than the own one stays", "RRRRRRRC", 6, {0, 1}},
        {"nothing but the own set", "R", -1, {}},
    };
    for (const Case& c : cases) {
        const std::vector<BackupSetInfo> sets = sets_of(c.kinds);
        const std::string own = c.own < 0 ? stamp_of(c.kinds.size() - 1) : stamp_of(static_cast<size_t>(c.own));
        std::vector<std::string> expected;
        for (size_t i : c.removed) expected.push_back(stamp_of(i));
        EXPECT_EQ(backup_sets_to_prune(sets, own), expected) << c.name << " (" << c.kinds << ")";
    }
    // The number kept is the caller's; even with none to keep, the newest
    // set and the own set stay.
    EXPECT_EQ(backup_sets_to_prune(sets_of("RRRR"), stamp_of(3), 2), (std::vector<std::string>{stamp_of(0), stamp_of(1)}));
    EXPECT_EQ(backup_sets_to_prune(sets_of("rrrr"), stamp_of(2), 0), (std::vector<std::string>{stamp_of(0), stamp_of(1)}));
}

// A set on the target as a repair leaves it: a manifest and a copy.
void write_set(const ChrootFixture& t, size_t i, const std::string& outcome) {
    BackupManifest m;
    m.stamp = stamp_of(i);
    m.outcome = parse_manifest_outcome(outcome);
    BackupItem item;
    item.kind = BackupItemKind::File;
    item.path = "/boot/grub/grub.cfg";
    item.state = BackupItemState::Changed;
    item.stored = "files/0001";
    const std::string kept = "kept grub.cfg " + std::to_string(i) + "\n";
    item.sha256 = sha256_hex(kept);
    m.items.push_back(item);
    const std::string dir = std::string(BACKUP_BASE) + "/" + m.stamp;
    t.write_file(dir + "/" + MANIFEST_NAME, manifest_to_json(m), 0600);
    t.write_file(dir + "/files/0001", kept, 0600);
}

// Every set of the fixture reads back as a usable set.
void expect_readable(const ChrootFixture& t, size_t count) {
    const std::vector<BackupSetInfo> sets = list_backup_sets(TargetRoot(t.root()));
    ASSERT_EQ(sets.size(), count);
    for (const BackupSetInfo& set : sets) ASSERT_TRUE(set.manifest) << set.stamp << ": " << set.error;
}

std::string read_host(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The oldest sets hold links to files and directories outside them (inside
// the target and on the host), and one set's directory is itself a link to
// a directory elsewhere that looks like a finished set. The removal takes
// the links and leaves every file they point to.
TEST(BackupPrune, LinksInOrAsOldSetsNeverLeadTheRemovalOutside) {
    ChrootFixture t("grub-repair-prune");
    testing::TempDir outside("grub-repair-prune-outside");
    const std::string host_file = outside.path() + "/precious";
    fs::create_directories(outside.path() + "/dir");
    std::ofstream(host_file) << "host file\n";
    std::ofstream(outside.path() + "/dir/inner") << "host dir file\n";
    t.write_file("/etc/fstab", "UUID=1 / ext4 defaults 0 1\n");
    t.write_file("/srv/data/kept", "target data\n");

    for (size_t i = 0; i < 8; ++i) write_set(t, i, "repaired");
    const std::string set0 = t.host(std::string(BACKUP_BASE) + "/" + stamp_of(0));
    fs::create_symlink("/etc/fstab", set0 + "/files/target-file");
    fs::create_symlink("/srv/data", set0 + "/files/target-dir");
    fs::create_symlink(host_file, set0 + "/files/host-file");
    fs::create_symlink(outside.path() + "/dir", set0 + "/host-dir");
    fs::create_symlink("../../../../..", set0 + "/files/up");
    // Set 1 is a link to a look-alike finished set elsewhere on the target.
    const std::string set1 = t.host(std::string(BACKUP_BASE) + "/" + stamp_of(1));
    fs::rename(set1, t.host("/srv/decoy"));
    fs::create_symlink("/srv/decoy", set1);

    testing::LogCapture log;
    expect_readable(t, 8);
    const TargetRoot root(t.root());
    const PruneResult pruned = prune_backup_sets(root, stamp_of(7), 5);

    EXPECT_EQ(pruned.removed, (std::vector<std::string>{stamp_of(0), stamp_of(2)}));
    ASSERT_EQ(pruned.problems.size(), 1u) << log.dump();
    EXPECT_EQ(pruned.problems[0], "无法删除旧备份 " + stamp_of(1) + ": 是符号链接，未删除");
    EXPECT_FALSE(fs::exists(fs::symlink_status(set0))) << "the old set is gone";
    EXPECT_TRUE(fs::is_symlink(set1)) << "a set that is a link is left as it is";
    EXPECT_EQ(t.read_file("/srv/decoy/files/0001"), "kept grub.cfg 1\n");
    EXPECT_TRUE(t.exists("/srv/decoy/manifest.json"));
    EXPECT_EQ(t.read_file("/etc/fstab"), "UUID=1 / ext4 defaults 0 1\n");
    EXPECT_EQ(t.read_file("/srv/data/kept"), "target data\n");
    EXPECT_EQ(read_host(host_file), "host file\n");
    EXPECT_EQ(read_host(outside.path() + "/dir/inner"), "host dir file\n");
    for (size_t i = 3; i < 8; ++i)
        EXPECT_EQ(t.read_file(std::string(BACKUP_BASE) + "/" + stamp_of(i) + "/files/0001"),
                  "kept grub.cfg " + std::to_string(i) + "\n");
}

// A path on the way to the sets that is a link: nothing is removed.
TEST(BackupPrune, ALinkOnTheWayToTheSetsRemovesNothing) {
    ChrootFixture t("grub-repair-prune");
    for (size_t i = 0; i < 7; ++i) write_set(t, i, "repaired");
    t.mkdir("/srv");
    fs::rename(t.host("/var/backups"), t.host("/srv/backups"));
    fs::create_symlink("/srv/backups", t.host("/var/backups"));
    const TargetRoot root(t.root());
    const PruneResult pruned = prune_backup_sets(root, stamp_of(6), 5);
    EXPECT_TRUE(pruned.removed.empty());
    EXPECT_TRUE(t.exists("/srv/backups/grub-repair/" + stamp_of(0) + "/files/0001"));
}

class LineRecorder : public RepairReporter {
public:
    void post_line(const std::string& message, LogLevel level) override { lines.push_back({message, level}); }
    void show_dialog(DialogKind, const std::string&, const std::string&) override {}
    bool ask_yes_no(const std::string&, const std::string&) override { return false; }
    std::vector<std::pair<std::string, LogLevel>> lines;
};

// At the end of a real repair's backup: sets go only once the repair's own
// set is finished, and the log says which went and how many stay.
TEST(BackupPrune, AfterARepairTheLogNamesWhatWasRemoved) {
    struct Case {
        const char* name;
        ManifestOutcome outcome;  // Running: finish() never reached
        bool removed;
    };
    const std::vector<Case> cases = {
        {"repaired", ManifestOutcome::Repaired, true},
        {"failed", ManifestOutcome::Failed, true},
        {"unexpected end", ManifestOutcome::Unexpected, false},
        {"cut off", ManifestOutcome::Running, false},
    };
    for (const Case& c : cases) {
        ChrootFixture t("grub-repair-prune");
        t.write_file("/boot/grub/grub.cfg", "config\n");
        t.mkdir("/etc/grub.d");
        for (size_t i = 0; i < 5; ++i) write_set(t, i, "repaired");  // with the new one: six
        expect_readable(t, 5);
        testing::LogCapture log;
        MountLayout layout;
        layout.root_device = "/dev/fake-root";
        Target target(t.root(), layout);
        std::string error;
        auto set = BackupSet::create(target, RepairRequest{}, "test", &error);
        ASSERT_TRUE(set) << c.name << ": " << error;
        if (c.outcome != ManifestOutcome::Running) {
            ASSERT_TRUE(set->finish(c.outcome, &error)) << c.name << ": " << error;
        }
        LineRecorder reporter;
        prune_old_backups(target, *set, reporter);
        const std::string first = std::string(BACKUP_BASE) + "/" + stamp_of(0);
        EXPECT_EQ(t.exists(first), !c.removed) << c.name;
        EXPECT_TRUE(t.exists(std::string(BACKUP_BASE) + "/" + stamp_of(1))) << c.name;
        if (c.removed) {
            ASSERT_EQ(reporter.lines.size(), 1u) << c.name;
            EXPECT_EQ(reporter.lines[0].first, "已删除较旧的备份（保留最近 5 个）: " + stamp_of(0)) << c.name;
            EXPECT_EQ(reporter.lines[0].second, LogLevel::INFO) << c.name;
        } else {
            EXPECT_TRUE(reporter.lines.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace grub_repair
