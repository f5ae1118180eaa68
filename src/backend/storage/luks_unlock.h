// Opening LUKS containers so that the system inside can be repaired, and
// closing again what was opened. The passphrase reaches cryptsetup on its
// standard input only: never on a command line, in a log line, an error
// text or a file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command_runner.h"
#include "core/op_result.h"

namespace grub_repair {

// cryptsetup's exit status for a passphrase that opens no key slot.
inline constexpr int CRYPTSETUP_WRONG_PASSPHRASE = 2;

// One container the tool opened, with the volume groups it activated inside.
struct OpenedContainer {
    std::string device;                      // the container: /dev/vdb3
    std::string mapping;                     // the mapping's name: luks-<UUID>
    std::vector<std::string> volume_groups;  // activated by the tool, in order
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

    // Opens `device` with `passphrase` as mapping luks-<UUID>, waits for
    // udev, activates the volume groups found inside and records both.
    UnlockResult unlock(const std::string& device, const std::string& passphrase);
    // Closes everything recorded, the last opened first: its volume groups
    // (vgchange -an), then its mapping (cryptsetup close). What cannot be
    // closed is named in the error with the command that closes it. Once
    // called, unlock() refuses (a stop is under way).
    OpResult close_all();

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
