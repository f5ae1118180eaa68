// The backup set of one repair, made on the target before the repair's
// first write: the ESP's EFI tree, GRUB's directory, /etc/default/grub,
// the BLS entries, the kernels and initramfs files the repair would replace,
// the named disk's boot code and embedding area, and the firmware's boot
// variables. While the repair runs, every path written through the target's
// root handle is kept the first time it is touched and named in the
// manifest before the write goes ahead, and every command run inside the
// target is noted there before it starts. finish() compares what was kept with what the
// repair left and writes the manifest that an undo follows.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bootloader/backup_manifest.h"
#include "installed_system/target.h"

namespace grub_repair {

class BackupSet {
public:
    // Makes the set below BACKUP_BASE on the target and starts watching the
    // target's writes. No value, with *error saying why, when the set cannot
    // be made (nothing was written then except a partial set, removed again).
    static std::unique_ptr<BackupSet> create(Target& target, const RepairRequest& inputs,
                                             const std::string& tool_version, std::string* error);
    ~BackupSet();
    BackupSet(const BackupSet&) = delete;
    BackupSet& operator=(const BackupSet&) = delete;

    // Target path of the set ("/var/backups/grub-repair/20261215T120501Z").
    std::string dir() const;
    const BackupManifest& manifest() const { return manifest_; }

    // Stops watching, records what the repair changed or created and the
    // outcome, and writes the manifest. False when the manifest could not
    // be written. Lets go of the target: call it before unmounting.
    bool finish(ManifestOutcome outcome, std::string* error = nullptr);

private:
    BackupSet(Target& target, TargetRoot store);
    bool keep_trees(std::string* error);
    bool keep_disk(std::string* error);
    bool keep_efi_variables(std::string* error);
    // Keeps one path as it is now; false when its copy failed.
    bool keep_path(const std::string& path, bool copy_contents, std::string* error);
    // Where a target path lies in this repair's layout.
    BackupOrigin origin_of(const std::string& path) const;
    void on_write(const std::string& path);
    bool write_manifest(std::string* error);
    void remove_partial();

    Target& target_;
    TargetRoot store_;  // the same file system, without the watch
    BackupManifest manifest_;
    std::map<std::string, size_t> index_;  // "origin:path" -> item
    int copies_ = 0;
    bool watching_ = false;
};

// The set's stamp for a time: "20261215T120501Z".
std::string backup_stamp(std::time_t when);

}  // namespace grub_repair
