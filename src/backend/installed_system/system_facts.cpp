/*
 * Builds one record of boot facts from the files of an installed system. read_system_facts fetches
 * each file through a TargetRoot and hands its text to the parsers, which open nothing themselves
 * and keep no state between calls. A file that cannot be read leaves its fields at their defaults
 * instead of failing the whole read. resolve_fstab is a separate later step, since it needs the
 * collected disks; only after it does the entry from boot_entry carry a device, with which a
 * caller can open a separate /boot and read the facts again with that second root.
 */
#include "installed_system/system_facts.h"
#include "installed_system/os_prober.h"

#include <algorithm>
#include <map>

#include "core/text_util.h"

namespace grub_repair {
namespace {

// Takes off one pair of equal outer quotes; escapes inside are left as written. Blanks are trimmed
// first so that the quotes are the outermost characters, and the size test keeps a lone quote from
// matching itself.
std::string unquote(std::string value) {
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

std::string basename_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The version of a kernel image name, or no value.
std::optional<std::string> kernel_version(const std::string& name) {
    // A bare prefix is refused, so the version found is never empty: "vmlinuz-6.1.0-13-amd64"
    // gives "6.1.0-13-amd64", while plain "vmlinuz" gives no value.
    for (std::string_view prefix : {"vmlinuz-", "vmlinux-", "kernel-", "Image-"}) {
        if (starts_with(name, prefix) && name.size() > prefix.size()) return name.substr(prefix.size());
    }
    return std::nullopt;
}

std::optional<std::string> initramfs_version(const std::string& name) {
    // Must come before the prefix tests: "initramfs-linux-fallback.img" would otherwise yield the
    // version "linux-fallback" and a pair without a kernel.
    if (contains(name, "-fallback") || contains(name, "kdump")) return std::nullopt;
    if (starts_with(name, "initrd.img-")) return name.substr(11);
    // 14 is the length of "initramfs-" (10) plus ".img" (4). "initramfs-6.1.img" has 17
    // characters, so 3 are kept from position 10: "6.1".
    if (starts_with(name, "initramfs-") && name.ends_with(".img") && name.size() > 14)
        return name.substr(10, name.size() - 14);
    if (starts_with(name, "initrd-")) {
        std::string v = name.substr(7);
        // The suffix is optional here, and "initrd-.img" leaves nothing and so counts as no
        // initramfs.
        if (v.ends_with(".img")) v.resize(v.size() - 4);
        if (!v.empty()) return v;
    }
    return std::nullopt;
}

// fstab writes a blank in a field as \040 (and a tab as \011).
std::string decode_octal(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs the backslash and three digits. A first digit of at most 3 keeps the value within
        // one byte (\377 is 255); anything else is copied unchanged.
        if (text[i] == '\\' && text.size() - i >= 4 &&
            std::string("0123").find(text[i + 1]) != std::string::npos && text[i + 2] >= '0' && text[i + 2] <= '7' &&
            text[i + 3] >= '0' && text[i + 3] <= '7') {
            // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The three digits are then skipped, and
            // the loop's own step passes the backslash.
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

const char* const SPEC_TAGS[] = {"UUID=", "LABEL=", "PARTUUID=", "PARTLABEL="};

}  // namespace

// Keeps the pairs in file order, repeated keys included. Nothing is expanded: a value such as $X
// stays as text.
KeyValues parse_key_values(std::string_view text) {
    KeyValues values;
    for (const std::string& raw : split_lines(text)) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (starts_with(line, "export ")) line = trim(line.substr(7));
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string key = trim(line.substr(0, eq));
        // Drops shell code that happens to hold an equals sign: in 'if [ "$A" = "b" ]' the text
        // before it contains blanks, so it is no assignment.
        if (key.find_first_of(" \t") != std::string::npos) continue;
        values.emplace_back(key, unquote(line.substr(eq + 1)));
    }
    return values;
}

// An absent key and a key set to empty text both give "", so callers cannot tell them apart.
std::string value_of(const KeyValues& values, std::string_view key) {
    for (const auto& [k, v] : values)
        if (k == key) return v;
    return "";
}

std::vector<KernelPair> pair_kernels(const std::vector<std::string>& names) {
    // Keyed by version, so an image and its initramfs meet in whichever order they are listed, and
    // one without the other still gives a pair. The map also sets the output order, which is by
    // text: "6.10" comes before "6.9". If two images share a version, the one listed last stays.
    std::map<std::string, KernelPair> by_version;
    for (const std::string& name : names) {
        if (auto v = kernel_version(name)) {
            by_version[*v].version = *v;
            by_version[*v].kernel = name;
        } else if (auto iv = initramfs_version(name)) {
            by_version[*iv].version = *iv;
            by_version[*iv].initramfs = name;
        }
    }
    std::vector<KernelPair> pairs;
    for (auto& [version, pair] : by_version) pairs.push_back(pair);
    return pairs;
}

std::vector<std::string> kernels_in_grub_cfg(std::string_view cfg) {
    std::vector<std::string> versions;
    for (const std::string& line : split_lines(cfg)) {
        std::vector<std::string> words = split_whitespace(line);
        if (words.size() < 2) continue;
        if (words[0] != "linux" && words[0] != "linuxefi" && words[0] != "linux16") continue;
        std::string name = basename_of(words[1]);
        std::optional<std::string> v = kernel_version(name);
        // A name without a known prefix is kept whole, so "/boot/vmlinuz" is reported as "vmlinuz"
        // and not lost.
        std::string version = v ? *v : name;
        if (std::find(versions.begin(), versions.end(), version) == versions.end()) versions.push_back(version);
    }
    return versions;
}

bool grub_cfg_uses_bls(std::string_view cfg) {
    for (const std::string& line : split_lines(cfg)) {
        std::vector<std::string> words = split_whitespace(line);
        // Only the first word counts, so "insmod blscfg" alone does not make the answer true.
        if (!words.empty() && words[0] == "blscfg") return true;
    }
    return false;
}

std::vector<FstabEntry> parse_fstab(std::string_view text) {
    std::vector<FstabEntry> entries;
    for (const std::string& line : split_lines(text)) {
        std::vector<std::string> f = split_whitespace(line);
        // A line needs at least a spec and a mount point. The test for an empty list must stay
        // first, as the next one reads the first word.
        if (f.empty() || f[0][0] == '#' || f.size() < 2) continue;
        FstabEntry e;
        e.spec = f[0];
        e.mountpoint = f[1];
        if (f.size() > 2) e.fstype = f[2];
        if (f.size() > 3) e.options = f[3];
        entries.push_back(std::move(e));
    }
    return entries;
}

void resolve_fstab(std::vector<FstabEntry>& entries, const std::vector<DiskFacts>& disks) {
    // Partitions of all disks are searched before any volume, and the first match wins. An empty
    // result means no match.
    auto find_by = [&disks](auto matches) -> std::string {
        for (const DiskFacts& d : disks)
            for (const PartitionFacts& p : d.partitions)
                if (matches(p)) return p.device;
        for (const DiskFacts& d : disks)
            for (const PartitionFacts& v : d.volumes)
                if (matches(v)) return v.device;
        return "";
    };
    for (FstabEntry& e : entries) {
        if (e.fstype == "swap" && e.spec == "none") continue;
        std::string tag, value;
        for (const char* t : SPEC_TAGS) {
            if (starts_with(e.spec, t)) {
                // The tag is stored without its equals sign, so "UUID=" becomes "UUID", the form
                // compared below.
                tag = std::string(t, std::string_view(t).size() - 1);
                value = decode_octal(unquote(e.spec.substr(std::string_view(t).size())));
            }
        }
        for (const char* dir : {"/dev/disk/by-uuid/", "/dev/disk/by-label/", "/dev/disk/by-partuuid/",
                                "/dev/disk/by-partlabel/"}) {
            if (!starts_with(e.spec, dir)) continue;
            // "/dev/disk/by-" has 13 characters. In "/dev/disk/by-uuid/AB" the next slash is at
            // 17, so 4 characters are taken: "uuid". In upper case this equals the tag form, and
            // both spellings share one lookup.
            std::string kind = e.spec.substr(13, e.spec.find('/', 13) - 13);  // "uuid", "label", ...
            tag = to_upper_ascii(kind);
            value = e.spec.substr(std::string_view(dir).size());
        }
        if (!tag.empty()) {
            std::string found;
            // The tests for empty fields keep a bare "UUID=" from matching a partition that has
            // none. UUIDs are compared without regard to case and labels exactly; for PARTUUID
            // only the fstab side is lowered, so the collected value must already be in lower
            // case.
            if (tag == "UUID") found = find_by([&](const PartitionFacts& p) { return !p.uuid.empty() && to_lower_ascii(p.uuid) == to_lower_ascii(value); });
            if (tag == "LABEL") found = find_by([&](const PartitionFacts& p) { return !p.label.empty() && p.label == value; });
            if (tag == "PARTUUID") found = find_by([&](const PartitionFacts& p) { return !p.partuuid.empty() && p.partuuid == to_lower_ascii(value); });
            if (tag == "PARTLABEL") found = find_by([&](const PartitionFacts& p) { return !p.partlabel.empty() && p.partlabel == value; });
            e.device = found;
            // A tag always gets a definite yes or no, unlike a /dev path, which stays without a
            // value when it is not found.
            e.resolves = !found.empty();
        } else if (starts_with(e.spec, "/dev/")) {
            std::string found = find_by([&](const PartitionFacts& p) { return p.device == e.spec; });
            // A whole disk is accepted too, for a file system that lies directly on it without a
            // partition table.
            if (!found.empty() || find_disk(disks, e.spec)) {
                e.device = found.empty() ? e.spec : found;
                e.resolves = true;
            }
            // Logical volumes, mappings and other paths: cannot tell here.
        }
    }
}

BlsEntry parse_bls_entry(std::string_view text) {
    BlsEntry entry;
    for (const std::string& line : split_lines(text)) {
        std::string l = trim(line);
        size_t space = l.find_first_of(" \t");
        // A key without a value has no blank after trimming and is skipped, so it cannot clear a
        // field set earlier.
        if (l.empty() || l[0] == '#' || space == std::string::npos) continue;
        std::string key = l.substr(0, space), value = trim(l.substr(space));
        if (key == "title") entry.title = value;
        else if (key == "version") entry.version = value;
        else if (key == "linux") entry.linux = value;
    }
    return entry;
}

// Leaves device, subvolume and boot_device empty and the fstab unresolved; the caller fills them
// in.
SystemFacts read_system_facts(const TargetRoot& root, const TargetRoot* boot) {
    SystemFacts facts;
    if (auto os = read_target_file(root, "/etc/os-release")) {
        facts.has_os_release = true;
        KeyValues kv = parse_key_values(*os);
        facts.os_id = value_of(kv, "ID");
        facts.os_name = value_of(kv, "PRETTY_NAME");
        if (facts.os_name.empty()) facts.os_name = value_of(kv, "NAME");
        facts.os_version = value_of(kv, "VERSION_ID");
    } else if (auto os = read_target_file(root, "/usr/lib/os-release")) {
        // has_os_release stays false on this path, so is_system() then rests on the fstab alone.
        KeyValues kv = parse_key_values(*os);
        facts.os_id = value_of(kv, "ID");
        facts.os_name = value_of(kv, "PRETTY_NAME");
        facts.os_version = value_of(kv, "VERSION_ID");
    }
    if (auto host = read_target_file(root, "/etc/hostname")) facts.hostname = trim(*host);
    facts.has_os_prober = find_os_prober(root).has_value();
    if (auto fstab = read_target_file(root, "/etc/fstab")) {
        facts.has_fstab = true;
        facts.fstab = parse_fstab(*fstab);
    }
    if (auto grub = read_target_file(root, "/etc/default/grub")) facts.default_grub = parse_key_values(*grub);
    if (auto modules = list_target_dir(root, "/usr/lib/modules")) {
        facts.module_versions = *modules;
        std::sort(facts.module_versions.begin(), facts.module_versions.end());
    }

    // /boot: the root's own directory, or the top of a separate file system.
    const TargetRoot& boot_root = boot ? *boot : root;
    // Prefix for the paths below: grub.cfg is "/boot/grub/grub.cfg" on the root but
    // "/grub/grub.cfg" on a separate file system.
    const std::string boot_dir = boot ? "" : "/boot";
    if (auto names = list_target_dir(boot_root, boot_dir.empty() ? "/" : boot_dir)) {
        std::vector<std::string> files;
        for (const std::string& name : *names)
            if (target_is_file(boot_root, boot_dir + "/" + name)) files.push_back(name);
        facts.kernels = pair_kernels(files);
    }
    for (const char* dir : {"grub", "grub2"}) {
        if (auto cfg = read_target_file(boot_root, boot_dir + "/" + dir + "/grub.cfg")) {
            // Stored as the installed system sees it, with /boot in front even when read from a
            // separate file system. The first directory with a readable file wins, so grub goes
            // before grub2.
            facts.grub_cfg = std::string("/boot/") + dir + "/grub.cfg";
            facts.grub_cfg_kernels = kernels_in_grub_cfg(*cfg);
            facts.grub_cfg_uses_bls = grub_cfg_uses_bls(*cfg);
            break;
        }
    }
    if (auto entries = list_target_dir(boot_root, boot_dir + "/loader/entries")) {
        std::vector<std::string> names = *entries;
        // Sorted so that the entries come out in the same order whatever the directory listing
        // gives.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (!name.ends_with(".conf")) continue;
            auto text = read_target_file(boot_root, boot_dir + "/loader/entries/" + name);
            if (!text) continue;
            BlsEntry entry = parse_bls_entry(*text);
            entry.file = name;
            if (!entry.linux.empty()) {
                // BLS paths are relative to the file system that holds the entries.
                std::string path = entry.linux;
                // With /boot on the root, "/vmlinuz-6.1" and "vmlinuz-6.1" both become
                // "/boot/vmlinuz-6.1", while a path already below /boot is kept. Only the path
                // checked changes; entry.linux keeps its text.
                if (!boot && !starts_with(path, "/boot/")) path = "/boot" + (starts_with(path, "/") ? path : "/" + path);
                entry.kernel_present = target_is_file(boot_root, path);
            }
            facts.bls_entries.push_back(std::move(entry));
        }
    }
    return facts;
}

// The pointer leads into facts.fstab, so it is valid only while that vector is neither changed nor
// replaced. The first matching entry is returned.
const FstabEntry* boot_entry(const SystemFacts& facts) {
    for (const FstabEntry& e : facts.fstab)
        if (e.mountpoint == "/boot") return &e;
    return nullptr;
}

}  // namespace grub_repair
