// The firmware's boot entries as efibootmgr -v shows them: the boot order
// and, per entry, its label, the partition it names and the file it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grub_repair {

struct FirmwareEntry {
    std::string id;        // "0001"
    bool active = false;   // "*" after the number
    std::string label;     // "debian"
    std::string partuuid;  // the partition of HD(...) as hd_partition_id() gives it; "" when none
    std::string file;      // "EFI/debian/shimx64.efi", "/" separated, no leading separator; "" when none
};

struct FirmwareEntries {
    bool available = false;       // EFI variables could be read
    std::vector<std::string> order;  // "0001", "0002", ...
    std::vector<FirmwareEntry> entries;
};

// Reads the output of "efibootmgr -v" (both the File(\EFI\...) form of
// older versions and the bare \EFI\... path of newer ones).
FirmwareEntries parse_efibootmgr(std::string_view output);

// Runs efibootmgr -v when the running system exposes EFI variables; not
// available otherwise.
FirmwareEntries read_firmware_entries();

}  // namespace grub_repair
