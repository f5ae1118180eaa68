/*
 * Collects what can be learned about how the machine boots, turns it into an ordered JSON document
 * and prints that document as Chinese text. The text is made from the JSON and not from the
 * collected facts, so an anonymized document goes through the same printer. Anonymizing changes
 * the document in place: a first walk gives sensitive values their placeholders, a second walk
 * replaces them, and both share one Placeholders object. It therefore has to happen after
 * report_to_json and before the printing. Empty strings become null in many fields, and the
 * printer shows those as "-" or a word of its own.
 */
#include "run/report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "core/log.h"
#include "core/shown_values.h"
#include "core/text_util.h"
#include "platform/platform_probes.h"
#include "run/other_systems.h"
#include "storage/esp_loaders.h"
#include "storage/readonly_mount.h"

namespace grub_repair {
namespace {

using ojson = nlohmann::ordered_json;

// Null stands for "not known or not there", so a reader of the document need not treat an empty
// string as a special case; str() turns it back into a dash.
ojson text_or_null(const std::string& text) { return text.empty() ? ojson(nullptr) : ojson(text); }

// Partition types by GPT type GUID or MBR type code: the name tools print
// for them, which the document keeps, and the text's Chinese for the names
// where a word is more than a name (null: the text says the name).
struct PartitionTypeName {
    const char* type;
    const char* name;
    const char* text;
};

// Types are compared as exact text, which is why "0x7" and "0x07" have a row each. type_name_text
// looks rows up by name, so rows sharing a name, such as the two "EFI System" ones, must carry the
// same Chinese text.
const PartitionTypeName PARTITION_TYPES[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System", "EFI 系统分区"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot", "BIOS 启动分区"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem", "Linux 文件系统"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)", "Linux 根分区 (x86-64)"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot", "Linux 扩展启动分区"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap", "Linux 交换分区"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM", nullptr},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID", nullptr},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data", "Microsoft 基本数据分区"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved", "Microsoft 保留分区"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery", "Windows 恢复分区"},
    {"0x83", "Linux", nullptr},
    {"0x82", "Linux swap", "Linux 交换分区"},
    {"0x8e", "Linux LVM", nullptr},
    {"0xef", "EFI System", "EFI 系统分区"},
    {"0x7", "NTFS/exFAT", nullptr},
    {"0x07", "NTFS/exFAT", nullptr},
    {"0xb", "FAT32", nullptr},
    {"0xc", "FAT32 (LBA)", nullptr},
    {"0x5", "Extended", "扩展分区"},
    {"0xf", "Extended (LBA)", "扩展分区 (LBA)"},
    {"0xfd", "Linux RAID", nullptr},
    {"0xee", "GPT protective", "GPT 保护分区"},
};

// An unlisted type gives "", which disk_json writes as null; the printer then falls back to the
// raw type.
std::string type_name(const std::string& type) {
    for (const PartitionTypeName& t : PARTITION_TYPES)
        if (type == t.type) return t.name;
    return "";
}

ojson live_json(const LiveFacts& live) {
    ojson j;
    j["firmware"] = live.uefi ? "uefi" : "bios";
    j["efi_bits"] = live.efi_bits;
    j["cpu_arch"] = live.cpu_arch;
    // The known flag is tested first, since secure_boot means nothing when the state could not be
    // read.
    j["secure_boot"] = !live.secure_boot_known ? "unknown" : live.secure_boot ? "enabled" : "disabled";
    j["live"] = live.live;
    return j;
}

// Partitions and volumes go into separate arrays. A volume has no number, type or partition UUID;
// its "on" field names the device that holds it.
ojson disk_json(const DiskFacts& d) {
    ojson j;
    j["device"] = d.device;
    j["table"] = text_or_null(d.table);
    j["size_bytes"] = d.size_bytes;
    j["model"] = text_or_null(d.model);
    j["serial"] = text_or_null(d.serial);
    j["boot_code"] = std::string(boot_code_name(d.boot_code));
    j["bios_boot_partition"] = d.has_bios_boot_partition();
    ojson parts = ojson::array();
    for (const PartitionFacts& p : d.partitions) {
        ojson pj;
        pj["device"] = p.device;
        pj["number"] = p.number;
        pj["type"] = text_or_null(p.type);
        pj["type_name"] = text_or_null(type_name(p.type));
        pj["fstype"] = text_or_null(p.fstype);
        pj["size_bytes"] = p.size_bytes;
        pj["label"] = text_or_null(p.label);
        pj["uuid"] = text_or_null(p.uuid);
        pj["partlabel"] = text_or_null(p.partlabel);
        pj["partuuid"] = text_or_null(p.partuuid);
        pj["mountpoint"] = text_or_null(p.mountpoint);
        pj["esp"] = p.is_esp();
        pj["bios_boot"] = p.is_bios_boot();
        parts.push_back(pj);
    }
    j["partitions"] = parts;
    ojson volumes = ojson::array();
    for (const PartitionFacts& v : d.volumes) {
        ojson vj;
        vj["device"] = v.device;
        vj["on"] = v.holder;
        vj["fstype"] = text_or_null(v.fstype);
        vj["size_bytes"] = v.size_bytes;
        vj["label"] = text_or_null(v.label);
        vj["uuid"] = text_or_null(v.uuid);
        vj["mountpoint"] = text_or_null(v.mountpoint);
        volumes.push_back(vj);
    }
    j["volumes"] = volumes;
    return j;
}

ojson esp_json(const EspFacts& e) {
    // Whose each image is: nothing is "ours" in the report (no system is
    // being repaired).
    const std::vector<ClassifiedFile> owners = classify_esp_files(esp_files_of(e), EspLoaderContext{});
    ojson j;
    j["device"] = e.device;
    j["fstype"] = text_or_null(e.fstype);
    j["fat"] = e.is_fat;
    j["free_bytes"] = e.free_bytes ? ojson(*e.free_bytes) : ojson(nullptr);
    j["error"] = text_or_null(e.error);
    ojson images = ojson::array();
    for (size_t n = 0; n < e.images.size(); ++n) {
        const EfiImage& i = e.images[n];
        const ClassifiedFile& c = owners[n];
        // A braced list made up of pairs that start with a string becomes a JSON object, so this
        // appends one object per image.
        images.push_back({{"path", i.path},
                          {"size_bytes", i.size_bytes},
                          {"kind", std::string(efi_image_kind_name(i.kind))},
                          {"owner", std::string(loader_owner_name(c.owner))},
                          {"owner_dir", text_or_null(c.owner_dir)}});
    }
    j["images"] = images;
    return j;
}

// Finds the partition on which a firmware entry's loader file really exists. The entry's partition
// UUID picks the partition, then the ESP facts of the same device must contain the file. It
// returns "" when the entry names no partition or no file, when the disk is absent, or when the
// file is gone; the printer shows these as "文件未找到".
std::string entry_found_on(const BootFacts& facts, const FirmwareEntry& entry) {
    if (entry.partuuid.empty() || entry.file.empty()) return "";
    for (const DiskFacts& d : facts.disks)
        for (const PartitionFacts& p : d.partitions) {
            if (p.partuuid != entry.partuuid) continue;
            for (const EspFacts& e : facts.esps)
                if (e.device == p.device && e.find(entry.file)) return p.device;
        }
    return "";
}

ojson firmware_json(const BootFacts& facts) {
    ojson j;
    j["available"] = facts.firmware.available;
    j["order"] = facts.firmware.order;
    ojson entries = ojson::array();
    for (const FirmwareEntry& e : facts.firmware.entries) {
        entries.push_back({{"id", e.id},
                           {"active", e.active},
                           {"label", e.label},
                           {"partuuid", text_or_null(e.partuuid)},
                           {"file", text_or_null(e.file)},
                           {"found_on", text_or_null(entry_found_on(facts, e))}});
    }
    j["entries"] = entries;
    return j;
}

// Writes one installed system. "os_release" is kept apart from the distribution fields, so a
// system with that file but without a name in it can still be told from one without the file.
ojson system_json(const SystemFacts& s) {
    ojson j;
    j["device"] = s.device;
    j["subvolume"] = text_or_null(s.subvolume);
    j["boot_device"] = text_or_null(s.boot_device);
    j["distribution"] = {{"id", text_or_null(s.os_id)}, {"name", text_or_null(s.os_name)}, {"version", text_or_null(s.os_version)}};
    j["os_release"] = s.has_os_release;
    j["hostname"] = text_or_null(s.hostname);
    ojson kernels = ojson::array();
    for (const KernelPair& k : s.kernels)
        kernels.push_back({{"version", k.version}, {"kernel", text_or_null(k.kernel)}, {"initramfs", text_or_null(k.initramfs)}});
    j["kernels"] = kernels;
    j["module_versions"] = s.module_versions;
    // A system without grub.cfg gets null in place of an object; the printer tests for null before
    // it reads the path and kernels.
    if (s.grub_cfg.empty()) {
        j["grub_cfg"] = nullptr;
    } else {
        j["grub_cfg"] = {{"path", s.grub_cfg}, {"kernels", s.grub_cfg_kernels}, {"uses_bls", s.grub_cfg_uses_bls}};
    }
    // Starts as an object so that a system without settings writes {} and not null.
    ojson grub = ojson::object();
    for (const auto& [k, v] : s.default_grub) grub[k] = v;
    j["default_grub"] = grub;
    ojson fstab = ojson::array();
    for (const FstabEntry& e : s.fstab) {
        // "resolves" has three values: true, false, and null when it could not be decided. Folding
        // null into false would report a missing device nobody has established.
        fstab.push_back({{"spec", e.spec},
                         {"mountpoint", e.mountpoint},
                         {"fstype", e.fstype},
                         {"options", e.options},
                         {"device", text_or_null(e.device)},
                         {"resolves", e.resolves ? ojson(*e.resolves) : ojson(nullptr)}});
    }
    j["fstab"] = fstab;
    ojson bls = ojson::array();
    for (const BlsEntry& e : s.bls_entries)
        bls.push_back({{"file", e.file}, {"title", e.title}, {"version", e.version}, {"linux", e.linux}, {"kernel_present", e.kernel_present}});
    j["bls_entries"] = bls;
    return j;
}

// ---- anonymizing -------------------------------------------------------------

class Placeholders {
public:
    // Gives a value its placeholder, making one at first sight and returning the same one
    // afterwards. Numbers count per kind, so the second different label is "LABEL-2". The kind is
    // part of the key, which lets one word be both a label and a host name. UUIDs are keyed in
    // lower case, so two spellings of one UUID share a name.
    std::string get(const std::string& kind, const std::string& value) {
        const std::string key = kind + "\n" + (kind == "UUID" ? to_lower_ascii(value) : value);
        auto it = names_.find(key);
        if (it != names_.end()) return it->second;
        const std::string name = kind + "-" + std::to_string(++counts_[kind]);
        names_.emplace(key, name);
        // UUIDs are kept apart because they are replaced without regard to case, while the other
        // values match exactly and on word boundaries.
        if (kind == "UUID") uuids_.emplace_back(value, name);
        else values_.emplace_back(value, name);
        return name;
    }
    // Every label, serial, host and user name seen, longest first, with the
    // forms other tools escape them in: LVM doubles a "-" in /dev/mapper
    // names, udev writes a blank as \x20, mountinfo as \040.
    std::vector<std::pair<std::string, std::string>> values() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [value, name] : values_) {
            out.emplace_back(value, name);
            // A label "my-disk" also yields "my--disk", and "My Data" also yields "My\x20Data" and
            // "My\040Data", all with the label's own placeholder. A form equal to the value is not
            // added twice.
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"-", "--"}, {" ", "\\x20"}, {" ", "\\040"}}) {
                std::string escaped;
                for (char c : value) escaped += std::string(1, c) == from ? to : std::string(1, c);
                if (escaped != value) out.emplace_back(escaped, name);
            }
        }
        // Longest first, so that with "photos" and "photos-2020" the longer one is replaced before
        // the shorter could break it up.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        return out;
    }
    // Every UUID seen, longest first, to replace inside longer texts.
    std::vector<std::pair<std::string, std::string>> uuids() const {
        auto out = uuids_;
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        return out;
    }

