// Naming the target's distribution from its identification files.
#include "installed_system/distro_detect.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/target_path.h"
#include "core/text_util.h"

namespace grub_repair {

namespace {

using Row = std::pair<const char*, const char*>;

// os-release ID (exact match) -> type.
constexpr std::array<Row, 18> DISTRO_MAP = {{
    {"ubuntu", "ubuntu"},       {"debian", "debian"},
    {"arch", "arch"},           {"manjaro", "arch"},
    {"endeavouros", "arch"},    {"garuda", "arch"},
    {"cachyos", "arch"},        {"centos", "centos"},
    {"rhel", "centos"},         {"rocky", "centos"},
    {"almalinux", "centos"},    {"fedora", "fedora"},
    {"opensuse", "opensuse"},   {"opensuse-leap", "opensuse"},
    {"opensuse-tumbleweed", "opensuse"}, {"void", "void"},
    {"gentoo", "gentoo"},       {"nixos", "nixos"},
}};

// Text found in ID_LIKE -> type; the first hit wins.
constexpr std::array<Row, 7> LIKE_MAP = {{
    {"ubuntu", "ubuntu"}, {"debian", "debian"}, {"arch", "arch"},     {"rhel", "centos"},
    {"centos", "centos"}, {"fedora", "fedora"}, {"suse", "opensuse"},
}};

// Text found in the lower-cased /etc/issue -> type; the first hit wins.
constexpr std::array<Row, 7> ISSUE_MAP = {{
    {"ubuntu", "ubuntu"}, {"debian", "debian"}, {"centos", "centos"}, {"rhel", "centos"},
    {"fedora", "fedora"}, {"void", "void"},     {"gentoo", "gentoo"},
}};

// A file whose mere presence names the distribution; its content is not read, and `line` is the
// log message for a hit.
struct Marker {
    const char* path;
    const char* type;
    const char* line;
};
constexpr std::array<Marker, 3> MARKER_FILES = {{
    {"/etc/arch-release", "arch", "通过 arch-release 检测到: arch"},
    {"/etc/gentoo-release", "gentoo", "通过 gentoo-release 检测到: gentoo"},
    {"/etc/nixos/configuration.nix", "nixos", "通过 configuration.nix 检测到: nixos"},
}};

const char* const UNKNOWN = "unknown";
const char* const NOT_UTF8 = "文件不是有效的 UTF-8 文本";

// The value of the first "KEY=" line with something after the "=", with
// quote characters stripped from both ends (blanks are kept).
std::string os_release_value(const std::vector<std::string>& lines, const std::string& key) {
    const std::string prefix = key + "=";
    for (const auto& line : lines) {
        // "ID_LIKE=arch" does not match the prefix "ID=", and a bare "ID=" is skipped so that a
        // later line with a value can still count.
        if (line.size() <= prefix.size() || !starts_with(line, prefix)) continue;
        std::string value = line.substr(prefix.size());
        // Single and double quotes are stripped alike and need not pair up: "rhel fedora" in
        // either kind gives the two bare words.
        auto is_quote = [](char c) { return c == '"' || c == '\''; };
        size_t begin = 0, end = value.size();
        while (begin < end && is_quote(value[begin])) ++begin;
        while (end > begin && is_quote(value[end - 1])) --end;
        return value.substr(begin, end - begin);
    }
    return "";
}

// Reads a target file as text; no value (and *error set) on failure.
std::optional<std::string> read_text(const Target& target, const std::string& path, std::string* error) {
    // `error` must point to a string, since the UTF-8 check writes through it directly.
    auto content = read_target_file(target.root(), path, error);
    if (content && !is_valid_utf8(*content)) {
        *error = NOT_UTF8;
        return std::nullopt;
    }
    return content;
}

// A file that cannot be read or decoded ends the detection as "unknown"; the caller does not go on
// to /etc/issue.
std::string from_os_release(const Target& target) {
    std::string error;
    auto content = read_text(target, "/etc/os-release", &error);
    if (!content) {
        log_error("读取 os-release 文件失败: " + error);
        return UNKNOWN;
    }
    log_debug("/etc/os-release 内容:\n" + *content);
    return distro_type_from_os_release(*content);
}

// No value covers a missing file, an unreadable one and a text without a known name, so the caller
// moves on to the marker files in each case.
std::optional<std::string> from_issue(const Target& target) {
    if (!target_exists(target.root(), "/etc/issue")) return std::nullopt;
    std::string error;
    auto content = read_text(target, "/etc/issue", &error);
    if (!content) {
        log_warning("读取 /etc/issue 失败: " + error);
        return std::nullopt;
    }
    return distro_type_from_issue(*content);
}

}  // namespace

std::string distro_type_from_os_release(std::string_view content) {
    const auto lines = split_lines(fold_line_ends(content));
    const std::string distro_id = os_release_value(lines, "ID");
    const std::string id_like = os_release_value(lines, "ID_LIKE");
    log_info("ID=" + distro_id + ", ID_LIKE=" + id_like);

    // The comparison is exact and case-sensitive: "rocky" gives "centos", while "Rocky" falls
    // through to ID_LIKE.
    for (const auto& [id, type] : DISTRO_MAP) {
        if (distro_id == id) {
            log_info(std::string("检测到发行版: ") + type + " (ID=" + distro_id + ")");
            return type;
        }
    }
    // Table order decides, not the order of the words in ID_LIKE: "fedora rhel" gives "centos"
    // because the rhel row comes before the fedora row. Moving rows changes results.
    for (const auto& [like, type] : LIKE_MAP) {
        // This is a substring test, so the "suse" row also catches "opensuse".
        if (contains(id_like, like)) {
            log_info(std::string("通过 ID_LIKE 推断: ") + type);
            return type;
        }
    }
    // Empty ID and ID_LIKE end here too, as no row matches an empty text.
    log_warning("无法识别的发行版，ID=" + distro_id + ", ID_LIKE=" + id_like);
    return UNKNOWN;
}

std::optional<std::string> distro_type_from_issue(std::string_view content) {
    // The table's names are lower case, so "Ubuntu 22.04 LTS" must be folded before it can match
    // "ubuntu".
    const std::string lowered = to_lower_ascii(content);
    log_debug("/etc/issue 内容: " + utf8_prefix(lowered, 200));
    for (const auto& [name, type] : ISSUE_MAP) {
        if (contains(lowered, name)) {
            log_info(std::string("通过 /etc/issue 检测到: ") + type);
            return type;
        }
    }
    return std::nullopt;
}

// Tries the sources from the most to the least specific: os-release, then /etc/issue, then the
// marker files. Lookups go through the target's root, so the live system's own files are not
// consulted.
std::string detect_distro_type(const Target& target) {
    log_step("检测发行版类型", "挂载点: " + target.mount_point());
    const std::string os_release_path = target.host_path("/etc/os-release");
    log_info("检查文件: " + os_release_path);
    // An existing os-release is final, even when it yields "unknown"; the fallbacks serve only
    // targets without one.
    if (target_exists(target.root(), "/etc/os-release")) return from_os_release(target);

    log_warning("未找到 " + os_release_path + "，尝试 /etc/issue");
    if (auto type = from_issue(target)) return *type;
    // The first marker present wins, so the table's order matters if a target has several.
    for (const Marker& marker : MARKER_FILES) {
        if (target_exists(target.root(), marker.path)) {
            log_info(marker.line);
            return marker.type;
        }
    }
    return UNKNOWN;
}

// Detection already turns rhel, rocky and almalinux into "centos"; the other names match for
// callers that pass such an ID themselves. "opensuse" and "unknown" belong to none of the three
// families.
bool is_redhat_family(const std::string& distro_type) {
    static const std::array<const char*, 5> family = {"centos", "rhel", "fedora", "rocky", "almalinux"};
    return std::any_of(family.begin(), family.end(), [&](const char* t) { return distro_type == t; });
}

bool is_debian_family(const std::string& distro_type) {
    return distro_type == "debian" || distro_type == "ubuntu";
}

// Detection reports manjaro, endeavouros, garuda and cachyos as "arch", so they pass here; the raw
// IDs of the last three would not.
bool is_arch_family(const std::string& distro_type) {
    return distro_type == "arch" || distro_type == "manjaro";
}

}  // namespace grub_repair
