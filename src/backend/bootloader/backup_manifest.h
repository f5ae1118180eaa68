// The manifest of one backup set: what the repair was given, and for every
// item kept before it wrote anything, what it is, where it came from, its
// size and digest, where its copy lies in the set and what the repair did
// to it. Written as manifest.json beside the copies.
//
// A manifest read back from a disk is outside input: manifest_refusal()
// says why one must not be used (a path that could lead elsewhere, a copy
// name with a slash, an item kind where its origin has none such); reading
// it refuses an item kind, origin or state this program does not write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bootloader/repair_request.h"

namespace grub_repair {

// Where the backup sets live on the target; the set itself is <base>/<stamp>.
inline constexpr const char* BACKUP_BASE = "/var/backups/grub-repair";
inline constexpr const char* MANIFEST_NAME = "manifest.json";
// Format 2 adds the machine and disk identities and the embedding area's
// kind; a format 1 manifest is still read and undone, without those checks.
inline constexpr int MANIFEST_FORMAT = 2;
inline constexpr int OLDEST_MANIFEST_FORMAT = 1;

// What an item was before the repair.
enum class BackupItemKind {
    File,           // "file": a path of the target or the ESP
    Link,           // "link"
    Dir,            // "dir"
    None,           // "none": the path or variable did not exist before the repair
    BootCode,       // "boot-code": bytes of the disk
    EmbeddingArea,  // "embedding-area": bytes of the disk
    EfiVariable,    // "efi-variable"
};
// Where an item lies: "target", "esp", "disk", "efivarfs".
enum class BackupOrigin { Target, Esp, Disk, Efivarfs };
// What the repair did to it: "left" (did not touch it), "changed", "created".
enum class BackupItemState { Left, Changed, Created };
// How the repair ended: "running" (not yet, or cut off), "repaired",
// "failed", "interrupted", "unexpected" (an unexpected error ended it; like
// "running", not known to have finished).
enum class ManifestOutcome { Running, Repaired, Failed, Interrupted, Unexpected };

std::string_view backup_item_kind_name(BackupItemKind kind);
std::optional<BackupItemKind> parse_backup_item_kind(std::string_view name);
std::string_view backup_origin_name(BackupOrigin origin);
std::optional<BackupOrigin> parse_backup_origin(std::string_view name);
std::string_view backup_item_state_name(BackupItemState state);
std::optional<BackupItemState> parse_backup_item_state(std::string_view name);
std::string_view manifest_outcome_name(ManifestOutcome outcome);
// A text no version wrote is taken as "running": a repair not known to
// have ended.
ManifestOutcome parse_manifest_outcome(std::string_view name);

// The origin of a target path: the ESP when one is mounted and the path
// lies below it, else the target.
BackupOrigin origin_of_target_path(bool esp_mounted, const std::string& path);
// The key that tells items apart within one origin: "esp:/boot/efi/EFI/x".
std::string backup_item_key(BackupOrigin origin, const std::string& path);

struct BackupItem {
    BackupItemKind kind = BackupItemKind::None;
    BackupOrigin origin = BackupOrigin::Target;
    std::string path;           // target path, variable name, or disk device
    std::uint64_t offset = 0;   // disk items: where on the disk
    std::uint64_t size = 0;
    std::string sha256;         // of the bytes before the repair; empty when not kept
    std::string fingerprint;    // size and time of a file that was not copied
    std::string link;           // a link's text
    unsigned mode = 0;
    std::string stored;         // name of the copy in the set, empty when none
    BackupItemState state = BackupItemState::Left;
    std::string after;          // digest (or fingerprint) of what the repair left; empty when absent
    std::string area;           // embedding area: "mbr-gap" or "bios-boot-partition"
};

struct BackupManifest {
    int format = MANIFEST_FORMAT;
    std::string tool_version;
    std::string stamp;    // the set's directory name
    std::string created;  // UTC, ISO 8601
    RepairRequest inputs;  // what the run was given
    ManifestOutcome outcome = ManifestOutcome::Running;
    std::string undone;               // UTC time of the undo; empty while not undone
    std::string disk_table;           // "mbr", "gpt" or "none" when the disk was kept
    std::string disk_layout_sha256;
    std::string esp_uuid;             // file system UUID of the ESP that was mounted
    std::string disk_identity;        // of the kept disk (disk_identity()); empty in format 1
    std::string machine;              // machine_identity() beside the kept variables; empty in format 1
    std::vector<std::string> commands;  // commands run inside the target, joined by blanks
    std::vector<BackupItem> items;

    // Items the repair changed or created: what an undo puts back.
    std::vector<const BackupItem*> touched() const;
};

std::string manifest_to_json(const BackupManifest& manifest);
std::optional<BackupManifest> manifest_from_json(const std::string& text, std::string* error = nullptr);

// A target path in its one plain spelling ("/boot/grub/grub.cfg"): absolute,
// no empty, "." or ".." component, not below the live pseudo file systems
// bound into a mounted target nor inside the backup sets.
bool is_plain_target_path(const std::string& path);
// A name of a copy inside the set ("files/0001"): no way out of the set.
bool is_plain_stored_name(const std::string& name);
// Backup set directory names: "20261215T120501Z", optionally "-N".
bool is_stamp_name(const std::string& name);

// Why the manifest must not be used, or no value when it may.
std::optional<std::string> manifest_refusal(const BackupManifest& manifest);

}  // namespace grub_repair
