// A target on encrypted disks: which LUKS container holds its /boot and its
// root, and whether GRUB and the initramfs were told so. GRUB reads /boot
// itself, before any system runs: /boot inside a container is bootable
// only with GRUB_ENABLE_CRYPTODISK=y in the target's GRUB settings (and a
// key slot GRUB can open); a root inside a container needs its line in
// /etc/crypttab, or the initramfs cannot unlock it.
#pragma once

#include <optional>
#include <string>

#include "core/op_result.h"
#include "installed_system/target.h"

namespace grub_repair {

struct LuksContainer {
    std::string device;  // /dev/vdb3
    std::string uuid;    // of the LUKS header
};

// The LUKS container that `device` lies in (through a mapping, and logical
// volumes on it), from lsblk's inverse tree; no value when none. Only a
// device below /dev/mapper (or a /dev/dm-N) is looked at: a partition lies
// in no container.
std::optional<LuksContainer> luks_container_of(const std::string& device);

// GRUB_ENABLE_CRYPTODISK=y in /etc/default/grub or /etc/default/grub.d/*.cfg.
bool grub_cryptodisk_enabled(const Target& target);

// An active line of /etc/crypttab whose source names the container (by
// UUID or by its device path) under a usable mapping name.
bool crypttab_names(const Target& target, const LuksContainer& container);

// Logs the situation of an encrypted target. False, with the text, when
// /boot lies in a container and GRUB is not told to open it: installing
// GRUB then would leave a system that cannot boot.
OpResult check_encrypted_boot(const Target& target);

}  // namespace grub_repair