private:
    std::map<std::string, std::string> names_;
    std::map<std::string, int> counts_;
    std::vector<std::pair<std::string, std::string>> uuids_;
    std::vector<std::pair<std::string, std::string>> values_;
};

// JSON keys whose whole value is sensitive. A new field of this sort has to be added here, or its
// value is treated as free text. "label" has one exception: inside "entries" it is a firmware
// entry's title.
const std::set<std::string> UUID_KEYS = {"uuid", "partuuid"};
const std::set<std::string> LABEL_KEYS = {"label", "partlabel"};

// User names in the paths a desktop mounts at or keeps homes in, and in a
// network mount's options; the servers of network file systems
// (//server/share, server:/path, user@server:/path).
const std::regex USER_PATH("(?:/run)?/media/([^/\\s\"']+)/|/home/([^/\\s\"']+)");
// The option must stand at the start or after a comma or blank, so a longer option name that
// merely ends in "user" does not match.
const std::regex USER_OPTION("(?:^|[,\\s])(?:user|username)=([^,\\s\"']+)");
// The name before an "@". At least one character is needed there, so a Btrfs option like
// "subvol=@home" gives no user name.
const std::regex USER_AT("(?:^|[\\s\"'=])([A-Za-z0-9._-]+)@[A-Za-z0-9]");
const std::regex NETWORK_SPEC(
    "(?:^|[\\s\"'=@])//([^/\\s\"']+)/|(?:^|[\\s\"'=@])([A-Za-z0-9][A-Za-z0-9.-]*):/(?!/)");
