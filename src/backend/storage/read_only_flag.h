// The read-only flag a look sets on a block device for its time, recorded
// in /run/lock ("grub_repair_ro_<major>_<minor>.lock": the old flag and the
// device path), locked for as long as the look lasts. A run killed during
// a look leaves the record with a free lock; the next run puts the old flag
// back before it looks or mounts, so the device does not stay read-only
// (the repair's own mount of it would then fail).
#pragma once

#include <sys/types.h>

#include <string>

namespace grub_repair {

// Records `old_flag` of `device` (device number `rdev`) before the flag is
// changed. Returns the locked record's descriptor, -1 when no record could
// be made (another live look holds one for this device, or /run/lock is not
// writable).
int record_read_only_flag(const std::string& device, dev_t rdev, int old_flag);
// Removes the record once the old flag is back.
void drop_read_only_record(int record_fd, dev_t rdev);
// Puts back the flags that dead runs left set, and says so.
void restore_leftover_read_only_flags();

}  // namespace grub_repair
