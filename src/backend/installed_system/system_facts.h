// What an installed system holds that matters for booting it: its
// distribution, kernels and initramfs files, GRUB's configuration, the
// settings in /etc/default/grub, its fstab and its BLS entries. Read through
// a TargetRoot only, so the system's own links cannot lead out of it; the
// parsers are pure functions over the files' texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/target_path.h"
#include "storage/disk_facts.h"

namespace grub_repair {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct KernelPair {
    std::string version;    // "6.1.0-13-amd64", "linux" for Arch's vmlinuz-linux
    std::string kernel;     // file name in /boot, "" when missing
    std::string initramfs;  // file name in /boot, "" when missing
};

struct FstabEntry {
    std::string spec;        // "UUID=...", "LABEL=...", "/dev/sda2"
    std::string mountpoint;
    std::string fstype;
    std::string options;
    // The device the first field names among the collected disks; empty when none.
    std::string device;
    // Whether the first field names an existing device; no value when the tool
    // cannot tell (a path it does not know, such as a logical volume).
    std::optional<bool> resolves;
};

struct BlsEntry {
    std::string file;     // name in /boot/loader/entries
    std::string title;
    std::string version;
    std::string linux;    // the kernel path as written
    bool kernel_present = false;
};

struct SystemFacts {
    std::string device;     // the file system's device
    std::string subvolume;  // Btrfs subvolume path, "" for the top level or other file systems
    bool has_os_release = false;
    bool has_fstab = false;
    std::string os_id, os_name, os_version;
    std::string hostname;
    std::string boot_device;  // separate /boot that was looked into, "" when /boot is on the root
    std::vector<KernelPair> kernels;
    std::vector<std::string> module_versions;  // directories of /usr/lib/modules
    std::string grub_cfg;                      // "/boot/grub/grub.cfg", "/boot/grub2/grub.cfg" or ""
    std::vector<std::string> grub_cfg_kernels;  // kernel versions its menu entries start
    bool grub_cfg_uses_bls = false;
    KeyValues default_grub;
    std::vector<FstabEntry> fstab;
    std::vector<BlsEntry> bls_entries;
    bool has_os_prober = false;  // its GRUB can list other systems without installing anything

    // A root file system of an installed system.
    bool is_system() const { return has_os_release || has_fstab; }
};

// KEY=value lines with shell quotes taken off; comments and blank lines skipped.
KeyValues parse_key_values(std::string_view text);
std::string value_of(const KeyValues& values, std::string_view key);

// Pairs kernel images (vmlinuz-V, vmlinux-V, kernel-V, Image-V) with their
// initramfs files (initrd.img-V, initramfs-V.img, initrd-V, initrd-V.img),
// by version, sorted by version text. Fallback images (…-fallback.img) and
// files of other kinds are ignored.
std::vector<KernelPair> pair_kernels(const std::vector<std::string>& boot_names);

// Kernel versions named by the linux/linuxefi/linux16 lines of a grub.cfg,
// in order of appearance, each once; whether it loads BLS entries (blscfg).
std::vector<std::string> kernels_in_grub_cfg(std::string_view grub_cfg);
bool grub_cfg_uses_bls(std::string_view grub_cfg);

// Entries of an fstab (comments skipped; fields split on white space).
std::vector<FstabEntry> parse_fstab(std::string_view fstab);

// Fills device and resolves from the collected disks: UUID=, LABEL=,
// PARTUUID= and PARTLABEL= tags and /dev/disk/by-* links are looked up
// among the partitions; a /dev path names a device when it is one of them.
void resolve_fstab(std::vector<FstabEntry>& entries, const std::vector<DiskFacts>& disks);

// One BLS entry file's keys (title, version, linux); kernel_present is left false.
BlsEntry parse_bls_entry(std::string_view text);

// Reads the facts of a system whose root is `root`; `boot` is a separate
// /boot file system's root, or nullptr when /boot lies on the root.
SystemFacts read_system_facts(const TargetRoot& root, const TargetRoot* boot = nullptr);

// The /boot mount point's fstab entry, if the system has one.
const FstabEntry* boot_entry(const SystemFacts& facts);

// Every installed system on the disks' partitions: each file system the
// tool can mount read-only (partitions the running system has mounted are
// left alone), for Btrfs its top level and every subvolume. A separate
// /boot that a system's fstab names is looked into as well. Every mount is
// read-only without log replay, below a fresh directory that is removed.
std::vector<SystemFacts> find_installed_systems(const std::vector<DiskFacts>& disks);

// Whether the file system (through `subvolume` for Btrfs) holds a system:
// a regular /etc/os-release or /etc/fstab. No value when it cannot be
// mounted read-only.
std::optional<bool> holds_installed_system(const std::string& device, const std::string& fstype,
                                           const std::optional<std::string>& subvolume);

// "device" or "device 子卷 name" of each system found, for messages.
std::vector<std::string> system_places(const std::vector<SystemFacts>& systems);

}  // namespace grub_repair