// A volume group's name where it shows: /dev/mapper/<vg>-<lv> (a "-" in
// either name doubled), /dev/<vg>/<lv> of fstab and the kernel's rd.lvm
// options. Installers name groups after the host: fedora_<host>.
const std::regex MAPPER_NAME("/dev/mapper/([A-Za-z0-9+_.-]+)");
const std::regex LVM_OPTION("rd\\.lvm\\.(?:lv|vg)=([A-Za-z0-9+_.-]+)");

// Takes what follows the first underscore as the host: "fedora_mypc" gives "mypc". A group without
// an underscore, or with nothing after it, adds no name.
void collect_host_of_group(const std::string& group, Placeholders& names) {
    const size_t underscore = group.find('_');
    if (underscore == std::string::npos || underscore + 1 >= group.size()) return;
    names.get("HOST", group.substr(underscore + 1));
}

// The volume group of a /dev/mapper name: up to the first "-" that is not
// doubled; "" for a name without one (a LUKS mapping "sda3_crypt").
std::string group_of_mapper_name(const std::string& name) {
    // "fedora_my--pc-root" gives "fedora_my-pc": the doubled dash is put back to one and both its
    // characters are consumed, then the single dash ends the group. The loop reaching its end
    // means no single dash was found, so the name is no group and volume pair.
    std::string group;
    for (size_t at = 0; at < name.size(); ++at) {
        if (name[at] != '-') {
            group += name[at];
        } else if (at + 1 < name.size() && name[at + 1] == '-') {
            group += '-';
            ++at;
        } else {
            return group;
        }
    }
    return "";
}

