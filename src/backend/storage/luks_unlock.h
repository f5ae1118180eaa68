// Opening LUKS containers so that the system inside can be repaired, and
// closing again what was opened. The passphrase reaches cryptsetup on its
// standard input only: never on a command line, in a log line, an error
// text or a file.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/op_result.h"
#include "storage/volume_groups.h"

namespace grub_repair {

// cryptsetup's exit status for a passphrase that opens no key slot.
inline constexpr int CRYPTSETUP_WRONG_PASSPHRASE = 2;

// One container the tool opened, with the volume groups it activated inside.
struct OpenedContainer {
    std::string device;                      // the container: /dev/vdb3
    std::string mapping;                     // the mapping's name: luks-<UUID>, or as renamed
    std::string uuid;                        // of the LUKS header
    std::vector<VolumeGroup> volume_groups;  // activated by the tool, in order
};

enum class UnlockStatus {
    Opened,           // opened now (and recorded for closing)
    AlreadyOpen,      // a mapping was open before: left as it is, never closed by the tool
    WrongPassphrase,  // nothing was opened; the caller may ask again
    Failed,           // nothing stays opened
};

struct UnlockResult {
    UnlockStatus status = UnlockStatus::Failed;
    std::string error;                     // for WrongPassphrase and Failed
    std::string mapping_path;              // /dev/mapper/<name> when open
    std::vector<std::string> new_devices;  // the mapping and the volumes below it
};

// The short text of a wrong passphrase.
std::string wrong_passphrase_text(const std::string& device);

// The devices below a container, as lsblk shows them now, depth first: the
// mapping first, then the logical volumes inside. Empty when it is closed
// (or lsblk failed).
std::vector<std::string> devices_below(const std::string& device);

// Renames the open mapping `from` to `to` (names below /dev/mapper) with
// `dmsetup rename`; it works while the mapping is in use. `to` must be a
// usable mapping name. The error says why it failed.
OpResult rename_mapping(const std::string& from, const std::string& to);

// What this tool opened, in order. Any thread: unlock() and close_all()
// exclude each other, so a stop that closes everything waits for an
// unlock that is under way and closes it too.
class UnlockedContainers {
public:
    // `open_timeout`: seconds that cryptsetup may take to open one container
    // (a key slot's key derivation is slow on purpose, and slower still in a
    // machine without hardware help).
    explicit UnlockedContainers(int open_timeout = COMMAND_TIMEOUT) : open_timeout_(open_timeout) {}
    UnlockedContainers(const UnlockedContainers&) = delete;
    UnlockedContainers& operator=(const UnlockedContainers&) = delete;

    // Opens `device` with `passphrase` as mapping luks-<UUID> (the installed
    // system's own name for it is only known once its root is mounted: see
    // rename_mappings()), waits for
    // udev, activates the volume groups found inside (by UUID: only the
    // groups on this container, whatever other disks hold groups of the
    // same name) and records both.
    UnlockResult unlock(const std::string& device, const std::string& passphrase);
    // Closes everything recorded, the last opened first: its volume groups
    // (vgchange -an by UUID), then its mapping (cryptsetup close). What cannot be
    // closed is named in the error with the command that closes it. Once
    // called, unlock() refuses (a stop is under way).
    OpResult close_all();

    // Renames each mapping this tool opened to the name `name_for` gives it
    // (no value: it keeps its name) with `dmsetup rename`, which works while
    // the mapping is in use: the volumes above it refer to it by device
    // number. The record follows, so close_all() closes it under its new
    // name. Returns the renames made, as /dev/mapper paths before and
    // after; one that fails keeps its old name and is logged as a warning.
    struct Rename {
        std::string from;  // /dev/mapper/luks-<UUID>
        std::string to;    // /dev/mapper/<name>
    };
    std::vector<Rename> rename_mappings(
        const std::function<std::optional<std::string>(const OpenedContainer&)>& name_for);

    bool empty() const;
    std::vector<OpenedContainer> opened() const;

private:
    UnlockResult unlock_locked(const std::string& device, const std::string& passphrase);

    mutable std::mutex mutex_;
    std::vector<OpenedContainer> opened_;
    bool closing_ = false;
    int open_timeout_;
};

}  // namespace grub_repair
