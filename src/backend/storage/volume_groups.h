// LVM volume groups on a physical volume, activated and deactivated by their
// UUID: two installations on two disks often share a group name
// ("debian-vg"), and `vgchange -ay NAME` would act on both or on the wrong
// one. The name is kept for log lines and the user's texts only.
#pragma once

#include <string>
#include <vector>

#include "core/op_result.h"

namespace grub_repair {

struct VolumeGroup {
    std::string name;  // "vg0"; also what /dev/mapper/<name>-<volume> starts with
    std::string uuid;  // LVM's UUID of the group: "Wm3xTq-…"
    bool operator==(const VolumeGroup&) const = default;
};

// The groups in pvs's JSON report (`pvs --reportformat json -o
// vg_name,vg_uuid`), in order, each once. Rows without a group (a physical
// volume not in one) and rows whose name or UUID LVM would never print are
// left out.
std::vector<VolumeGroup> parse_volume_group_report(const std::string& json_text);

// The groups whose physical volume is `pv_path` (an opened mapping); empty
// when there are none or pvs failed.
std::vector<VolumeGroup> volume_groups_on(const std::string& pv_path);

// The vgchange command that activates (or deactivates) exactly this group.
std::vector<std::string> volume_group_command(const VolumeGroup& group, bool activate);
// "vgchange -an --select vg_uuid=…": how the user deactivates it by hand.
std::string volume_group_off_text(const VolumeGroup& group);
// "vg0 (UUID …)", as log lines name a group.
std::string volume_group_label(const VolumeGroup& group);

OpResult activate_volume_group(const VolumeGroup& group);
OpResult deactivate_volume_group(const VolumeGroup& group);

}  // namespace grub_repair
