/*
 * Runs commands through one shell wrapper that logs each call and, at one chosen call, runs a
 * given piece of script. A sweep can first call choose with an empty line to collect the calls,
 * then choose them one at a time by line and occurrence. Wrapper and test talk through the files
 * calls, chosen and reached in the state directory. The remaining helpers find processes by their
 * environment token and cut output down to the lines that matter.
 */
#include "sweep_stand_ins.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "loop_image.h"

namespace grub_repair::testing {

namespace fs = std::filesystem;

namespace {

// Where the stand-ins find the real programs.
const std::string REAL_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The stand-in; it runs under every wrapped program's name. The sed lines
// are normalized_command() in shell.
const char* STAND_IN_HEAD = R"SH(#!/bin/sh
PATH=$SWEEP_REAL_PATH
export PATH
name=${0##*/}
dir=$(dirname "$0")
key=$(printf '%s' "$name $*" | sed -e 's#/mnt_grub_repair_[0-9_]*#{mp}#g' -e 's#/tmp/grub_repair_[a-z]*_[A-Za-z0-9]*#{tmp}#g')
printf '%s\n' "$key" >> "$dir/state/calls"
n=$(grep -cxF -- "$key" "$dir/state/calls")
if [ -f "$dir/state/chosen" ] && [ "$(cat "$dir/state/chosen")" = "$n $key" ]; then
  : > "$dir/state/reached"
)SH";

// Under sudo the command starts with the real PATH already set, so "sudo mount ..." is logged
// once, as a sudo call.
const char* STAND_IN_TAIL = R"SH(fi
if [ "$name" = sudo ]; then exec "$@"; fi
exec "$name" "$@"
)SH";

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

std::string sweep_unavailable_reason() {
    if (auto why = loop_images_unavailable_reason(); !why.empty()) return why;
    return chroot_unavailable_reason();
}

void lay_out_sweep_target(ChrootFixture& target) {
    target.set_os_release("ID=debian\nNAME=\"Debian GNU/Linux\"\n");
    target.lay_out_repairable_debian();
    target.write_file("/etc/resolv.conf", "# the target's own\nnameserver 192.0.2.53\n");
}

// Replaces the parts of a path that change from run to run, so lines of different runs compare
// equal: "umount /mnt_grub_repair_12_3/run" becomes "umount {mp}/run". Must agree with the sed
// expressions in STAND_IN_HEAD, or a chosen line is never met.
std::string normalized_command(const std::string& line) {
    static const std::regex mount_point("/mnt_grub_repair_[0-9_]+");
    static const std::regex tmp_dir("/tmp/grub_repair_[a-z]+_[A-Za-z0-9]+");
    return std::regex_replace(std::regex_replace(line, mount_point, "{mp}"), tmp_dir, "{tmp}");
}

SweepStandIns::SweepStandIns(const std::string& prefix, const std::string& on_chosen) : dir_(prefix) {
    dir_.mkdir("state");
    // on_chosen lands directly before the closing "fi" and so has to end with a newline. If it
    // does not exit, the real program runs after it.
    dir_.write("wrapper", std::string(STAND_IN_HEAD) + on_chosen + STAND_IN_TAIL);
    ::chmod((dir_.path() + "/wrapper").c_str(), 0755);
}

void SweepStandIns::wrap(const std::string& program) {
    const std::string link = dir_.path() + "/" + program;
    // symlink_status looks at the link itself, so wrapping a program twice is harmless.
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(dir_.path() + "/wrapper", link);
}

// Dropping the calls file restarts the count of occurrences. The line is compared whole with the
// normalized command, program name first: occurrence 2 of "umount {mp}/run" is stored as "2 umount
// {mp}/run".
void SweepStandIns::choose(const std::string& line, int occurrence) {
    fs::remove(state("calls"));
    fs::remove(state("reached"));
    fs::remove(state("chosen"));
    if (!line.empty()) write_text(state("chosen"), std::to_string(occurrence) + " " + line);
}

bool SweepStandIns::reached() const { return fs::exists(state("reached")); }

std::vector<std::string> SweepStandIns::calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(state("calls")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> SweepStandIns::env(bool wrapped) const {
    // The wrapper takes its PATH from SWEEP_REAL_PATH; that is how its last exec finds the real
    // program instead of the link.
    return {token(), "SWEEP_REAL_PATH=" + REAL_PATH, "PATH=" + (wrapped ? dir() + ":" : std::string()) + REAL_PATH};
}

std::string SweepStandIns::token() const { return "SWEEP_TOKEN=" + fs::path(dir()).filename().string(); }

std::vector<std::string> processes_with(const std::string& token) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Children inherit the environment, so a process left behind is found even after its
        // parent has gone.
        if (read_file(entry.path().string() + "/environ").find(token) == std::string::npos) continue;
        std::string cmdline = read_file(entry.path().string() + "/cmdline");
        // The kernel separates the arguments with NUL bytes.
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        found.push_back(pid + " " + cmdline);
    }
    return found;
}

std::string last_line(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    // For "a\nb\n\n" end is 2, the newline before it is at 1, and the result is "b".
    size_t start = text.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start + 1);
}

std::string closing_last_line(std::string out) {
    // Cuts the log file note and then the backup note off the end, so that the line before them
    // counts as the last.
    if (const size_t log = out.rfind("\n日志文件: "); log != std::string::npos) out.erase(log + 1);
    if (const size_t note = out.rfind("\n\n修复前的备份: "); note != std::string::npos) out.erase(note + 1);
    return last_line(out);
}

std::string tail(const std::string& text, int lines) {
    size_t start = text.size();
    // One round more than lines, because the first newline found closes the last line: for
    // "a\nb\nc\n" and 2 the rounds stop at 5, 3 and 1, leaving "b\nc\n". A text with too few
    // newlines comes back whole.
    for (int n = 0; n <= lines && start > 0; ++n) {
        const size_t nl = text.rfind('\n', start - 1);
        if (nl == std::string::npos) return text;
        start = nl;
    }
    return start < text.size() ? text.substr(start + 1) : "";
}

}  // namespace grub_repair::testing
