// The name a LUKS container's mapping gets: the one the installed system's
// /etc/crypttab gives it, so that what runs inside that system (the
// initramfs tools above all) finds its container under the name it knows;
// luks-<UUID> when the crypttab does not name it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace grub_repair {

// How the running system knows one container.
struct ContainerIdentity {
    std::string device;    // /dev/vdb3
    std::string uuid;      // of the LUKS header
    std::string partuuid;  // of its GPT partition; empty when it has none
};

// Resolves a device path as the running system sees it (symbolic links
// followed); empty when it does not exist.
using DevicePathResolver = std::function<std::string(const std::string& path)>;

// The name the first active line of `crypttab` whose source is this
// container gives it: by UUID= or /dev/disk/by-uuid/, PARTUUID= or
// /dev/disk/by-partuuid/, or a device path that leads to the same device
// here. No value when no line names it, or the line's name is no name
// device-mapper takes (the crypttab is the installed system's, read as
// outside input).
std::optional<std::string> crypttab_mapping_name(const std::string& crypttab, const ContainerIdentity& container,
                                                 const DevicePathResolver& resolve);

// A name device-mapper takes and that stays below /dev/mapper: letters,
// digits and "#+-.:=@_", at most 127 bytes, not "." or "..", and not
// starting with "-" (it would read as an option).
bool is_usable_mapping_name(const std::string& name);

// The name the tool gives a container that the crypttab does not name.
std::string default_mapping_name(const std::string& uuid);

// The container as the running system knows it: its PARTUUID from lsblk.
ContainerIdentity live_container_identity(const std::string& device, const std::string& uuid);

// The running system's view of a path: the canonical path of what exists.
std::string resolve_live_device_path(const std::string& path);

}  // namespace grub_repair
