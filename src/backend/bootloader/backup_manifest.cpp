/*
 * Turns a backup manifest into JSON and back, and decides whether one that was read may be used.
 * Reading has two stages: manifest_from_json() checks that the fields have the right types and
 * known names, then manifest_refusal() must be called to check what the values mean, item by item
 * and against the manifest's own disk and ESP. The name tables serve both directions, so a text
 * written is a text that can be read. The path, copy name and stamp checks look at the text alone
 * and touch no file system.
 */
#include "bootloader/backup_manifest.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <set>
#include <stdexcept>

#include "core/enum_names.h"
#include "platform/efi_variables.h"
#include "storage/esp_paths.h"

namespace grub_repair {
namespace {

using nlohmann::json;

// These texts are the file format: a manifest already on a disk holds them, so changing one makes
// older sets unreadable. backup_item_key() and manifest_refusal() also build their keys from such
// names.
constexpr EnumName<BackupItemKind> KIND_NAMES[] = {
    {BackupItemKind::File, "file"},
    {BackupItemKind::Link, "link"},
    {BackupItemKind::Dir, "dir"},
    {BackupItemKind::None, "none"},
    {BackupItemKind::BootCode, "boot-code"},
    {BackupItemKind::EmbeddingArea, "embedding-area"},
    {BackupItemKind::EfiVariable, "efi-variable"},
};
constexpr EnumName<BackupOrigin> ORIGIN_NAMES[] = {
    {BackupOrigin::Target, "target"},
    {BackupOrigin::Esp, "esp"},
    {BackupOrigin::Disk, "disk"},
    {BackupOrigin::Efivarfs, "efivarfs"},
};
constexpr EnumName<BackupItemState> STATE_NAMES[] = {
    {BackupItemState::Left, "left"},
    {BackupItemState::Changed, "changed"},
    {BackupItemState::Created, "created"},
};
// Unlike the other tables, an unknown text here does not refuse the manifest;
// parse_manifest_outcome() falls back to Running.
constexpr EnumName<ManifestOutcome> OUTCOME_NAMES[] = {
    {ManifestOutcome::Running, "running"},
    {ManifestOutcome::Repaired, "repaired"},
    {ManifestOutcome::Failed, "failed"},
    {ManifestOutcome::Interrupted, "interrupted"},
    {ManifestOutcome::Unexpected, "unexpected"},
};

// A manifest naming an item kind, origin or state this program never wrote.
struct UnknownName : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A field read from a manifest that must name one of `names`.
template <typename Enum, size_t N>
Enum read_enum(const EnumName<Enum> (&names)[N], const json& j, const char* key, const char* what) {
    // A missing key or a value that is not a string throws the JSON library's own exception; only
    // a string outside the table becomes UnknownName, which manifest_from_json() reports with a
    // different message.
    const std::string text = j.at(key).get<std::string>();
    if (auto value = parse_in(names, text)) return *value;
    throw UnknownName(std::string(what) + text);
}

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// An absent key and an explicit null both mean no value, which matches the null that
// optional_text() writes. A value of another type throws.
std::optional<std::string> read_optional(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

// Fields at their default are left out, and item_from_json() fills in the same defaults, so the
// round trip loses nothing: a mode of 0 is not written and is read back as 0. A new optional field
// has to be added in both functions.
json item_to_json(const BackupItem& item) {
    json j = {{"kind", std::string(backup_item_kind_name(item.kind))},
              {"origin", std::string(backup_origin_name(item.origin))},
              {"path", item.path},
              {"size", item.size},
              {"state", std::string(backup_item_state_name(item.state))}};
    // The offset is written for a disk item even when it is 0, as it is for boot code.
    if (item.origin == BackupOrigin::Disk) j["offset"] = item.offset;
    if (!item.sha256.empty()) j["sha256"] = item.sha256;
    if (!item.fingerprint.empty()) j["fingerprint"] = item.fingerprint;
    if (!item.link.empty()) j["link"] = item.link;
    if (item.mode != 0) j["mode"] = item.mode;
    if (!item.stored.empty()) j["stored"] = item.stored;
    if (!item.after.empty()) j["after"] = item.after;
    if (!item.area.empty()) j["area"] = item.area;
    return j;
}

BackupItem item_from_json(const json& j) {
    BackupItem item;
    // State, origin, kind, path and size are required, and one of them missing throws. The fields
    // below them may be absent.
    item.state = read_enum(STATE_NAMES, j, "state", "未知的状态: ");
    item.origin = read_enum(ORIGIN_NAMES, j, "origin", "未知的来源: ");
    item.kind = read_enum(KIND_NAMES, j, "kind", "未知的项目类型: ");
    item.path = j.at("path").get<std::string>();
    item.size = j.at("size").get<std::uint64_t>();
    item.offset = j.value("offset", std::uint64_t{0});
    item.sha256 = j.value("sha256", std::string());
    item.fingerprint = j.value("fingerprint", std::string());
    item.link = j.value("link", std::string());
    item.mode = j.value("mode", 0u);
    item.stored = j.value("stored", std::string());
    item.after = j.value("after", std::string());
    item.area = j.value("area", std::string());
    return item;
}

// Accepts 64 lowercase hex digits and nothing else. Digests are compared as plain strings, so a
// second spelling of the same value would look like a change.
bool is_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

// The added slash makes the match end at a component: "/dev" covers "/dev" and "/dev/sda" but not
// "/device".
bool starts_with_dir(const std::string& path, const std::string& dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// Gives the first reason to refuse one item, or no value. The checks common to all origins come
// first; then the origin decides which kinds are allowed and what `path` has to be: a target path,
// the recorded disk or a boot variable name.
std::optional<std::string> item_refusal(const BackupItem& item, const BackupManifest& m) {
    if (!item.stored.empty() && !is_plain_stored_name(item.stored)) return "备份文件名无效: " + item.stored;
    if (!item.sha256.empty() && !is_hex_digest(item.sha256)) return "校验和无效: " + item.path;
    if (!item.stored.empty() && item.sha256.empty()) return "备份文件缺少校验和: " + item.path;
    const std::string kind(backup_item_kind_name(item.kind));
    switch (item.origin) {
        case BackupOrigin::Target:
        case BackupOrigin::Esp: {
            const bool path_kind = item.kind == BackupItemKind::File || item.kind == BackupItemKind::Link ||
                                   item.kind == BackupItemKind::Dir || item.kind == BackupItemKind::None;
            if (!path_kind) return "未知的项目类型: " + kind;
            if (!is_plain_target_path(item.path)) return "路径不在目标系统内: " + item.path;
            // Passing true asks where the path lies by its text alone, whatever was mounted, so
            // the answer can be held against the origin the item claims.
            const bool below_esp = origin_of_target_path(true, item.path) == BackupOrigin::Esp;
            if (item.origin == BackupOrigin::Esp && !below_esp) return "路径与来源不符: " + item.path;
            // A Target item below the ESP mount point is accepted only when the manifest records
            // no ESP. With none mounted, origin_of_target_path() gives such paths the origin
            // Target.
            if (item.origin == BackupOrigin::Target && below_esp && !m.esp_uuid.empty())
                return "路径与来源不符: " + item.path;
            if (item.origin == BackupOrigin::Esp && m.esp_uuid.empty()) return "ESP 项目没有记录 ESP: " + item.path;
            if (item.kind == BackupItemKind::Link && item.link.empty()) return "符号链接没有内容: " + item.path;
            return std::nullopt;
        }
        case BackupOrigin::Disk:
            if (item.kind != BackupItemKind::BootCode && item.kind != BackupItemKind::EmbeddingArea)
                return "未知的磁盘项目: " + kind;
            // Ties the item to the disk recorded in the inputs, so a manifest cannot name some
            // other device as the place its bytes belong.
            if (!m.inputs.disk || item.path != *m.inputs.disk) return "磁盘项目不属于记录的磁盘: " + item.path;
            // Boot code is exactly bytes 0 to 439. In an MBR the disk signature starts at byte 440
            // and the partition table at 446, so this range reaches neither.
            if (item.kind == BackupItemKind::BootCode && (item.offset != 0 || item.size != 440))
                return "引导代码范围无效";
            // An embedding area may not begin inside the first 512 bytes, where the boot sector
            // lies, and may be at most 16 MiB (16777216 bytes) long.
            if (item.kind == BackupItemKind::EmbeddingArea && (item.offset < 512 || item.size > (16ull << 20)))
                return "嵌入区域范围无效";
            // A disk item is of use only with a copy of its bytes and the digest of the disk's
            // layout. The earlier check on `stored` ensures that the copy has a checksum too.
            if (item.stored.empty() || m.disk_layout_sha256.empty()) return "磁盘项目缺少备份";
            return std::nullopt;
        case BackupOrigin::Efivarfs:
            if (item.kind != BackupItemKind::EfiVariable && item.kind != BackupItemKind::None)
                return "未知的 EFI 变量项目: " + kind;
            if (!is_boot_variable_name(item.path)) return "不是启动项变量: " + item.path;
            return std::nullopt;
    }
    return "未知的来源: " + std::string(backup_origin_name(item.origin));
}

}  // namespace

std::string_view backup_item_kind_name(BackupItemKind kind) { return name_in(KIND_NAMES, kind); }
std::optional<BackupItemKind> parse_backup_item_kind(std::string_view name) { return parse_in(KIND_NAMES, name); }
std::string_view backup_origin_name(BackupOrigin origin) { return name_in(ORIGIN_NAMES, origin); }
std::optional<BackupOrigin> parse_backup_origin(std::string_view name) { return parse_in(ORIGIN_NAMES, name); }
std::string_view backup_item_state_name(BackupItemState state) { return name_in(STATE_NAMES, state); }
std::optional<BackupItemState> parse_backup_item_state(std::string_view name) { return parse_in(STATE_NAMES, name); }
std::string_view manifest_outcome_name(ManifestOutcome outcome) { return name_in(OUTCOME_NAMES, outcome); }
ManifestOutcome parse_manifest_outcome(std::string_view name) {
    return parse_in(OUTCOME_NAMES, name).value_or(ManifestOutcome::Running);
}

// The path must be longer than the mount point and have a slash right after it. If the mount point
// is /boot/efi, "/boot/efi/EFI/x" belongs to the ESP, while "/boot/efi" itself and "/boot/efi2/x"
// belong to the target. The length test also keeps the index within the string.
BackupOrigin origin_of_target_path(bool esp_mounted, const std::string& path) {
    const bool below_esp = path.size() > ESP_MOUNT.size() && path.compare(0, ESP_MOUNT.size(), ESP_MOUNT) == 0 &&
                           path[ESP_MOUNT.size()] == '/';
    return esp_mounted && below_esp ? BackupOrigin::Esp : BackupOrigin::Target;
}

std::string backup_item_key(BackupOrigin origin, const std::string& path) {
    return std::string(backup_origin_name(origin)) + ":" + path;
}

// The pointers lead into `items`; adding or removing items makes them invalid.
std::vector<const BackupItem*> BackupManifest::touched() const {
    std::vector<const BackupItem*> out;
    for (const auto& item : items)
        if (item.state != BackupItemState::Left) out.push_back(&item);
    return out;
}

std::string manifest_to_json(const BackupManifest& m) {
    const MountLayout& devices = m.inputs.devices;
    const RepairOptions& options = m.inputs.options;
    json items = json::array();
    for (const auto& item : m.items) items.push_back(item_to_json(item));
    json j = {
        {"format", m.format},
        {"tool_version", m.tool_version},
        {"stamp", m.stamp},
        {"created", m.created},
        {"inputs",
         {{"root", devices.root_device}, {"boot", optional_text(devices.boot_device)},
          {"esp", optional_text(devices.esp_device)}, {"disk", optional_text(m.inputs.disk)},
          {"subvolume", optional_text(devices.subvolume)}, {"uefi", options.uefi}, {"hybrid", options.hybrid},
          {"fallback", options.fallback}, {"firmware_entry", options.firmware_entry},
          {"bootloader_id", options.bootloader_id}}},
        {"outcome", std::string(manifest_outcome_name(m.outcome))},
        {"undone", m.undone.empty() ? json(nullptr) : json(m.undone)},
        {"disk_table", m.disk_table},
        {"disk_layout_sha256", m.disk_layout_sha256},
        {"esp_uuid", m.esp_uuid},
        {"disk_identity", m.disk_identity},
        {"machine", m.machine},
        {"commands", m.commands},
        {"items", items},
    };
    return j.dump(1) + "\n";
}

// Any exception while parsing gives no value, so one bad item drops the whole manifest rather than
// leaving a partial list. Success means only that the structure could be read.
std::optional<BackupManifest> manifest_from_json(const std::string& text, std::string* error) {
    try {
        const json j = json::parse(text);
        BackupManifest m;
        m.format = j.at("format").get<int>();
        m.tool_version = j.value("tool_version", std::string());
        m.stamp = j.at("stamp").get<std::string>();
        m.created = j.value("created", std::string());
        const json& in = j.at("inputs");
        m.inputs.devices.root_device = in.at("root").get<std::string>();
        m.inputs.devices.boot_device = read_optional(in, "boot");
        m.inputs.devices.esp_device = read_optional(in, "esp");
        m.inputs.disk = read_optional(in, "disk");
        m.inputs.devices.subvolume = read_optional(in, "subvolume");
        // Not stored in the file but derived: a recorded boot device means a separate /boot.
        m.inputs.separate_boot = m.inputs.devices.boot_device.has_value();
        m.inputs.options.uefi = in.value("uefi", false);
        m.inputs.options.hybrid = in.value("hybrid", false);
        m.inputs.options.fallback = in.value("fallback", true);
        m.inputs.options.firmware_entry = in.value("firmware_entry", true);
        m.inputs.options.bootloader_id = in.value("bootloader_id", std::string("GRUB"));
        // A manifest without an outcome is taken as "running", so repair_finished() is false for
        // it.
        m.outcome = parse_manifest_outcome(j.value("outcome", std::string("running")));
        m.undone = read_optional(j, "undone").value_or("");
        m.disk_table = j.value("disk_table", std::string());
        m.disk_layout_sha256 = j.value("disk_layout_sha256", std::string());
        m.esp_uuid = j.value("esp_uuid", std::string());
        m.disk_identity = j.value("disk_identity", std::string());
        m.machine = j.value("machine", std::string());
        m.commands = j.value("commands", std::vector<std::string>{});
        for (const auto& item : j.at("items")) m.items.push_back(item_from_json(item));
        return m;
    } catch (const UnknownName& e) {
        // UnknownName derives from std::exception, so its handler has to stay ahead of the general
        // one or its own message would be lost.
        if (error) *error = std::string("清单无效: ") + e.what();
        return std::nullopt;
    } catch (const std::exception& e) {
        if (error) *error = std::string("清单无法解析: ") + e.what();
        return std::nullopt;
    }
}

bool is_plain_target_path(const std::string& path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
    size_t start = 1;
    // For "/boot/grub" the parts are "boot" (from 1, slash at 5) and "grub" (from 6 to the end at
    // 10); start then becomes 11 and the loop ends. In "/boot//grub" the second part is empty, so
    // the path is refused.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        // A NUL would cut the path short once it is passed on as a C string.
        for (char c : part)
            if (c == '\0' || c == '\n') return false;
        start = slash + 1;
    }
    for (const char* live : {"/dev", "/proc", "/sys", "/run", BACKUP_BASE})
        if (starts_with_dir(path, live)) return false;
    return true;
}

bool is_plain_stored_name(const std::string& name) {
    // "files/NNNN", "disk/boot-code", "efivars/NAME": one level, no dots in front.
    const size_t slash = name.find('/');
    // Exactly one slash: none at all and a second one are both refused.
    if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) return false;
    const std::string dir = name.substr(0, slash), leaf = name.substr(slash + 1);
    if (dir != "files" && dir != "disk" && dir != "efivars") return false;
    if (leaf.empty() || leaf[0] == '.') return false;
    for (char c : leaf)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

bool is_stamp_name(const std::string& name) {
    // YYYYMMDDTHHMMSSZ
    if (name.size() < 16 || name[8] != 'T' || name[15] != 'Z') return false;
    // Only the shape is checked, digits around the 'T' at index 8, not whether they form a real
    // date.
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    if (name.size() == 16) return true;
    // A length of 17 is a dash with no number after it. "20261215T120501Z-2" passes,
    // "20261215T120501Z-" does not.
    if (name[16] != '-' || name.size() == 17) return false;
    for (size_t i = 17; i < name.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Returns the first reason found. The format and the stamp are checked before the items, and each
// item has to pass item_refusal() before it is tested as a duplicate.
std::optional<std::string> manifest_refusal(const BackupManifest& m) {
    if (m.format < OLDEST_MANIFEST_FORMAT || m.format > MANIFEST_FORMAT) return "不支持的清单格式: " + std::to_string(m.format);
    if (!is_stamp_name(m.stamp)) return "备份名称无效: " + m.stamp;
    std::set<std::string> seen;
    for (const auto& item : m.items) {
        if (auto why = item_refusal(item, m)) return why;
        // Both kinds of disk item carry the same device as their path, so the kind takes its place
        // in the key: "disk:boot-code" and "disk:embedding-area" can stand side by side, but there
        // can be only one of each.
        const std::string key = backup_item_key(
            item.origin, item.origin == BackupOrigin::Disk ? std::string(backup_item_kind_name(item.kind)) : item.path);
        if (!seen.insert(key).second) return "重复的项目: " + item.path;
    }
    return std::nullopt;
}

}  // namespace grub_repair
