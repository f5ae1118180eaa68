// Writing a disk's boot code and embedding area back on undo, on loop
// images: the area is recomputed from the disk as it is now and must be the
// one the set kept (kind, offset, size), on the same disk; a manifest that
// says otherwise is refused before a single byte is written.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "bootloader/backup_set.h"
#include "bootloader/undo_restore.h"
#include "chroot_fixture.h"
#include "log_capture.h"
#include "loop_image.h"
#include "temp_dir.h"
#include "storage/boot_code.h"
#include "tree_digest.h"

namespace grub_repair {
namespace {

using testing::ChrootFixture;
using testing::LoopImage;
using testing::PartitionTable;

constexpr long long MIB = 1 << 20;
// What is looked at: the first 3 MiB (MBR, GPT, the BIOS boot partition at
// 1 MiB and the start of the Linux partition behind it).
constexpr long long WATCHED = 3 * MIB;

const MountLayout ROOT_ONLY = [] {
    MountLayout layout;
    layout.root_device = "/dev/fake-root";
    return layout;
}();

nlohmann::json& embedding_item(nlohmann::json& m) {
    for (auto& item : m["items"])
        if (item["kind"] == "embedding-area") return item;
    throw std::runtime_error("no embedding area in the manifest");
}

struct AreaCase {
    const char* name;
    std::function<void(nlohmann::json& m)> edit;
    bool other_disk;      // the undo names another disk with the same layout
    const char* refusal;  // part of the refusal; empty: accepted
};

TEST(DiskAreaUndo, AreaIsRecomputedFromTheDiskBeforeAnyWrite) {
    if (auto why = testing::loop_images_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<AreaCase> cases = {
        {"the area the disk has now", nullptr, false, ""},
        {"offset 512 on GPT (the partition table header)", [](nlohmann::json& m) { embedding_item(m)["offset"] = 512; }, false,
         "不是磁盘"},
        {"an offset inside the Linux partition",
         [](nlohmann::json& m) { embedding_item(m)["offset"] = 2 * MIB + 4096; }, false, "不是磁盘"},
        {"longer than the BIOS boot partition",
         [](nlohmann::json& m) { embedding_item(m)["size"] = embedding_item(m)["size"].get<long long>() + 512; }, false,
         "不是磁盘"},
        {"another kind of area", [](nlohmann::json& m) { embedding_item(m)["area"] = "mbr-gap"; }, false, "不是磁盘"},
        {"another disk identity recorded",
         [](nlohmann::json& m) { m["disk_identity"] = "gpt 6d1f3c9a-0000-4000-8000-000000000001"; }, false,
         "不是备份时的磁盘"},
        {"another disk named for the undo", nullptr, true, "不是备份时的磁盘"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChrootFixture t("grub-repair-disk-undo");
        t.mkdir("/var/backups");
        LoopImage disk(8, PartitionTable::gpt, {{1, testing::GPT_BIOS_BOOT}, {0, testing::GPT_LINUX}});
        LoopImage other(8, PartitionTable::gpt, {{1, testing::GPT_BIOS_BOOT}, {0, testing::GPT_LINUX}});
        const std::string before = testing::bytes_digest(disk.device(), 0, WATCHED);
        testing::LogCapture log;
        std::string stamp;
        {
            Target target(t.root(), ROOT_ONLY);
            const RepairRequest info{.devices = {.root_device = "/dev/fake-root"}, .disk = disk.device()};
            std::string error;
            auto set = BackupSet::create(target, info, "test", &error);
            ASSERT_TRUE(set) << error;
            // What grub-install does: boot code, and its core image in the BIOS boot partition.
            ASSERT_TRUE(write_disk_bytes(disk.device(), 0, std::string(440, 'B'), &error)) << error;
            ASSERT_TRUE(write_disk_bytes(disk.device(), MIB, std::string(64 * 1024, 'C'), &error)) << error;
            ASSERT_TRUE(set->finish(ManifestOutcome::Repaired, &error)) << error;
            stamp = set->manifest().stamp;
            ASSERT_FALSE(set->manifest().disk_identity.empty());
        }
        if (c.edit) {
            const std::string path = t.host(std::string(BACKUP_BASE) + "/" + stamp + "/" + MANIFEST_NAME);
            nlohmann::json m = nlohmann::json::parse(testing::read_file(path));
            c.edit(m);
            std::ofstream(path) << m.dump(1);
        }
        const std::string named = c.other_disk ? other.device() : disk.device();
        const std::string repaired = testing::bytes_digest(disk.device(), 0, WATCHED);
        const std::string other_before = testing::bytes_digest(other.device(), 0, WATCHED);

        Target target(t.root(), ROOT_ONLY);
        UndoChoice choice = choose_backup_set(list_backup_sets(target.root()), std::nullopt);
        ASSERT_TRUE(choice.set) << choice.refusal;
        const BackupManifest& m = *choice.set->manifest;
        const UndoDevices devices{named, std::nullopt};
        const auto refusal = undo_refusal(target, m, devices);
        if (*c.refusal) {
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
            EXPECT_EQ(testing::bytes_digest(disk.device(), 0, WATCHED), repaired);
            EXPECT_EQ(testing::bytes_digest(other.device(), 0, WATCHED), other_before);
            continue;
        }
        ASSERT_EQ(refusal, std::nullopt);
        // The question names the device that will be written.
        for (const auto& line : undo_listing(m, named).lines)
            EXPECT_NE(line.find(named), std::string::npos) << line;
        OpResult undone = apply_undo(target, m, devices);
        ASSERT_TRUE(undone.ok) << undone.error << "\n" << log.dump();
        EXPECT_EQ(testing::bytes_digest(disk.device(), 0, WATCHED), before);
    }
}

}  // namespace
}  // namespace grub_repair