// Calls collect for each match in turn. The match points into text, so collect must copy what it
// wants to keep.
template <class Collect>
void each_match(const std::string& text, const std::regex& pattern, Collect collect) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
        collect(*it);
}

void collect_in_text(const std::string& text, Placeholders& names) {
    // USER_PATH and NETWORK_SPEC have two alternatives with one group each, and one of the two is
    // set in a match.
    auto first_group = [](const std::smatch& m) { return m[1].matched ? m[1].str() : m[2].str(); };
    each_match(text, USER_PATH, [&](const std::smatch& m) { names.get("USER", first_group(m)); });
    each_match(text, USER_OPTION, [&](const std::smatch& m) { names.get("USER", m[1].str()); });
    each_match(text, USER_AT, [&](const std::smatch& m) { names.get("USER", m[1].str()); });
    each_match(text, NETWORK_SPEC, [&](const std::smatch& m) { names.get("HOST", first_group(m)); });
    each_match(text, MAPPER_NAME,
               [&](const std::smatch& m) { collect_host_of_group(group_of_mapper_name(m[1].str()), names); });
    each_match(text, LVM_OPTION, [&](const std::smatch& m) {
        const std::string value = m[1].str();
        collect_host_of_group(value.substr(0, value.find('/')), names);
    });
}

// First pass: every value of a UUID, label, serial or host name field gets
// its placeholder, in document order; then the user, host and server names
// that texts hold.
void collect_sensitive(const ojson& node, const std::string& key, const std::string& parent, Placeholders& names) {
    // Array items inherit the key and parent of their array. A firmware entry's label therefore
    // arrives with key "label" and parent "entries", though an array lies between them, and that
    // is how it is told from a partition's label.
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) collect_sensitive(it.value(), it.key(), key, names);
    } else if (node.is_array()) {
        for (const ojson& item : node) collect_sensitive(item, key, parent, names);
    } else if (node.is_string()) {
        const std::string value = node.get<std::string>();
        if (value.empty()) return;
        // The order decides the kind. A firmware entry's label fails the second test and is
        // searched as text, since it is usually a system's name. Type fields are left out because
        // their GUIDs are the same on every machine.
        if (UUID_KEYS.count(key)) names.get("UUID", value);
        else if (LABEL_KEYS.count(key) && parent != "entries") names.get("LABEL", value);
        else if (key == "serial") names.get("SERIAL", value);
        else if (key == "hostname") names.get("HOST", value);
        else if (key != "type" && key != "type_name") collect_in_text(value, names);
    }
}

// Searches a lower-case copy but edits the real text, which keeps the case of everything around a
// match.
std::string replace_all_nocase(std::string text, const std::string& needle, const std::string& with) {
    if (needle.empty()) return text;
    const std::string lower_needle = to_lower_ascii(needle);
    std::string lower = to_lower_ascii(text);
    for (size_t at = lower.find(lower_needle); at != std::string::npos; at = lower.find(lower_needle, at + with.size())) {
        // Both strings get the same edit so that their offsets stay equal. The search resumes
        // behind the placeholder, so inserted text is not searched again.
        text.replace(at, needle.size(), with);
        lower.replace(at, needle.size(), with);
    }
    return text;
}

// UUID-shaped texts that no field named (an fstab line for a disk that is
// not there, a kernel option): 8-4-4-4-12 hex digits, or FAT's XXXX-XXXX.
const std::regex LOOSE_UUID("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}|\\b[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}\\b");

// Bytes of multi-byte UTF-8 characters count as word characters too. The cast is needed because
// isalnum is undefined for negative char values.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80); }

// `value` wherever it stands on its own (not inside a longer word): a label
// "photos" leaves "myphotos" alone but goes in "/media/alice/photos".
std::string replace_bounded(std::string text, const std::string& value, const std::string& with) {
    if (value.empty()) return text;
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
        // A side is blocked only if the neighbour and the value's own edge are both word
        // characters. In "myphotos" the "y" blocks "photos"; in "/photos" the slash does not. A
        // value that itself starts with a sign needs no boundary on that side.
        const bool starts = at == 0 || !is_word_char(text[at - 1]) || !is_word_char(value.front());
        const size_t end = at + value.size();
        const bool ends = end == text.size() || !is_word_char(text[end]) || !is_word_char(value.back());
        if (starts && ends) {
            text.replace(at, value.size(), with);
            at += with.size();
        } else {
            // Moves on by one character and not by the value's length, so an overlapping later
            // match is still found.
            at += 1;
        }
    }
    return text;
}

// Names that a machine does not give away: left in free text (a label
// "EFI" must not turn /EFI/ubuntu into a placeholder, nor a live system's
// user "ubuntu" the distribution's loader directory), replaced in their own
// fields all the same. A one-letter name is no name either.
const std::set<std::string> COMMON_WORDS = {"efi",  "esp",     "system",  "boot",   "root",   "home",
                                            "swap", "recovery", "data",   "var",    "usr",    "tmp",
                                            "windows", "ubuntu", "fedora", "debian", "user",   "live",
                                            "localhost"};
// Sizes are in bytes, so a single Chinese character is not taken for a one-letter name. Case is
// ignored: "EFI" and "efi" are both common.
bool is_common_word(const std::string& value) { return value.size() < 2 || COMMON_WORDS.count(to_lower_ascii(value)); }

