// The backup set and the undo on a target tree (no mounts): what a repair
// writes through the target's handle, what its tools write behind the
// program's back and the firmware's boot variables all come back exactly;
// a manifest read from the disk that points anywhere else is refused
// before anything is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bootloader/backup_set.h"
#include "bootloader/undo_restore.h"
#include "chroot_fixture.h"
#include "installed_system/resolv_conf.h"
#include "log_capture.h"
#include "platform/efi_variables.h"
#include "platform/system_root.h"
#include "temp_dir.h"
#include "tree_digest.h"

namespace grub_repair {
namespace {

namespace fs = std::filesystem;
using testing::ChrootFixture;
using testing::TempDir;
using testing::tree_differences;

// Variable files are named "<name>-<GUID>", so this suffix turns BootOrder into the file and
// manifest name the checks look for.
const std::string GUID = EFI_GLOBAL_GUID;
// The backup set is written into the same tree that gets compared. Without leaving it out, every
// digest taken after BackupSet::create would differ from the one taken before.
const std::vector<std::string> SKIPPED = {BACKUP_BASE};
// The lambda runs once during static initialisation, so the layout can be const although its field
// is assigned. Its root device is the same string the repair requests below carry.
const MountLayout ROOT_ONLY = [] {
    MountLayout layout;
    layout.root_device = "/dev/fake-root";
    return layout;
}();

// A live system whose efivarfs is a plain directory.
class LiveSystem {
public:
    // set_system_root changes state for the whole process, so code that looks up firmware
    // variables or the machine's identity finds this directory instead of the real machine. The
    // efivars directory is made first so that a digest of it works before a variable exists.
    LiveSystem() {
        live.mkdir("sys/firmware/efi/efivars");
        set_system_root(live.path());
    }
    // The destructor body runs before the members are destroyed, so the system root is back at "/"
    // before the temporary directory goes away. A later test therefore does not start with a root
    // that has been deleted.
    ~LiveSystem() { set_system_root("/"); }
    // The raw bytes go into the file unchanged. The caller has to supply the four attribute bytes
    // with which efivarfs starts each variable, followed by the value.
    void set_variable(const std::string& name, const std::string& raw) const {
        live.write("sys/firmware/efi/efivars/" + name + "-" + GUID, raw);
    }
    // Paths in this digest start with a slash, as in "/BootOrder-<GUID>", while the manifest items
    // carry the same name without one.
    testing::TreeDigest variables() const { return testing::tree_digest(efivars_dir()); }
    void set_machine(const std::string& uuid) const { live.write("sys/class/dmi/id/product_uuid", uuid + "\n"); }

