// Which backup set an undo takes when repairs ended in different ways, on a
// target tree with real backup sets: a repair that was cut off (its set
// still "running") is found by comparing what it kept with what is there
// now, is never stepped past, and is undone back to the bytes it found.
#include <gtest/gtest.h>

#include <filesystem>

#include "bootloader/backup_set.h"
#include "bootloader/undo_restore.h"
#include "chroot_fixture.h"
#include "log_capture.h"
#include "tree_digest.h"

namespace grub_repair {
namespace {

namespace fs = std::filesystem;
using testing::ChrootFixture;
using testing::tree_differences;

const std::vector<std::string> SKIPPED = {BACKUP_BASE};
const MountLayout ROOT_ONLY = [] {
    MountLayout layout;
    layout.root_device = "/dev/fake-root";
    return layout;
}();

void lay_out(const ChrootFixture& t) {
    t.write_file("/boot/grub/grub.cfg", "first config\n");
    t.write_file("/etc/default/grub", "GRUB_TIMEOUT=5\n");
    t.mkdir("/etc/grub.d");
    t.mkdir("/var/backups");
}

// One repair. It writes a file of its own through the target's handle (kept
// ahead of the write) and GRUB's configuration behind the program's back,
// the way its tools do. An outcome of "" is a repair cut off: finish() is
// never reached.
std::string repair(const ChrootFixture& t, const std::string& outcome, bool touches, const std::string& tag) {
    Target target(t.root(), ROOT_ONLY);
    std::string error;
    auto set = BackupSet::create(target, RepairRequest{}, "test", &error);
    EXPECT_TRUE(set) << error;
    if (!set) return "";
    if (touches) {
        EXPECT_TRUE(write_target_file(target.root(), "/etc/grub.d/41_" + tag, "#!/bin/sh\n", 0755));
        t.write_file("/boot/grub/grub.cfg", tag + " config\n");
    }
    if (!outcome.empty()) {
        EXPECT_TRUE(set->finish(parse_manifest_outcome(outcome), &error)) << error;
    }
    return set->manifest().stamp;
}

struct ChoiceCase {
    const char* newest;  // outcome of the newest repair; "" when it was cut off
    bool touches;        // whether the newest repair changed anything
    bool older;          // whether an older repair that changed something is there
    const char* chosen;  // "newest", "older" or "" for nothing to undo
};

TEST(UndoChoice, NewestSetByOutcomeTouchAndOlderSet) {
    const std::vector<ChoiceCase> cases = {
        {"repaired", true, true, "newest"},  {"repaired", false, true, "older"},
        {"repaired", true, false, "newest"}, {"repaired", false, false, ""},
        {"failed", true, true, "newest"},    {"failed", false, true, "older"},
        {"failed", true, false, "newest"},   {"failed", false, false, ""},
        {"", true, true, "newest"},          {"", false, true, "newest"},
        {"", true, false, "newest"},         {"", false, false, "newest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("newest ") + (*c.newest ? c.newest : "cut off") + (c.touches ? ", touched" : ", untouched") +
                     (c.older ? ", older set" : ", alone"));
        ChrootFixture t("grub-repair-choice");
        lay_out(t);
        testing::LogCapture log;
        const std::string older = c.older ? repair(t, "repaired", true, "older") : "";
        const auto before_newest = testing::tree_digest(t.root(), SKIPPED);
        const std::string newest = repair(t, c.newest, c.touches, "newest");
        ASSERT_FALSE(newest.empty());

        Target target(t.root(), ROOT_ONLY);
        auto sets = list_backup_sets(target.root());
        ASSERT_EQ(sets.size(), c.older ? 2u : 1u);
        settle_unfinished_sets(target, sets, {});
        UndoChoice choice = choose_backup_set(sets, std::nullopt);
        EXPECT_EQ(choice.refusal, "");
        const std::string want = std::string(c.chosen) == "newest" ? newest : std::string(c.chosen) == "older" ? older : "";
        EXPECT_EQ(choice.set ? choice.set->stamp : "", want);
        EXPECT_EQ(choice.nothing_left, want.empty());
        if (!choice.set || choice.set->stamp != newest) continue;

        // The newest repair undone gives back exactly what it found, even
        // when it never recorded what it did.
        const BackupManifest& m = *choice.set->manifest;
        EXPECT_EQ(m.touched().empty(), !c.touches);
        ASSERT_EQ(undo_refusal(target, m, {}), std::nullopt);
        OpResult undone = apply_undo(target, m, {});
        ASSERT_TRUE(undone.ok) << undone.error << "\n" << log.dump();
        EXPECT_EQ(tree_differences(before_newest, testing::tree_digest(t.root(), SKIPPED)), std::vector<std::string>{});
        // And then the older one is next.
        sets = list_backup_sets(target.root());
        settle_unfinished_sets(target, sets, {});
        choice = choose_backup_set(sets, std::nullopt);
        EXPECT_EQ(choice.set ? choice.set->stamp : "", older);
    }
}

// Naming an older set while a newer repair was cut off and not undone is
// refused: that older state lies beneath the half-done one.
TEST(UndoChoice, NamedOlderSetIsRefusedWhileANewerOneWasCutOff) {
    ChrootFixture t("grub-repair-choice");
    lay_out(t);
    testing::LogCapture log;
    const std::string older = repair(t, "repaired", true, "older");
    const std::string newest = repair(t, "", true, "newest");
    Target target(t.root(), ROOT_ONLY);
    auto sets = list_backup_sets(target.root());
    settle_unfinished_sets(target, sets, {});
    UndoChoice choice = choose_backup_set(sets, older);
    EXPECT_FALSE(choice.set);
    EXPECT_FALSE(choice.nothing_left);
    EXPECT_NE(choice.refusal.find(newest), std::string::npos) << choice.refusal;
    EXPECT_NE(choice.refusal.find("未正常结束"), std::string::npos) << choice.refusal;
    choice = choose_backup_set(sets, newest);
    EXPECT_EQ(choice.set ? choice.set->stamp : "", newest);
}

}  // namespace
}  // namespace grub_repair