// /dev/disk/by-id names carry the model and serial: the whole name goes,
// a partition's "-partN" stays.
const std::regex BY_ID("/dev/disk/by-id/([^\\s\"'/,）]+?)(?=-part[0-9]+|[\\s\"'/,）]|$)");

// A desktop's mount point /media/<user>/<label> (or /run/media/...): both
// names go, whatever they are; a label may hold blanks.
const std::regex DESKTOP_MOUNT("^((?:/run)?/media/)([^/]+)/(.+)$");

// Replaces in stages whose order matters: whole by-id names, known names, known UUIDs, unknown
// UUIDs, then labels behind a tag. New values met on the way also get placeholders, so a later
// text with the same value gets the same one.
std::string anonymize_text(std::string text, Placeholders& names) {
    {
        std::string out;
        size_t last = 0;
        // Runs first, while the name is still whole, so a serial inside it has not yet been
        // swapped for its own placeholder. "/dev/disk/by-id/ata-X_123-part1" becomes
        // "/dev/disk/by-id/ID-1-part1". The iterators point into text, so the result is built in
        // out and assigned after the loop.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), BY_ID); it != std::sregex_iterator(); ++it) {
            const size_t at = static_cast<size_t>(it->position(1));
            out += text.substr(last, at - last) + names.get("ID", (*it)[1].str());
            last = at + static_cast<size_t>(it->length(1));
        }
        text = out + text.substr(last);
    }
    for (const auto& [value, name] : names.values()) {
        // The skip applies to free text; a common word behind "LABEL=" is still replaced in the
        // last stage.
        if (is_common_word(value)) continue;
        text = replace_bounded(text, value, name);
    }
    for (const auto& [value, name] : names.uuids()) text = replace_all_nocase(text, value, name);
    std::string out;
    // Comes after the known UUIDs, which by now are placeholders this pattern cannot match. What
    // is left gets a new number, and the copy in out keeps text unchanged under the iterators.
    auto begin = std::sregex_iterator(text.begin(), text.end(), LOOSE_UUID);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        out += text.substr(last, static_cast<size_t>(it->position()) - last);
        out += names.get("UUID", it->str());
        last = static_cast<size_t>(it->position() + it->length());
    }
    out += text.substr(last);
    // Labels inside texts only where a label is named as such.
    for (const char* tag : {"LABEL=", "PARTLABEL=", "/dev/disk/by-label/", "/dev/disk/by-partlabel/"}) {
        for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
            size_t start = at + std::string_view(tag).size();
            size_t end = out.find_first_of(" \t\"',）", start);
            if (end == std::string::npos) end = out.size();
            // "LABEL=" also matches inside "PARTLABEL=", so a partition label is already replaced
            // when its own tag comes round. This test leaves a finished placeholder alone instead
            // of giving "LABEL-1" a placeholder of its own.
            if (end == start || starts_with(out.substr(start), "LABEL-")) continue;
            out.replace(start, end - start, names.get("LABEL", out.substr(start, end - start)));
        }
    }
    return out;
}

// "/run/media/alice/My Photos" becomes "/run/media/USER-1/LABEL-1", with the numbers those names
// already have. The pattern must match the whole path; "/boot/efi" and other paths are handled as
// plain text.
std::string anonymize_mountpoint(const std::string& value, Placeholders& names) {
    std::smatch m;
    if (!std::regex_match(value, m, DESKTOP_MOUNT)) return anonymize_text(value, names);
    return m[1].str() + names.get("USER", m[2].str()) + "/" + names.get("LABEL", m[3].str());
}

// The second walk follows keys and parents as collect_sensitive does, and the two must agree on
// which fields are labels, serials and host names. UUID fields have no branch here: they fall to
// anonymize_text, which knows their values from the first walk. Object keys are left as they are.
void rewrite(ojson& node, const std::string& key, const std::string& parent, Placeholders& names) {
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) rewrite(it.value(), it.key(), key, names);
    } else if (node.is_array()) {
        for (ojson& item : node) rewrite(item, key, parent, names);
    } else if (node.is_string()) {
        const std::string value = node.get<std::string>();
        if (value.empty()) return;
        if (LABEL_KEYS.count(key) && parent != "entries") node = names.get("LABEL", value);
        else if (key == "serial") node = names.get("SERIAL", value);
        else if (key == "hostname") node = names.get("HOST", value);
        else if (key == "mountpoint") node = anonymize_mountpoint(value, names);
        else if (key != "type" && key != "type_name") node = anonymize_text(value, names);  // type GUIDs are public
    }
}

// ---- text form ---------------------------------------------------------------

std::string str(const ojson& j, const char* key, const std::string& none = "-") {
    // Reads a field for printing. A missing key and a null both give `none`, which lets the
    // printer accept documents lacking the field; numbers and other values are shown as JSON.
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return none;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "是" : "否";
    return it->dump();
}

std::string size_text(const ojson& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return "-";
    // Unsigned numbers are formatted exactly. Signed and fractional ones go through double, and a
    // negative size becomes "-", since casting it to unsigned would give nonsense.
    if (it->is_number_unsigned()) return format_size(it->get<std::uint64_t>());
    const double bytes = it->get<double>();
    return bytes >= 0 ? format_size(static_cast<std::uint64_t>(bytes)) : "-";
}

