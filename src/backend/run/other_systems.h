// The other systems on the machine that a repair must keep bootable and in
// GRUB's menu: Windows (its boot manager on an ESP, an NTFS partition
// holding bootmgr or Windows/), other Linux installations (their root file
// systems, and other distributions' loader directories on the ESP), and
// what the ESP's fallback image is now.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "installed_system/system_facts.h"
#include "storage/esp_facts.h"
#include "storage/esp_loaders.h"
#include "storage/windows_facts.h"

namespace grub_repair {

struct RepairInputs;

struct OtherSystem {
    enum class Kind { Windows, Linux };
    Kind kind = Kind::Linux;
    std::string name;   // "Windows", "Fedora Linux 39", "fedora"
    std::string where;  // "ESP /dev/sda1 的 EFI/Microsoft", "NTFS 分区 /dev/sda3", "/dev/sdb2"
    std::string device;  // the partition it was found on: "/dev/sda1", "/dev/sda3", "/dev/sdb2"
};

struct OtherSystems {
    std::vector<OtherSystem> systems;
    // EFI/BOOT/<boot image> on the repair's ESP as it is now; no value when
    // there is none (or no ESP was looked at).
    std::optional<ClassifiedFile> fallback;
    // Whether the repaired system has os-prober now; no value when it was
    // not looked into (the report, a root that could not be read).
    std::optional<bool> target_has_os_prober;

    bool any() const { return !systems.empty(); }
};

// Everything seen on the machine, as the report or the pre-flight collected it.
struct OtherSystemsInput {
    std::vector<EspFacts> esps;
    std::vector<WindowsFacts> windows;
    std::vector<SystemFacts> linux_systems;
    // The system being repaired: its root device (every file system on it,
    // snapshots and other subvolumes included, counts as itself) and its
    // distribution id (its own old loader directory on the ESP is no other
    // system). Empty for the report: every system counts.
    std::string target_root;
    std::string target_os_id;
    std::string bootloader_id;  // "" for the report
    std::string esp;            // the repair's ESP, whose fallback image is told; "" for none
    std::string boot_file = "bootx64.efi";
};

// Pure: the other systems, Windows first, each once. A Linux system is
// named by its PRETTY_NAME; another distribution's loader directory on an
// ESP only when no installed system of that distribution id was found.
OtherSystems find_other_systems(const OtherSystemsInput& input);

// "Windows（ESP /dev/sda1 的 EFI/Microsoft）"
std::string other_system_text(const OtherSystem& system);

// One text per system, in the order found: Windows seen in several places
// (its boot manager on the ESP, its NTFS partition) is one system, its
// places joined: "Windows（ESP /dev/sda1 的 EFI/Microsoft、NTFS 分区 /dev/sda3）".
// Each Linux entry is an installation of its own and keeps its line.
std::vector<std::string> other_system_texts(const OtherSystems& found);

// Looks at every partition of `disks` (read-only), as the report does:
// every system found counts, none is the target. The window tags the disk
// map with them and offers to keep them in GRUB's menu.
OtherSystems collect_other_systems_on(const std::vector<std::string>& disks);

// Looks for a repair with these inputs (read-only) at the disks the inputs
// name: their ESPs, NTFS partitions and installed systems.
OtherSystems collect_other_systems(const RepairInputs& inputs);

}  // namespace grub_repair
