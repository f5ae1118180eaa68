/*
 * Matches the lines of a crypttab text against one container and judges whether the name found can
 * be used. The match compares tags as text and reaches the running system only through the
 * resolver it is given. The last two functions supply its live inputs: the container's PARTUUID
 * and a resolver based on canonical paths.
 */
#include "storage/luks_mapping_name.h"

#include <filesystem>
#include <system_error>

#include "core/command_runner.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

bool names_by(const std::string& source, const std::string& tag, const std::string& link_dir,
              const std::string& value) {
    // Without this test a bare "PARTUUID=" would match a container that has no PARTUUID.
    if (value.empty()) return false;
    const std::string lower = to_lower_ascii(source);
    const std::string wanted = to_lower_ascii(value);
    // The source is lowercased as a whole, so `tag` and `link_dir` must be passed in lower case:
    // "UUID=AB-12" matches the value "ab-12".
    return lower == tag + wanted || lower == link_dir + wanted;
}

bool names_container(const std::string& source, const ContainerIdentity& container,
                     const DevicePathResolver& resolve) {
    if (names_by(source, "uuid=", "/dev/disk/by-uuid/", container.uuid)) return true;
    if (names_by(source, "partuuid=", "/dev/disk/by-partuuid/", container.partuuid)) return true;
    if (!starts_with(source, "/dev/") || container.device.empty()) return false;
    if (source == container.device) return true;
    if (!resolve) return false;
    const std::string here = resolve(source);
    // A path that does not resolve gives an empty string; without the first test two missing paths
    // would count as the same device.
    return !here.empty() && here == resolve(container.device);
}

}  // namespace

std::optional<std::string> crypttab_mapping_name(const std::string& crypttab, const ContainerIdentity& container,
                                                 const DevicePathResolver& resolve) {
    for (const std::string& line : split_lines(crypttab)) {
        const std::vector<std::string> fields = split_whitespace(line);
        if (fields.size() < 2 || starts_with(fields[0], "#")) continue;
        if (!names_container(fields[1], container, resolve)) continue;
        // The first matching line decides: an unusable name ends the search, and later lines for
        // the same container are not tried.
        if (!is_usable_mapping_name(fields[0])) return std::nullopt;
        return fields[0];
    }
    return std::nullopt;
}

bool is_usable_mapping_name(const std::string& name) {
    if (name.empty() || name.size() > 127 || name == "." || name == ".." || name[0] == '-') return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // "/" is not in the set, so a name such as "a/b" cannot lead into another directory.
        if (!plain && std::string("#+-.:=@_").find(c) == std::string::npos) return false;
    }
    return true;
}

std::string default_mapping_name(const std::string& uuid) { return "luks-" + uuid; }

ContainerIdentity live_container_identity(const std::string& device, const std::string& uuid) {
    ContainerIdentity identity{device, uuid, ""};
    CommandResult lsblk = run_command({"lsblk", "-dno", "PARTUUID", device}, "读取分区 UUID: " + device, 30);
    // On failure the PARTUUID stays empty, which names_by() treats as no match.
    if (lsblk.success) identity.partuuid = trim(lsblk.stdout_text);
    return identity;
}

std::string resolve_live_device_path(const std::string& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(path, error);
    return error ? std::string() : canonical.string();
}

}  // namespace grub_repair
