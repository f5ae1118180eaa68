// The firmware boot entry of a repaired UEFI installation, written with
// efibootmgr on the running (live) system: grub-install inside the target
// cannot reach the EFI variables there, and a removable-mode installation
// writes none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform_probes.h"
#include "installed_system/target.h"

namespace grub_repair {

// One Boot#### variable as `efibootmgr -v` lists it.
struct BootEntryRecord {
    std::string number;          // "0003"
    bool active = false;         // "*" after the number
    std::string label;
    // The partition of HD(...) as blkid's PARTUUID spells it: the GPT GUID
    // in lower case, "<signature>-<nn>" on an MBR disk; empty for other paths.
    std::string partition_guid;
    std::string file_path;       // "\EFI\GRUB\grubx64.efi" without optional data; empty when the path names no file
    std::string line;            // the whole line, as listed
};

struct BootListing {
    std::optional<std::string> boot_order;  // "0003,0001" exactly as listed; none without BootOrder
    std::vector<BootEntryRecord> entries;
};

// Reads efibootmgr's listing (versions 17 and 18 print device paths
// differently; both are understood).
BootListing parse_boot_listing(const std::string& text);

// The BootOrder after the repair: `number` (ours) first, then every other
// entry of the old order in its old relative order, each once (firmware
// may refuse a doubled number), without the entries the repair removed
// (stale ones of our own name). Other systems' entries keep their numbers:
// only the order is rewritten.
std::vector<std::string> boot_order_with_first(const std::string& number, const std::optional<std::string>& old_order,
                                               const std::vector<std::string>& removed);

struct FirmwareEntry {
    std::string number;
    std::string label;
    std::string loader_path;
};

// After a successful UEFI installation: makes sure an entry named
// `efi_bootloader_id` starts the installed loader (shim when EFI/<id> holds
// one, else GRUB) from the ESP's disk and partition number, first in
// BootOrder; removes entries of the same name on that ESP whose file is
// gone. Logs the old BootOrder and every removed entry, so both can be put
// back. Needs a live system started by UEFI with writable EFI variables.
// Every failure is a warning; no value then.
std::optional<FirmwareEntry> write_firmware_boot_entry(const Target& target, const EfiParameters& params,
                                                       const std::string& efi_bootloader_id);

}  // namespace grub_repair
