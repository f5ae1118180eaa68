#include "installed_system/bls_entry_text.h"

#include <fmt/format.h>

#include "installed_system/distro_detect.h"
#include "installed_system/fstab_root.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

// The text between the line's first "=" and the next one, trimmed, then
// without double quotes at either end.
std::string os_release_value(const std::string& line) {
    size_t start = line.find('=') + 1;
    size_t end = line.find('=', start);
    std::string value = trim(std::string_view(line).substr(start, end == std::string::npos ? end : end - start));
    size_t b = value.find_first_not_of('"');
    if (b == std::string::npos) return "";
    size_t e = value.find_last_not_of('"');
    return value.substr(b, e - b + 1);
}

}  // namespace

OsIdentity parse_os_identity(std::string_view os_release_text) {
    OsIdentity identity;
    for (const auto& line : split_lines(fold_line_ends(os_release_text))) {
        if (starts_with(line, "NAME=")) {
            identity.name = os_release_value(line);
        } else if (starts_with(line, "VERSION_ID=")) {
            identity.version = os_release_value(line);
        }
    }
    return identity;
}

std::string bls_title(const OsIdentity& identity) {
    return identity.version.empty() ? identity.name : identity.name + " " + identity.version;
}

std::string bls_machine_id(const std::optional<std::string>& machine_id_text) {
    if (!machine_id_text) return "unknown";
    std::string id = trim(*machine_id_text);
    // The id becomes part of the entry's file name: a slash or NUL would
    // move the file elsewhere or cut its name short.
    if (id.empty() || id.find_first_of(std::string_view("/\0", 2)) != std::string::npos) return "unknown";
    return id;
}

std::string bls_entry_text(const std::string& kernel_ver, const std::string& title, const std::string& root_device,
                           const std::string& distro_type, const std::optional<std::string>& root_subvolume) {
    std::string options = "options root=" + root_device + " ro";
    if (root_subvolume && !root_subvolume->empty()) {
        // The kernel reads a word in double quotes as one parameter.
        const std::string flags = "rootflags=subvol=" + *root_subvolume;
        options += " " + (flags.find_first_of(" \t") == std::string::npos ? flags : "\"" + flags + "\"");
    }
    if (is_redhat_family(distro_type)) {
        options += " crashkernel=auto";
        // The LVM words name the volume group of the default layout only.
        if (root_device == DEFAULT_ROOT_DEVICE) options += " resume=/dev/mapper/cl-swap rd.lvm.lv=cl/root rd.lvm.lv=cl/swap";
        options += " rhgb quiet";
    }
    return fmt::format("title {} ({})\nversion {}\nlinux /vmlinuz-{}\ninitrd /initramfs-{}.img\n{}\n", title, kernel_ver,
                       kernel_ver, kernel_ver, kernel_ver, options);
}

}  // namespace grub_repair
