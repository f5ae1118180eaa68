// The manifest's closed sets: each value's text reads back as the same
// value, a text no version wrote is refused (or, for the outcome, taken as
// a repair not known to have ended), and a manifest read and written again
// keeps every text it had.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bootloader/backup_compare.h"
#include "bootloader/backup_manifest.h"

namespace grub_repair {
namespace {

TEST(ManifestNames, ItemKindRoundTrip) {
    const std::vector<std::pair<BackupItemKind, std::string>> names = {
        {BackupItemKind::File, "file"},          {BackupItemKind::Link, "link"},
        {BackupItemKind::Dir, "dir"},            {BackupItemKind::None, "none"},
        {BackupItemKind::BootCode, "boot-code"}, {BackupItemKind::EmbeddingArea, "embedding-area"},
        {BackupItemKind::EfiVariable, "efi-variable"},
    };
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(backup_item_kind_name(kind), name);
        EXPECT_EQ(parse_backup_item_kind(name), kind) << name;
    }
    for (const char* unknown : {"", "File", "boot_code", "fifo"})
        EXPECT_FALSE(parse_backup_item_kind(unknown).has_value()) << unknown;
}

TEST(ManifestNames, OriginRoundTrip) {
    const std::vector<std::pair<BackupOrigin, std::string>> names = {
        {BackupOrigin::Target, "target"},
        {BackupOrigin::Esp, "esp"},
        {BackupOrigin::Disk, "disk"},
        {BackupOrigin::Efivarfs, "efivarfs"},
    };
    for (const auto& [origin, name] : names) {
        EXPECT_EQ(backup_origin_name(origin), name);
        EXPECT_EQ(parse_backup_origin(name), origin) << name;
    }
    for (const char* unknown : {"", "ESP", "efivars", "nfs"})
        EXPECT_FALSE(parse_backup_origin(unknown).has_value()) << unknown;
}

TEST(ManifestNames, StateRoundTrip) {
    const std::vector<std::pair<BackupItemState, std::string>> names = {
        {BackupItemState::Left, "left"},
        {BackupItemState::Changed, "changed"},
        {BackupItemState::Created, "created"},
    };
    for (const auto& [state, name] : names) {
        EXPECT_EQ(backup_item_state_name(state), name);
        EXPECT_EQ(parse_backup_item_state(name), state) << name;
    }
    for (const char* unknown : {"", "Left", "removed"})
        EXPECT_FALSE(parse_backup_item_state(unknown).has_value()) << unknown;
}

// Only a repair that ended (well or not) counts as finished; "running" and
// "unexpected" do not, and neither does a text no version wrote.
TEST(ManifestNames, OutcomeRoundTripAndWhatCountsAsFinished) {
    struct Row {
        ManifestOutcome outcome;
        std::string name;
        bool finished;
    };
    const std::vector<Row> rows = {
        {ManifestOutcome::Running, "running", false},   {ManifestOutcome::Repaired, "repaired", true},
        {ManifestOutcome::Failed, "failed", true},      {ManifestOutcome::Interrupted, "interrupted", true},
        {ManifestOutcome::Unexpected, "unexpected", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(manifest_outcome_name(row.outcome), row.name);
        EXPECT_EQ(parse_manifest_outcome(row.name), row.outcome) << row.name;
        BackupManifest m;
        m.outcome = parse_manifest_outcome(row.name);
        EXPECT_EQ(repair_finished(m), row.finished) << row.name;
    }
    for (const char* unknown : {"", "Repaired", "done"}) {
        EXPECT_EQ(parse_manifest_outcome(unknown), ManifestOutcome::Running) << unknown;
        BackupManifest m;
        m.outcome = parse_manifest_outcome(unknown);
        EXPECT_FALSE(repair_finished(m)) << unknown;
    }
}

// A target path's origin: the ESP only when one is mounted and the path
// lies below its mount, never the mount itself or a look-alike name.
TEST(ManifestNames, OriginOfTargetPath) {
    struct Row {
        bool esp_mounted;
        std::string path;
        BackupOrigin origin;
    };
    const std::vector<Row> rows = {
        {true, "/boot/efi/EFI/BOOT/BOOTX64.EFI", BackupOrigin::Esp},
        {true, "/boot/efi/x", BackupOrigin::Esp},
        {true, "/boot/efi", BackupOrigin::Target},
        {true, "/boot/efix/EFI", BackupOrigin::Target},
        {true, "/boot/grub/grub.cfg", BackupOrigin::Target},
        {false, "/boot/efi/EFI/BOOT/BOOTX64.EFI", BackupOrigin::Target},
    };
    for (const auto& row : rows)
        EXPECT_EQ(origin_of_target_path(row.esp_mounted, row.path), row.origin)
            << row.path << (row.esp_mounted ? " (ESP mounted)" : "");
}

// A manifest as an earlier version wrote it reads and writes back to the
// same JSON: every item's kind, origin and state and the outcome keep their
// texts.
TEST(ManifestNames, ManifestWrittenEarlierKeepsItsTexts) {
    const std::string guid = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
    const nlohmann::json earlier = {
        {"format", 2},
        {"tool_version", "1.0"},
        {"stamp", "20261215T102233Z"},
        {"created", "2026-12-15T10:22:33Z"},
        {"inputs",
         {{"root", "/dev/sda2"}, {"boot", nullptr}, {"esp", "/dev/sda1"}, {"disk", "/dev/sda"},
          {"subvolume", nullptr}, {"uefi", true}, {"hybrid", true}, {"fallback", true}, {"firmware_entry", true},
          {"bootloader_id", "GRUB"}}},
        {"outcome", "interrupted"},
        {"undone", nullptr},
        {"disk_table", "gpt"},
        {"disk_layout_sha256", std::string(64, 'b')},
        {"esp_uuid", "7A2C-19F0"},
        {"disk_identity", "id"},
        {"machine", "m"},
        {"commands", {"grub-install --target=i386-pc /dev/sda"}},
        {"items",
         {{{"kind", "file"}, {"origin", "target"}, {"path", "/boot/grub/grub.cfg"}, {"size", 3},
           {"state", "changed"}, {"sha256", std::string(64, 'a')}, {"stored", "files/00001"}, {"mode", 420}},
          {{"kind", "link"}, {"origin", "target"}, {"path", "/boot/grub/menu.lst"}, {"size", 0},
           {"state", "left"}, {"link", "grub.cfg"}},
          {{"kind", "dir"}, {"origin", "target"}, {"path", "/etc/grub.d"}, {"size", 0}, {"state", "left"},
           {"mode", 493}},
          {{"kind", "none"}, {"origin", "esp"}, {"path", "/boot/efi/EFI/GRUB"}, {"size", 0},
           {"state", "created"}, {"after", "dir"}},
          {{"kind", "boot-code"}, {"origin", "disk"}, {"path", "/dev/sda"}, {"offset", 0}, {"size", 440},
           {"state", "changed"}, {"sha256", std::string(64, 'c')}, {"stored", "disk/boot-code"}},
          {{"kind", "embedding-area"}, {"origin", "disk"}, {"path", "/dev/sda"}, {"offset", 1048576},
           {"size", 4096}, {"state", "left"}, {"sha256", std::string(64, 'd')},
           {"stored", "disk/embedding-area"}, {"area", "bios-boot-partition"}},
          {{"kind", "efi-variable"}, {"origin", "efivarfs"}, {"path", "BootOrder" + guid}, {"size", 6},
           {"state", "changed"}, {"sha256", std::string(64, 'e')}, {"stored", "efivars/BootOrder" + guid}}}},
    };
    std::string error;
    auto m = manifest_from_json(earlier.dump(), &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(manifest_refusal(*m).value_or(""), "");
    EXPECT_EQ(nlohmann::json::parse(manifest_to_json(*m)), earlier);
}

}  // namespace
}  // namespace grub_repair