// The document's words for the boot code and the kind of an EFI image, as
// the text says them; a word this build does not know is shown as it is.
std::string boot_code_text(const std::string& name) {
    static const std::map<std::string, std::string> words = {
        {"empty", "无"}, {"grub", "GRUB"}, {"windows", "Windows"}, {"other", "其他"}, {"unreadable", "无法读取"}};
    auto it = words.find(name);
    return it == words.end() ? name : it->second;
}

// The document keeps the partition type names as tools print them; the
// text says them in Chinese where a word is more than a name.
std::string type_name_text(const std::string& name) {
    // Rows without Chinese text are passed over, so "Linux LVM" comes back as it is, like a name
    // not in the table.
    for (const PartitionTypeName& t : PARTITION_TYPES)
        if (t.text && name == t.name) return t.text;
    return name;
}

std::string image_kind_text(const std::string& name) {
    static const std::map<std::string, std::string> words = {
        {"shim", "shim"}, {"grub", "GRUB"}, {"other", "其他"}};
    auto it = words.find(name);
    return it == words.end() ? name : it->second;
}

// Reverses the words live_json writes. "unknown" and other words give no value, so they are not
// shown as disabled.
std::optional<bool> secure_boot_of(const std::string& name) {
    if (name == "enabled") return true;
    if (name == "disabled") return false;
    return std::nullopt;
}

std::string list_text(const ojson& j) {
    std::vector<std::string> items;
    for (const ojson& i : j) items.push_back(i.is_string() ? i.get<std::string>() : i.dump());
    return items.empty() ? "-" : join(items, ", ");
}

// A name no version writes is shown as a notice.
std::string severity_text(const std::string& name) {
    // The qualified call reaches the function of the same name outside this anonymous namespace;
    // unqualified, the name would find this one first.
    return std::string(grub_repair::severity_text(parse_severity(name).value_or(Severity::Notice)));
}

}  // namespace

LiveFacts collect_live_facts() {
    LiveFacts live;
    live.uefi = is_efi_booted();
    live.efi_bits = get_efi_word_size();
    live.cpu_arch = get_cpu_arch();
    live.live = is_live_environment();
    // The state and whether it could be read come from one check and are stored as two fields,
    // which live_json folds into one word.
    SecureBootState sb = check_secure_boot_status();
    live.secure_boot_known = sb.supported;
    live.secure_boot = sb.enabled;
    live.boot_file = std::string(select_efi_arch_row(live.efi_bits, live.cpu_arch).boot_file);
    return live;
}

void stop_boot_report() { end_read_only_looks(); }

// Gathers the facts in dependency order. The disks come first because the ESPs are picked from
// their partitions and the searches for Linux and Windows take them as input. The findings come
// last, as they are drawn from the whole of the facts.
BootReport collect_boot_report(const ReportOptions& options) {
    BootReport report;
    BootFacts& facts = report.facts;
    log_step("生成诊断报告", "只读查看，不写入任何磁盘");
    facts.live = collect_live_facts();
    facts.disks = collect_disk_facts(options.disks);
    for (const DiskFacts& disk : facts.disks) {
        for (const PartitionFacts& p : disk.partitions) {
            // A partition counts as an ESP by its type, or when it is vfat with "EFI" in either
            // label in any case. The second way catches one whose type is set wrongly: vfat
            // labelled "efi" is read, ext4 with that label is not.
            const bool esp_like = p.is_esp() || (p.fstype == "vfat" && (contains(to_upper_ascii(p.label), "EFI") ||
                                                                         contains(to_upper_ascii(p.partlabel), "EFI")));
            if (esp_like) facts.esps.push_back(read_esp_facts(p.device, p.fstype));
        }
    }
    facts.firmware = read_firmware_entries();
    facts.systems = find_installed_systems(facts.disks);
    facts.windows = find_windows_installations(facts.disks);
    report.findings = report_findings(facts);
    return report;
}

// Builds the document in a fixed order, which ordered_json keeps. That order also decides the
// placeholder numbers. The document starts as not anonymized; anonymize_report changes that mark.
nlohmann::ordered_json report_to_json(const BootReport& report) {
    const BootFacts& facts = report.facts;
    ojson doc;
    doc["schema"] = "grub-repair-report";
    doc["version"] = REPORT_SCHEMA_VERSION;
    doc["anonymized"] = false;
    doc["live"] = live_json(facts.live);
    ojson disks = ojson::array();
    for (const DiskFacts& d : facts.disks) disks.push_back(disk_json(d));
    doc["disks"] = disks;
    ojson esps = ojson::array();
    for (const EspFacts& e : facts.esps) esps.push_back(esp_json(e));
    doc["esps"] = esps;
    doc["firmware_entries"] = firmware_json(facts);
    ojson systems = ojson::array();
    for (const SystemFacts& s : facts.systems) systems.push_back(system_json(s));
    doc["systems"] = systems;
    ojson windows = ojson::array();
    for (const WindowsFacts& w : facts.windows)
        windows.push_back({{"device", w.device}, {"bootmgr", w.bootmgr}, {"windows_dir", w.windows_dir}});
    doc["windows"] = windows;
    ojson others = ojson::array();
    // The same search that names other systems for a repair, fed with the facts already collected.
    // No target is set aside, so the list may hold a system that is later repaired.
    OtherSystemsInput input{facts.esps, facts.windows, facts.systems};
    for (const OtherSystem& o : find_other_systems(input).systems)
        others.push_back({{"kind", o.kind == OtherSystem::Kind::Windows ? "windows" : "linux"},
                          {"name", o.name},
                          {"where", o.where}});
    doc["other_systems"] = others;
    ojson findings = ojson::array();
    for (const Finding& f : report.findings) {
        findings.push_back({{"id", f.id},
                            {"severity", std::string(severity_name(f.severity))},
                            {"problem", f.problem},
                            {"action", f.action},
                            {"command", text_or_null(f.command)}});
    }
    doc["findings"] = findings;
    return doc;
}

