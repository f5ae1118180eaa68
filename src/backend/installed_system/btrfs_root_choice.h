// The subvolumes of a Btrfs root file system, and the one a repair should
// mount when the file system's default subvolume holds no system (Ubuntu's
// "@", Fedora's "root": mounting the default there gives an empty top level).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace grub_repair {

// What one subvolume holds, as far as choosing goes.
struct SubvolumeLook {
    std::string name;
    bool holds_system = false;        // a regular etc/os-release or etc/fstab
    bool fstab_names_itself = false;  // its etc/fstab mounts this very subvolume on "/"
};

struct SubvolumePick {
    std::optional<std::string> name;  // no value: leave the choice to the user
    std::string reason;               // for the log, when there is a pick
};

// No pick when the default subvolume holds a system (mounting without a
// subvolume finds it). Otherwise the one subvolume that holds a system; when
// several do (snapshots carry a whole system too), the one whose own fstab
// mounts it on "/", if exactly one does.
SubvolumePick pick_system_subvolume(bool default_holds_system, const std::vector<SubvolumeLook>& looks);

// The subvolume path of "btrfs subvolume get-default" output: "" for the
// top level ("ID 5 (FS_TREE)"), the text after " path " otherwise; no
// value when the output is neither.
std::optional<std::string> parse_default_subvolume(const std::string& output);

struct BtrfsRootLook {
    bool listed = false;
    std::vector<std::string> subvolumes;  // listing order
    SubvolumePick pick;
};

// Lists the subvolumes of a Btrfs device and looks into each. A device
// that is mounted already (`mount_point`) is only listed there; otherwise
// its top level is mounted read-only without log replay on a fresh
// directory that is removed again, so looking never changes the disk.
// Every file read goes through the top level's root: a link in a subvolume
// cannot lead out of the file system.
BtrfsRootLook look_at_btrfs_root(const std::string& device,
                                 const std::optional<std::string>& mount_point = std::nullopt);

}  // namespace grub_repair
