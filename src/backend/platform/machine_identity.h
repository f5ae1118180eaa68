// Which machine this is, for the firmware's boot variables: a set of them
// saved on one machine must not be written into another one's NVRAM (a
// disk moved between machines, a disk examined on a technician's bench).
//
// The SMBIOS system UUID (/sys/class/dmi/id/product_uuid) when the
// firmware gives a real one; otherwise a digest of the firmware's own marks
// (its vendor and product names and serials, and the EFI system table's
// addresses); empty when there is nothing to tell machines apart. Read
// through the system root, so tests point it at a fixture tree.
#pragma once

#include <string>

namespace grub_repair {

std::string machine_identity();

}  // namespace grub_repair
