/*
 * Answers questions about mounts from the text or exit status of findmnt, started through
 * run_quiet, and picks mount points out of a run's log. Table rows are split at blanks first and
 * unescaped afterwards, so a blank inside a path stays in its field. Nothing is kept between
 * calls, so each findmnt answer shows the mounts of that moment.
 */
#include "mount_table.h"

#include <sstream>

#include "loop_image.h"

namespace grub_repair::testing {

namespace {

// findmnt -r writes blanks and other special bytes as \xHH.
std::string unescape_hex(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The bound asks for all four characters of an escape: a\x20b becomes "a b", while a
        // cut-off \x2 at the end is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

std::vector<MountRow> mounts_under(const std::string& path) {
    std::string output;
    std::vector<MountRow> rows;
    if (run_quiet({"findmnt", "-rn", "-o", "TARGET,SOURCE,FSTYPE,FSROOT"}, &output) != 0) return rows;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        MountRow row;
        words >> row.target >> row.source >> row.fstype >> row.fsroot;
        row.target = unescape_hex(row.target);
        row.source = unescape_hex(row.source);
        row.fsroot = unescape_hex(row.fsroot);
        // The added slash keeps siblings out: for /mnt/a, /mnt/a/run matches but /mnt/ab does not.
        if (row.target == path || row.target.rfind(path + "/", 0) == 0) rows.push_back(row);
    }
    return rows;
}

std::string fstype_of(const std::string& path) {
    std::string output;
    run_quiet({"findmnt", "-n", "-o", "FSTYPE", "-T", path}, &output);
    std::istringstream in(output);
    std::string first;
    in >> first;
    return first;
}

bool device_is_mounted(const std::string& device) {
    std::string output;
    return run_quiet({"findmnt", "-rn", "-S", device}, &output) == 0;
}

std::set<std::string> announced_mount_points(const std::string& log) {
    std::set<std::string> found;
    const std::string prefix = "创建临时挂载点: ";
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        // On a last line without a newline find gives npos, and substr then takes the rest of the
        // log.
        const size_t start = at + prefix.size();
        found.insert(log.substr(start, log.find('\n', start) - start));
    }
    return found;
}

}  // namespace grub_repair::testing