// Two walks are needed because a name can be used before the field that reveals it: a mount path
// under "disks" may hold the host name that "systems" gives later. The first walk learns the
// names, the second replaces them. The mark is set last, when the replacing is done.
void anonymize_report(nlohmann::ordered_json& document) {
    Placeholders names;
    collect_sensitive(document, "", "", names);
    rewrite(document, "", "", names);
    document["anonymized"] = true;
}

// Prints a document made by report_to_json, anonymized or not. The sections read with doc["..."]
// must be there, because reading a missing key of a const document is undefined; "volumes" and
// "other_systems" are tested with contains first.
std::string report_json_to_text(const nlohmann::ordered_json& doc) {
    std::string out = "GRUB 引导诊断报告（格式版本 " + str(doc, "version") + (doc.value("anonymized", false) ? "，已匿名化" : "") + "）\n";
    const ojson& live = doc["live"];
    out += "\n== Live 系统 ==\n";
    out += "  启动模式: " + to_upper_ascii(str(live, "firmware")) + "，EFI 位数: " + str(live, "efi_bits") +
           "，架构: " + str(live, "cpu_arch") + "\n";
    const std::string sb = str(live, "secure_boot");
    out += "  Secure Boot: " + std::string(secure_boot_text(secure_boot_of(sb), str(live, "firmware") == "uefi")) +
           "，Live 环境: " + str(live, "live") + "\n";

    out += "\n== 磁盘 ==\n";
    if (doc["disks"].empty()) out += "  (无)\n";
    for (const ojson& d : doc["disks"]) {
        out += "  " + str(d, "device") + "  " + size_text(d, "size_bytes") + "  分区表: " +
               to_upper_ascii(str(d, "table", "无")) + "  引导代码: " + boot_code_text(str(d, "boot_code")) +
               "  BIOS 启动分区: " + str(d, "bios_boot_partition") + "\n";
        // The line is left out when both are missing; if one is known, the other shows as a dash.
        if (str(d, "model") != "-" || str(d, "serial") != "-")
            out += "    型号: " + str(d, "model") + "  序列号: " + str(d, "serial") + "\n";
        for (const ojson& p : d["partitions"]) {
            // The type falls back from its name to the raw GUID or code, and to "-" when neither
            // is known.
            out += "    " + str(p, "device") + "  " + size_text(p, "size_bytes") + "  类型: " +
                   type_name_text(str(p, "type_name", str(p, "type"))) + "  文件系统: " + str(p, "fstype") + "  标签: " +
                   str(p, "label") + "  UUID: " + str(p, "uuid") + "\n";
        }
        if (d.contains("volumes")) {
            for (const ojson& v : d["volumes"]) {
                out += "    " + str(v, "device") + "（在 " + str(v, "on") + " 上）  " + size_text(v, "size_bytes") +
                       "  文件系统: " + str(v, "fstype") + "  标签: " + str(v, "label") + "  UUID: " + str(v, "uuid") + "\n";
            }
        }
    }

    out += "\n== EFI 系统分区 ==\n";
    if (doc["esps"].empty()) out += "  (无)\n";
    for (const ojson& e : doc["esps"]) {
        out += "  " + str(e, "device") + "  文件系统: " + str(e, "fstype") + (e.value("fat", false) ? " (FAT)" : " (不是 FAT)") +
               "  剩余: " + size_text(e, "free_bytes") + "\n";
        if (str(e, "error") != "-") out += "    无法读取: " + str(e, "error") + "\n";
        for (const ojson& i : e["images"]) {
            // An image gets a remark when it belongs to Windows or a distribution. Other owner
            // words, and a document without the field, add nothing.
            const std::string owner = str(i, "owner", "");
            std::string whose;
            if (owner == "windows") whose = "  Windows";
            else if (owner == "distribution") whose = "  属于 " + str(i, "owner_dir");
            out += "    " + str(i, "path") + "  " + size_text(i, "size_bytes") + "  " + image_kind_text(str(i, "kind")) + whose + "\n";
        }
        // "No files" is said only when the ESP could be read. After an error the empty list proves
        // nothing, and the error line already stands there.
        if (e["images"].empty() && str(e, "error") == "-") out += "    (没有 EFI/*/*.efi 文件)\n";
    }

    out += "\n== 固件启动项 ==\n";
    const ojson& fw = doc["firmware_entries"];
    if (!fw.value("available", false)) {
        out += "  (无法读取：Live 系统没有 EFI 变量)\n";
    } else {
        out += "  启动顺序: " + list_text(fw["order"]) + "\n";
        for (const ojson& e : fw["entries"]) {
            // The star marks an active entry, as efibootmgr prints it: id "0001" with label
            // "ubuntu" gives "Boot0001* ubuntu". Two blanks keep inactive entries aligned.
            out += "  Boot" + str(e, "id") + (e.value("active", false) ? "* " : "  ") + str(e, "label") + "  " +
                   str(e, "file") + "  " + (str(e, "found_on") != "-" ? "存在于 " + str(e, "found_on") : std::string("文件未找到")) + "\n";
        }
    }

    out += "\n== 已安装的系统 ==\n";
    if (doc["systems"].empty()) out += "  (没有找到)\n";
    for (const ojson& s : doc["systems"]) {
        const ojson& dist = s["distribution"];
        out += "  " + str(dist, "name", "未知系统") + "  于 " + str(s, "device") +
               (str(s, "subvolume") != "-" ? " 子卷 " + str(s, "subvolume") : "") +
               (str(s, "boot_device") != "-" ? "，/boot 于 " + str(s, "boot_device") : "") + "\n";
        out += "    主机名: " + str(s, "hostname") + "\n";
        out += "    内核:\n";
        if (s["kernels"].empty()) out += "      (无)\n";
        for (const ojson& k : s["kernels"])
            out += "      " + str(k, "version") + "  内核: " + str(k, "kernel", "缺少") + "  initramfs: " + str(k, "initramfs", "缺少") + "\n";
        if (s["grub_cfg"].is_null()) {
            out += "    grub.cfg: 没有\n";
        } else {
            const ojson& cfg = s["grub_cfg"];
            out += "    grub.cfg: " + str(cfg, "path") + "，启动的内核: " + list_text(cfg["kernels"]) +
                   (cfg.value("uses_bls", false) ? "（使用 BLS 启动项）" : "") + "\n";
        }
        if (!s["default_grub"].empty()) {
            out += "    /etc/default/grub:\n";
            for (auto it = s["default_grub"].begin(); it != s["default_grub"].end(); ++it)
                out += "      " + it.key() + "=" + it.value().get<std::string>() + "\n";
        }
        out += "    fstab:\n";
        if (s["fstab"].empty()) out += "      (无)\n";
        for (const ojson& e : s["fstab"]) {
            const ojson& r = e["resolves"];
            // Null is tested first, since get<bool>() on a null value throws. The found device is
            // printed only for a line that resolves.
            std::string state = r.is_null() ? "无法判断" : r.get<bool>() ? "→ " + str(e, "device") : std::string("✗ 找不到设备");
            out += "      " + str(e, "spec") + "  " + str(e, "mountpoint") + "  " + str(e, "fstype") + "  " + state + "\n";
        }
        if (!s["bls_entries"].empty()) {
            out += "    BLS 启动项:\n";
            for (const ojson& e : s["bls_entries"])
                out += "      " + str(e, "file") + "  " + str(e, "linux") + (e.value("kernel_present", false) ? "" : "  ✗ 内核不存在") + "\n";
        }
    }

    // Added in a later build of schema 1: older documents have no such key.
    if (doc.contains("other_systems")) {
        out += "\n== 其他系统（修复其中一个系统时，其余的保留在 GRUB 菜单中）==\n";
        if (doc["other_systems"].empty()) out += "  (没有找到)\n";
        // One line per system: Windows with all its places, as the summary says it.
        OtherSystems listed;
        // Rebuilds the systems from the document so that other_system_texts can word them. A kind
        // other than "windows" is taken as Linux.
        for (const ojson& o : doc["other_systems"])
            listed.systems.push_back({str(o, "kind") == "windows" ? OtherSystem::Kind::Windows : OtherSystem::Kind::Linux,
                                      str(o, "name"), str(o, "where"), ""});
        // A lone Linux system is the one the repair is for: nothing else to keep.
        const bool lone_linux = listed.systems.size() == 1 && listed.systems[0].kind == OtherSystem::Kind::Linux;
        if (lone_linux) out += "  (只有一个系统，没有其他系统)\n";
        else for (const std::string& text : other_system_texts(listed)) out += "  " + text + "\n";
    }

    out += "\n== 发现的问题 ==\n";
    if (doc["findings"].empty()) out += "  未发现问题。\n";
    int n = 0;
    for (const ojson& f : doc["findings"]) {
        out += "  " + std::to_string(++n) + ". [" + severity_text(str(f, "severity")) + "] " + str(f, "problem") + "\n";
        out += "     " + str(f, "action") + "\n";
        // The command is optional and gets its own line, so it can be copied whole.
        if (str(f, "command") != "-") out += "     " + str(f, "command") + "\n";
    }
    return out;
}

// Goes through the JSON document so that both forms tell the same facts. The text is not
// anonymized; for that, the caller builds the document, runs anonymize_report and prints it with
// report_json_to_text.
std::string report_to_text(const BootReport& report) { return report_json_to_text(report_to_json(report)); }

}  // namespace grub_repair