    TempDir live{"grub-repair-live"};
};

// A target as a repair finds it: GRUB's directory with a link, the
// configuration files, a BLS entry, a kernel and its initramfs.
void lay_out_installed_system(const ChrootFixture& t) {
    // These contents are what the undo has to bring back. Each differs from what act_like_a_repair
    // writes to the same path, so a file that was not restored shows up in the digest.
    t.write_file("/boot/grub/grub.cfg", "old config\n");
    t.write_file("/boot/grub/i386-pc/normal.mod", "old module");
    fs::create_symlink("grub.cfg", t.host("/boot/grub/menu.lst"));
    t.write_file("/etc/default/grub", "GRUB_TIMEOUT=5\n");
    t.write_file("/boot/loader/entries/abc-6.1.conf", "title Linux\n");
    t.write_file("/boot/vmlinuz-6.1", "kernel");
    t.write_file("/boot/initrd.img-6.1", "initrd");
    t.write_file("/etc/resolv.conf", "nameserver 192.0.2.1\n", 0600);
    // The directory exists before the first digest is taken, so making a backup set does not have
    // to add it to the compared tree.
    t.mkdir("/var/backups");
}

// What a repair does: writes through the program's own helpers, and its
// tools' writes straight into the tree, and new firmware entries.
void act_like_a_repair(const Target& target, const ChrootFixture& t, const LiveSystem& live) {
    // ASSERT_TRUE returns from the enclosing function when it fails, which only compiles in a
    // function returning void.
    const TargetRoot& root = target.root();
    ASSERT_TRUE(write_target_file(root, "/boot/grub/grub.cfg", "new config\n"));
    ASSERT_TRUE(write_target_file(root, "/etc/resolv.conf", "nameserver 127.0.0.53\n"));
    // A directory that was not in the layout, with a file in it. The manifest is expected to
    // record the directory itself as created, and the undo has to remove both.
    ASSERT_TRUE(make_target_dirs(root, "/etc/grub.d/new"));
    ASSERT_TRUE(write_target_file(root, "/etc/grub.d/new/41_custom", "#!/bin/sh\n", 0755));
    // The copying helper overwrites an existing file here, so it is covered as well as
    // write_target_file. The kernel is only read and must end up as "left".
    ASSERT_TRUE(copy_file_to_target(root, "/boot/vmlinuz-6.1", root, "/boot/loader/entries/abc-6.1.conf"));
    // grub-install and update-initramfs, unseen by the program.
    t.write_file("/boot/grub/i386-pc/normal.mod", "new module");
    // One new file in a directory that existed, then one in a directory that did not. The manifest
    // should name core.img itself in the first case and the directory x86_64-efi in the second.
    t.write_file("/boot/grub/i386-pc/core.img", "core");
    t.write_file("/boot/grub/x86_64-efi/grub.efi", "efi");
    // Deleting counts as a change: the manifest must report the vanished link as "changed", and
    // the undo has to make it again as a link.
    fs::remove(t.host("/boot/grub/menu.lst"));
    t.write_file("/boot/initrd.img-6.2", "another initrd");
    // The length is passed because the bytes contain NULs, at which a plain C string would end.
    // Here it is 4 attribute bytes plus 9 characters of "new entry", so 13.
    live.set_variable("Boot0003", std::string("\x07\0\0\0new entry", 13));
    // After the four attribute bytes, BootOrder is a list of 16-bit little-endian numbers. These 8
    // bytes put Boot0003 first and Boot0000 second.
    live.set_variable("BootOrder", std::string("\x07\0\0\0\x03\0\x00\0", 8));
}

// The pointer leads into the manifest's own list and is valid only as long as that manifest is.
// The path must match exactly, and nullptr means the manifest has no such item.
const BackupItem* item_at(const BackupManifest& m, const std::string& path) {
    for (const auto& item : m.items)
        if (item.path == path) return &item;
    return nullptr;
}

// Runs the whole cycle: digest, create the set, change things, finish the set, undo, digest again.
// The two pairs of digests must match exactly, for files and for variables.
TEST(BackupUndo, RepairThenUndoPutsBackEveryFileAndVariable) {
    ChrootFixture t("grub-repair-undo");
    LiveSystem live;
    lay_out_installed_system(t);
    // Six bytes: the attributes and one entry, Boot0000. Boot0001 exists without being listed and
    // is not touched later, so it stands for a variable the undo must leave alone.
    live.set_variable("BootOrder", std::string("\x07\0\0\0\x00\0", 6));
    live.set_variable("Boot0000", std::string("\x07\0\0\0old entry", 13));
    live.set_variable("Boot0001", std::string("\x07\0\0\0other system", 16));
    const auto files_before = testing::tree_digest(t.root(), SKIPPED);
    const auto variables_before = live.variables();

    testing::LogCapture log;
    {
        // Target and BackupSet live only inside this block. The undo further down works from a new
        // Target and from the manifest it reads back from the tree, as a later run of the program
        // would.
        Target target(t.root(), ROOT_ONLY);
        const RepairRequest info{.devices = {.root_device = "/dev/fake-root"}, .options = {.uefi = true}};
        std::string error;
        // The set has to exist before the first write, because it holds the old contents. finish()
        // comes after the last one, since the tools' writes bypass the program and can only be
        // found by looking at the tree afterwards.
        auto set = BackupSet::create(target, info, "test", &error);
        ASSERT_TRUE(set) << error;
        act_like_a_repair(target, t, live);
        ASSERT_TRUE(set->finish(ManifestOutcome::Repaired, &error)) << error;

        const BackupManifest& m = set->manifest();
        struct Expect {
            std::string path;
            const char* state;
        };
        // One row for each way an item can end up: "changed" for rewritten or deleted, "created"
        // for new, "left" for backed up but untouched. It mixes writes the program made itself
        // with those of the simulated tools and with firmware variables.
        for (const auto& e : std::vector<Expect>{{"/boot/grub/grub.cfg", "changed"},
                                                 {"/boot/grub/menu.lst", "changed"},
                                                 {"/boot/grub/i386-pc/core.img", "created"},
                                                 {"/boot/grub/x86_64-efi", "created"},
                                                 {"/etc/resolv.conf", "changed"},
                                                 {"/etc/grub.d/new", "created"},
                                                 {"/etc/default/grub", "left"},
                                                 {"/boot/initrd.img-6.2", "created"},
                                                 {"/boot/vmlinuz-6.1", "left"},
                                                 {"Boot0003-" + GUID, "created"},
                                                 {"BootOrder-" + GUID, "changed"},
                                                 {"Boot0001-" + GUID, "left"}}) {
            const BackupItem* item = item_at(m, e.path);
            // A missing item has to stop the test here, because the next line dereferences the
            // pointer.
            ASSERT_NE(item, nullptr) << e.path;
            EXPECT_EQ(backup_item_state_name(item->state), e.state) << e.path;
        }
        // Proves that the simulated repair really altered the tree. Without this, the equality
        // after the undo would also hold if nothing had ever been written.
        EXPECT_NE(testing::tree_differences(files_before, testing::tree_digest(t.root(), SKIPPED)),
                  std::vector<std::string>{});
    }

    Target target(t.root(), ROOT_ONLY);
    // Without a stamp the choice is left to the function. The tree holds a single set, so it must
    // be the one just finished.
    UndoChoice choice = choose_backup_set(list_backup_sets(target.root()), std::nullopt);
    ASSERT_TRUE(choice.set) << choice.refusal;
    // A reference into the chosen set, so choice has to outlive every use of m, including the
    // stamp in the last check.
    const BackupManifest& m = *choice.set->manifest;
    // undo_refusal is asked before apply_undo, the order used throughout these tests: first
    // whether the manifest may be used at all, then the writing.
    EXPECT_EQ(undo_refusal(target, m, {}), std::nullopt);
    OpResult undone = apply_undo(target, m, {});
    ASSERT_TRUE(undone.ok) << undone.error << "\n" << log.dump();

    EXPECT_EQ(tree_differences(files_before, testing::tree_digest(t.root(), SKIPPED)), std::vector<std::string>{});
    EXPECT_EQ(tree_differences(variables_before, live.variables()), std::vector<std::string>{});
    // Once undone, the set is not offered a second time, whether it is looked for without a stamp
    // or asked for by its own stamp.
    EXPECT_TRUE(choose_backup_set(list_backup_sets(target.root()), std::nullopt).nothing_left);
    EXPECT_TRUE(choose_backup_set(list_backup_sets(target.root()), m.stamp).nothing_left);
}

// What changed after the repair stays as it is: each case changes one thing
// after the repair (or moves the disk to another machine); the undo leaves
// exactly that, names it, and puts back everything else.
struct ChangedSinceCase {
    const char* name;
    // Runs after the set is finished and before the undo, so the manifest knows nothing of what it
    // does.
    std::function<void(const ChrootFixture& t, const LiveSystem& live)> change;
    std::vector<std::string> kept;  // what the undo leaves and names: part of each skipped line
    // Paths as the digests write them, with a leading slash, and in sorted order, because they are
    // compared with the result of differing_paths.
    std::vector<std::string> files_left, variables_left;  // differences from before the repair that stay
};

// Collects paths that vanished or changed, then those that are new. With before {a:1, b:2} and
// after {b:3, c:4} the result is a, b, c. The loops cannot report the same path twice, and sorting
// makes the result comparable with a fixed list.
std::vector<std::string> differing_paths(const testing::TreeDigest& before, const testing::TreeDigest& after) {
    std::vector<std::string> out;
    for (const auto& [path, what] : before)
        if (!after.count(path) || after.at(path) != what) out.push_back(path);
    for (const auto& [path, what] : after)
        if (!before.count(path)) out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(BackupUndo, WhatChangedSinceTheRepairIsSkippedAndNamed) {
    // The rows cover both kinds of undo step, putting old contents back and removing what the
    // repair created. In either case a later change must win over the undo, and only for the item
    // it touched.
    const std::vector<ChangedSinceCase> cases = {
        {"nothing changed", [](const ChrootFixture&, const LiveSystem&) {}, {}, {}, {}},
        {"a file rewritten by the system's own update",
         [](const ChrootFixture& t, const LiveSystem&) { t.write_file("/boot/grub/grub.cfg", "regenerated\n"); },
         {"已在修复后被更改，未恢复: /boot/grub/grub.cfg"}, {"/boot/grub/grub.cfg"}, {}},
        {"a created file replaced",
         [](const ChrootFixture& t, const LiveSystem&) { t.write_file("/boot/grub/i386-pc/core.img", "other"); },
         {"已在修复后被更改，未恢复: /boot/grub/i386-pc/core.img"}, {"/boot/grub/i386-pc/core.img"}, {}},
        {"a Boot#### the repair made, reused by another installer",
         [](const ChrootFixture&, const LiveSystem& live) {
             // The undo would normally delete Boot0003, because the repair created it. With other
             // contents it now belongs to someone else, while BootOrder, still as the repair left
             // it, is put back.
             live.set_variable("Boot0003", std::string("\x07\0\0\0windows", 11));
         },
         {"已在修复后被更改，未恢复: EFI 变量 Boot0003"}, {}, {"/Boot0003-" + GUID}},
        {"BootOrder changed again",
         [](const ChrootFixture&, const LiveSystem& live) {
             // The same two entries as after the repair but in the other order, 0001 before 0003,
             // so only the value tells the two states apart.
             live.set_variable("BootOrder", std::string("\x07\0\0\0\x01\0\x03\0", 8));
         },
         {"已在修复后被更改，未恢复: EFI 变量 BootOrder"}, {}, {"/BootOrder-" + GUID}},
        {"the disk moved to another machine",
         [](const ChrootFixture&, const LiveSystem& live) { live.set_machine("4c4c4544-0000-1111-2222-333344445555"); },
         {"备份来自另一台电脑，未恢复: EFI 变量 BootOrder", "备份来自另一台电脑，未恢复: EFI 变量 Boot0003"},
         {},
         {"/Boot0003-" + GUID, "/BootOrder-" + GUID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChrootFixture t("grub-repair-undo");
        LiveSystem live;
        // The machine's identity has to be in place before the set is created, so that the last
        // row can put a different one there afterwards. In the other rows it stays the same and
        // the variables may be restored.
        live.set_machine("0b5e3d2c-1f00-4a6b-9c1d-2e3f4a5b6c7d");
        lay_out_installed_system(t);
        live.set_variable("BootOrder", std::string("\x07\0\0\0\x01\0", 6));
        live.set_variable("Boot0001", std::string("\x07\0\0\0other system", 16));
        const auto files_before = testing::tree_digest(t.root(), SKIPPED);
        const auto variables_before = live.variables();
        testing::LogCapture log;
        {
            Target target(t.root(), ROOT_ONLY);
            const RepairRequest info{.devices = {.root_device = "/dev/fake-root"}, .options = {.uefi = true}};
            std::string error;
            auto set = BackupSet::create(target, info, "test", &error);
            ASSERT_TRUE(set) << error;
            // A shorter repair with one item of each sort: a changed file, a created file, a
            // created variable and a changed variable.
            ASSERT_TRUE(write_target_file(target.root(), "/boot/grub/grub.cfg", "new config\n"));
            t.write_file("/boot/grub/i386-pc/core.img", "core");
            live.set_variable("Boot0003", std::string("\x07\0\0\0new entry", 13));
            live.set_variable("BootOrder", std::string("\x07\0\0\0\x03\0\x01\0", 8));
            ASSERT_TRUE(set->finish(ManifestOutcome::Repaired, &error)) << error;
        }
        c.change(t, live);
        // Taken after the later change, so the end of the test can check that a skipped item still
        // holds exactly that change and not merely something other than the original.
        const auto files_changed = testing::tree_digest(t.root(), SKIPPED);
        const auto variables_changed = live.variables();

        Target target(t.root(), ROOT_ONLY);
        UndoChoice choice = choose_backup_set(list_backup_sets(target.root()), std::nullopt);
        ASSERT_TRUE(choice.set) << choice.refusal;
        // A later change is no reason to refuse the undo as a whole. It only takes single items
        // out of it, and apply_undo still reports success below.
        ASSERT_EQ(undo_refusal(target, *choice.set->manifest, {}), std::nullopt);
        std::vector<std::string> skipped;
        OpResult undone = apply_undo(target, *choice.set->manifest, {}, &skipped);
        ASSERT_TRUE(undone.ok) << undone.error << "\n" << log.dump();
        // The whole list is compared, so the number and order of the lines count too. When the
        // machine differs, BootOrder is named before Boot0003.
        EXPECT_EQ(skipped, c.kept);
        for (const auto& line : c.kept) EXPECT_NE(log.dump().find(line), std::string::npos) << line;

        // What was skipped holds what the later change put there; the rest is back.
        const auto files_after = testing::tree_digest(t.root(), SKIPPED);
        const auto variables_after = live.variables();
        // Whatever is not listed in the row must equal the state before the repair, so an item
        // skipped without being named fails here.
        EXPECT_EQ(differing_paths(files_before, files_after), c.files_left);
        EXPECT_EQ(differing_paths(variables_before, variables_after), c.variables_left);
        for (const auto& path : c.files_left) EXPECT_EQ(files_after.at(path), files_changed.at(path)) << path;
        for (const auto& name : c.variables_left)
            EXPECT_EQ(variables_after.at(name), variables_changed.at(name)) << name;
    }
}

// The repair's own resolv.conf swap is no change of the repair: whatever
// the target had there (a link into /run as systemd-resolved leaves it, a
// file, nothing), repair then undo leaves the same bytes.
TEST(BackupUndo, ResolvConfSwapIsNoChangeOfTheRepair) {
    struct Case {
        const char* name;
        std::function<void(const ChrootFixture& t)> arrange;
    };
    const std::vector<Case> cases = {
        {"a link to the resolver's stub",
         [](const ChrootFixture& t) {
             fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", t.host("/etc/resolv.conf"));
         }},
        {"a regular file", [](const ChrootFixture& t) { t.write_file("/etc/resolv.conf", "nameserver 192.0.2.1\n", 0644); }},
        {"absent", [](const ChrootFixture&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChrootFixture t("grub-repair-undo");
        LiveSystem live;
        // This is the file the swap copies into the target, recognisable by an address that none
        // of the arranged variants contains.
        live.live.write("etc/resolv.conf", "nameserver 10.0.2.3\n");
        lay_out_installed_system(t);
        // The layout already wrote a resolv.conf. It has to go first, since creating a link over
        // an existing file fails and the last case needs the file to be absent.
        t.remove("/etc/resolv.conf");
        c.arrange(t);
        const auto before = testing::tree_digest(t.root(), SKIPPED);
        testing::LogCapture log;
        {
            Target target(t.root(), ROOT_ONLY);
            std::string error;
            auto set = BackupSet::create(target, RepairRequest{}, "test", &error);
            ASSERT_TRUE(set) << error;
            // The swap happens after the set was created and is taken back before finish(), so
            // finish() meets the target's original again. An ordinary write in between gives the
            // undo something real to restore.
            ASSERT_TRUE(replace_target_resolv_conf(target, &error)) << error;
            EXPECT_EQ(t.read_file("/etc/resolv.conf"), "nameserver 10.0.2.3\n");
            ASSERT_TRUE(write_target_file(target.root(), "/boot/grub/grub.cfg", "new config\n"));
            restore_target_resolv_conf(target);
            ASSERT_TRUE(set->finish(ManifestOutcome::Repaired, &error)) << error;
            // Neither the file nor the two helper paths used by the swap may appear in the
            // manifest; otherwise the undo would act on them.
            for (const char* path : {"/etc/resolv.conf", KEPT_RESOLV_CONF, ABSENT_RESOLV_CONF})
                EXPECT_EQ(item_at(set->manifest(), path), nullptr) << path;
        }
        Target target(t.root(), ROOT_ONLY);
        UndoChoice choice = choose_backup_set(list_backup_sets(target.root()), std::nullopt);
        ASSERT_TRUE(choice.set) << choice.refusal;
        ASSERT_EQ(undo_refusal(target, *choice.set->manifest, {}), std::nullopt);
        OpResult undone = apply_undo(target, *choice.set->manifest, {});
        ASSERT_TRUE(undone.ok) << undone.error << "\n" << log.dump();
        EXPECT_EQ(tree_differences(before, testing::tree_digest(t.root(), SKIPPED)), std::vector<std::string>{});
    }
}

// The backup cannot be made: the run is refused with the reason, and the
// half-made set is gone again.
TEST(BackupUndo, RefusesWhenTheSetCannotBeMade) {
    ChrootFixture t("grub-repair-undo");
    lay_out_installed_system(t);
    // Where the sets go is a file: no directory can be made there.
    t.remove("/var/backups");
    // With a plain file in place of the parent directory, making the set fails at its first step,
    // and the error text has to name that reason.
    t.write_file("/var/backups", "not a directory");
    Target target(t.root(), ROOT_ONLY);
    std::string error;
    EXPECT_FALSE(BackupSet::create(target, RepairRequest{}, "test", &error));
    EXPECT_NE(error.find("不是目录"), std::string::npos) << error;
    // And a link on the way to the sets is refused outright.
    t.remove("/var/backups");
    t.mkdir("/elsewhere");
    // Following the link would put the set into /elsewhere. That the directory is still empty at
    // the end shows that nothing was written through it before the refusal.
    fs::create_symlink("/elsewhere", t.host("/var/backups"));
    EXPECT_FALSE(BackupSet::create(target, RepairRequest{}, "test", &error));
    EXPECT_NE(error.find("符号链接"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_empty(t.host("/elsewhere")));
}

// ---- a manifest from the disk is outside input --------------------------

struct HostileCase {
    // A row fills in either edit or arrange and leaves the other null. An empty std::function
    // tests as false, which is how the loop decides what to run.
    const char* name;
    std::function<void(nlohmann::json& manifest)> edit;  // changes the manifest
    std::function<void(const ChrootFixture& t)> arrange;  // or the target
    const char* refusal;                                   // part of the refusal text
};

// Returns a reference, so assigning to a field changes the manifest itself. A missing item throws
// instead of being added silently, so a row cannot pass without having edited what it names.
nlohmann::json& item_named(nlohmann::json& m, const std::string& path) {
    for (auto& item : m["items"])
        if (item["path"] == path) return item;
    throw std::runtime_error("no item " + path);
}

TEST(BackupUndo, HostileManifestIsRefusedBeforeAnyWrite) {
    const std::vector<HostileCase> cases = {
        {"a path climbing out", [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["path"] = "/boot/../../../tmp/x"; },
         nullptr, "路径不在目标系统内"},
        {"a relative path", [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["path"] = "boot/grub/grub.cfg"; },
         nullptr, "路径不在目标系统内"},
        {"the live /dev", [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["path"] = "/dev/sda"; }, nullptr,
         "路径不在目标系统内"},
        {"the live /proc", [](auto& m) { item_named(m, "/etc/grub.d/new")["path"] = "/proc/sysrq-trigger"; }, nullptr,
         "路径不在目标系统内"},
        {"a copy outside the set",
         [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["stored"] = "files/../../../../etc/shadow"; }, nullptr,
         "备份文件名无效"},
        {"a copy by absolute path", [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["stored"] = "/etc/shadow"; },
         nullptr, "备份文件名无效"},
        {"a disk the run was not given",
         [](auto& m) {
             // The request in this test is empty, so no disk was recorded for the run. The other
             // fields, such as a checksum of 64 hex digits, have a normal shape, leaving the disk
             // itself as the reason for refusal.
             m["items"].push_back({{"kind", "boot-code"}, {"origin", "disk"}, {"path", "/dev/sdz"}, {"offset", 0},
                                   {"size", 440}, {"state", "changed"}, {"stored", "disk/boot-code"},
                                   {"sha256", std::string(64, 'a')}});
         },
         nullptr, "磁盘项目不属于记录的磁盘"},
        {"a variable that is no boot entry",
         [](auto& m) {
             // An item marked as created is removed by an undo. The path therefore must be checked
             // to be a boot variable's name before it is joined to the efivars directory.
             m["items"].push_back({{"kind", "none"}, {"origin", "efivarfs"}, {"path", "../../../etc/passwd"},
                                   {"size", 0}, {"state", "created"}});
         },
         nullptr, "不是启动项变量"},
        {"an item kind no version writes", [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["kind"] = "fifo"; },
         nullptr, "清单无效: 未知的项目类型: fifo"},
        {"an origin no version writes", [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["origin"] = "nfs"; },
         nullptr, "清单无效: 未知的来源: nfs"},
        {"a state no version writes", [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["state"] = "Changed"; },
         nullptr, "清单无效: 未知的状态: Changed"},
        {"a disk item under the target's origin",
         [](auto& m) { item_named(m, "/boot/grub/grub.cfg")["kind"] = "boot-code"; }, nullptr,
         "未知的项目类型: boot-code"},
        {"an ESP item outside the ESP",
         [](auto& m) {
             // The manifest gets an ESP identifier along with the origin, and the expected refusal
             // is about the path, which does not belong to that origin.
             m["esp_uuid"] = "1234-ABCD";
             item_named(m, "/boot/grub/grub.cfg")["origin"] = "esp";
         },
         nullptr, "路径与来源不符"},
        {"a symlinked directory on the way",
         nullptr,
         [](const ChrootFixture& t) {
             // The manifest stays untouched here. If the link were followed, restoring
             // /boot/grub/grub.cfg would write into /etc.
             fs::rename(t.host("/boot/grub"), t.host("/boot/grub.real"));
             fs::create_symlink("/etc", t.host("/boot/grub"));
         },
         "路径经过符号链接"},
        {"a copy altered on the disk", nullptr,
         [](const ChrootFixture& t) {
             // Appends to every stored copy in every set, so the contents no longer match the
             // checksums recorded in the manifest.
             for (const auto& e : fs::directory_iterator(t.host(BACKUP_BASE)))
                 for (const auto& f : fs::directory_iterator(e.path() / "files"))
                     std::ofstream(f.path(), std::ios::app) << "tampered";
         },
         "校验和不符"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChrootFixture t("grub-repair-undo");
        LiveSystem live;
        lay_out_installed_system(t);
        std::string stamp;
        {
            Target target(t.root(), ROOT_ONLY);
            std::string error;
            auto set = BackupSet::create(target, RepairRequest{}, "test", &error);
            ASSERT_TRUE(set) << error;
            // These two writes produce the items that the rows look up, /boot/grub/grub.cfg as a
            // changed file and /etc/grub.d/new as a created directory.
            ASSERT_TRUE(write_target_file(target.root(), "/boot/grub/grub.cfg", "new config\n"));
            ASSERT_TRUE(make_target_dirs(target.root(), "/etc/grub.d/new"));
            ASSERT_TRUE(set->finish(ManifestOutcome::Repaired, &error)) << error;
            // Copied out because the set is gone at the end of this block, and the stamp is needed
            // to build the manifest's path.
            stamp = set->manifest().stamp;
        }
        const std::string manifest_path = t.host(std::string(BACKUP_BASE) + "/" + stamp + "/" + MANIFEST_NAME);
        if (c.edit) {
            nlohmann::json m = nlohmann::json::parse(testing::read_file(manifest_path));
            c.edit(m);
            // The temporary stream is closed at the end of this statement, so the edited manifest
            // is completely on disk before it is listed.
            std::ofstream(manifest_path) << m.dump(1);
        }
        if (c.arrange) c.arrange(t);
        // Taken after the edit and without leaving out the backup sets, unlike in the tests above:
        // a refused undo must not write to its own set either.
        const auto files_before = testing::tree_digest(t.root());

        Target target(t.root(), ROOT_ONLY);
        const auto sets = list_backup_sets(target.root());
        ASSERT_EQ(sets.size(), 1u);
        // A refusal can come from two places. A manifest that cannot be parsed gives no manifest
        // and an error in the list; one that parses is judged by undo_refusal. If neither objects,
        // the text stays empty and the search below fails.
        std::string refusal = sets[0].error;
        if (sets[0].manifest) refusal = undo_refusal(target, *sets[0].manifest, {}).value_or("");
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        UndoChoice choice = choose_backup_set(sets, std::nullopt);
        // A set without a readable manifest must not be chosen, and the reason has to reach the
        // caller through the choice as well.
        if (!sets[0].manifest) {
            EXPECT_FALSE(choice.set);
            EXPECT_NE(choice.refusal.find(c.refusal), std::string::npos) << choice.refusal;
        }
        EXPECT_EQ(tree_differences(files_before, testing::tree_digest(t.root())), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace grub_repair
