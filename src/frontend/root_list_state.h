// Why the root list offers nothing to repair, and why the start button
// cannot start: worked out from a scan and the choices, shown beside the
// list and the button instead of an error box after a click.
#pragma once

#include <string>
#include <vector>

#include "storage/partition_scan.h"

namespace grub_repair {

struct RootListState {
    bool has_candidates = false;             // a file system that can hold a Linux root
    std::vector<std::string> skipped_live;   // the live system's own devices, left out
    std::vector<std::string> locked;         // LUKS containers not opened
    std::vector<std::string> inactive_lvm;   // LVM physical volumes with no logical volume active
};

RootListState root_list_state(const ScanResult& scan);

// The text beside an empty root list; "" when the list has candidates.
std::string empty_root_list_text(const RootListState& state);

// The start button's inputs as the window has them.
struct StartReadiness {
    bool has_candidates = true;
    bool root_chosen = false;
    bool uefi = false;
    bool disk_chosen = false;
};
// Why the repair cannot start; "" when it can.
std::string start_blocked_reason(const StartReadiness& readiness);

}  // namespace grub_repair
