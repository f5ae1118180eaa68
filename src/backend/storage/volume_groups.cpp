/*
 * Finds the LVM groups on a physical volume and switches them on or off. The text pvs prints is
 * parsed into name and UUID pairs, and those that pass the character checks go back to the caller.
 * A pair handed in later is turned into a vgchange command that selects by UUID, while the name
 * only reaches messages. Nothing is remembered between calls.
 */
#include "storage/volume_groups.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/command_runner.h"
#include "core/log.h"
#include "core/text_util.h"

namespace grub_repair {
namespace {

using nlohmann::json;

constexpr int PVS_TIMEOUT = 30;       // seconds
constexpr int VGCHANGE_TIMEOUT = 120;  // seconds: activation waits for udev

// LVM's own limits: names of [A-Za-z0-9+_.-], UUIDs of letters, digits and "-".
bool is_group_name(const std::string& s) {
    // A hyphen is refused only in front: "debian-vg" passes, "-vg" and the empty string do not.
    return !s.empty() && s[0] != '-' && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_' ||
               c == '.' || c == '-';
    });
}

// The UUID is pasted into the --select expression, so blanks, quotes and operators must not get
// through, or they could change what is selected.
bool is_group_uuid(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// A missing key and a value that is not a string both give an empty string, so get() is never
// asked for the wrong type, which would throw.
std::string text_field(const json& row, const char* key) {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

OpResult run_vgchange(const VolumeGroup& group, bool activate) {
    const std::string what = (activate ? "激活卷组 " : "停用卷组 ") + volume_group_label(group);
    CommandResult done = run_command(volume_group_command(group, activate), what, VGCHANGE_TIMEOUT);
    if (done.success) return {true, ""};
    return {false, what + " 失败: " + trim(done.stderr_text)};
}

}  // namespace

std::vector<VolumeGroup> parse_volume_group_report(const std::string& json_text) {
    std::vector<VolumeGroup> groups;
    json document;
    try {
        document = json::parse(json_text);
    } catch (const std::exception& e) {
        log_warning(std::string("解析 pvs 输出失败: ") + e.what());
        return groups;
    }
    // find() gives end() on a JSON value that is not an object, so it may run before the
    // is_object() test.
    auto reports = document.find("report");
    if (!document.is_object() || reports == document.end() || !reports->is_array()) return groups;
    for (const json& report : *reports) {
        if (!report.is_object()) continue;
        auto rows = report.find("pv");
        if (rows == report.end() || !rows->is_array()) continue;
        for (const json& row : *rows) {
            if (!row.is_object()) continue;
            VolumeGroup group{text_field(row, "vg_name"), text_field(row, "vg_uuid")};
            if (group.name.empty() && group.uuid.empty()) continue;  // a volume in no group
            // A row with only one of the two fields also ends here, as both checks refuse an empty
            // string.
            if (!is_group_name(group.name) || !is_group_uuid(group.uuid)) {
                log_warning("忽略无法识别的卷组: " + group.name + " " + group.uuid);
                continue;
            }
            // A group spanning two physical volumes can appear in two rows. Equality covers name
            // and UUID, so two groups both named "debian-vg" are both kept.
            if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
        }
    }
    return groups;
}

std::vector<VolumeGroup> volume_groups_on(const std::string& pv_path) {
    CommandResult pvs = run_command({"pvs", "--reportformat", "json", "-o", "vg_name,vg_uuid", pv_path},
                                    "查找加密卷内的卷组: " + pv_path, PVS_TIMEOUT);
    // The caller cannot tell a failed pvs from a volume without groups.
    if (!pvs.success) return {};
    return parse_volume_group_report(pvs.stdout_text);
}

std::vector<std::string> volume_group_command(const VolumeGroup& group, bool activate) {
    return {"vgchange", activate ? "-ay" : "-an", "--select", "vg_uuid=" + group.uuid};
}

// Joining without quotes relies on the UUID having passed the parser's check, which leaves no
// blanks in it.
std::string volume_group_off_text(const VolumeGroup& group) { return join(volume_group_command(group, false), " "); }

std::string volume_group_label(const VolumeGroup& group) { return group.name + " (UUID " + group.uuid + ")"; }

OpResult activate_volume_group(const VolumeGroup& group) { return run_vgchange(group, true); }

OpResult deactivate_volume_group(const VolumeGroup& group) { return run_vgchange(group, false); }

}  // namespace grub_repair
