// The pieces of a UEFI device path, as efibootmgr -v prints it, that tell
// which partition and file a firmware boot entry starts.
#pragma once

#include <string>
#include <string_view>

namespace grub_repair {

// The partition an HD(...) node of a device path names, spelled as the
// running system spells a PARTUUID: the GPT partition GUID in lower case,
// or "<disk signature>-<number>" for an MBR partition, both in hex
// ("HD(2,MBR,0x1234abcd,...)" -> "1234abcd-02"); "" when there is none.
std::string hd_partition_id(std::string_view device_path);

// The file a device path starts, as the firmware spells it
// ("\EFI\debian\shimx64.efi"), from File(...) or a bare backslash path,
// without the optional data that efibootmgr prints straight after it
// ("...\BOOTX64.EFI0000424f" is "...\BOOTX64.EFI"); "" when none.
std::string device_path_file(std::string_view device_path);

}  // namespace grub_repair
