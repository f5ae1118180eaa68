/*
 * Puts shell scripts named sudo, mount and umount in front of PATH and steers them through small
 * files in their own directory. The setters write a call number or a pattern there; the scripts
 * read it at each call and append their arguments to a calls file, which the getters read back.
 * PATH belongs to the whole process, so instances must end in the reverse order of their making.
 * The clean-up helpers at the end go through run_quiet and so pass the scripts by.
 */
#include "mount_tool_wrappers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "loop_image.h"

namespace fs = std::filesystem;

namespace grub_repair::testing {

namespace {

const char* const SUDO_SCRIPT = "#!/bin/sh\nexec \"$@\"\n";

// The call appends its line before counting, so n is its own 1-based number. The checks run in
// order: when one number is chosen twice, a plain failure wins over pretending, then landing, then
// read-only. The real tool is named by its full path, or the script would find itself on PATH.
const char* const MOUNT_SCRIPT = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/mount.calls"
n=$(wc -l < "$dir/mount.calls")
is_call() { [ -f "$dir/$1" ] && [ "$n" -eq "$(cat "$dir/$1")" ]; }
if is_call mount.fail_call; then
    echo "mount: injected failure of call $n" >&2
    exit 32
fi
if is_call mount.pretend_call; then exit 0; fi
if is_call mount.land_fail_call; then
    /usr/bin/mount "$@"
    echo "mount: injected failure of call $n" >&2
    exit 32
fi
if is_call mount.readonly_call; then exec /usr/bin/mount -o ro "$@"; fi
exec /usr/bin/mount "$@"
)SH";

// The empty for loop leaves the last argument in target. $pattern stands unquoted in the case so
// that its wildcards work. With fail_left at 2, two matching calls fail and write 1, then 0; the
// third reaches the real umount.
const char* const UMOUNT_SCRIPT = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/umount.calls"
for target; do :; done
pattern=$(cat "$dir/umount.fail_path" 2>/dev/null)
case "$target" in
$pattern) fails=yes ;;
*) fails=no ;;
esac
if [ -n "$pattern" ] && [ "$fails" = yes ]; then
    left=$(cat "$dir/umount.fail_left")
    if [ "$left" -ne 0 ]; then
        [ "$left" -gt 0 ] && echo $((left - 1)) > "$dir/umount.fail_left"
        echo "umount: $target: injected failure" >&2
        exit 32
    fi
fi
exec /usr/bin/umount "$@"
)SH";

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

MountToolWrappers::MountToolWrappers() : dir_("mount-tools") {
    write_script(dir_.path() + "/sudo", SUDO_SCRIPT);
    write_script(dir_.path() + "/mount", MOUNT_SCRIPT);
    write_script(dir_.path() + "/umount", UMOUNT_SCRIPT);
    const char* path = std::getenv("PATH");
    // Tells an unset PATH from an empty one, since old_path_ is "" for both and the destructor has
    // to restore either.
    had_path_ = path != nullptr;
    old_path_ = path ? path : "";
    // Without a fallback PATH would hold no system directory, and the scripts themselves need
    // dirname, cat and wc.
    const std::string system = old_path_.empty() ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" : old_path_;
    ::setenv("PATH", (dir_.path() + ":" + system).c_str(), 1);
}

MountToolWrappers::~MountToolWrappers() {
    if (had_path_)
        ::setenv("PATH", old_path_.c_str(), 1);
    else
        ::unsetenv("PATH");
}

void MountToolWrappers::fail_mount_call(int n) { dir_.write("mount.fail_call", std::to_string(n) + "\n"); }
void MountToolWrappers::land_then_fail_mount_call(int n) {
    dir_.write("mount.land_fail_call", std::to_string(n) + "\n");
}
void MountToolWrappers::pretend_mount_call(int n) { dir_.write("mount.pretend_call", std::to_string(n) + "\n"); }
void MountToolWrappers::read_only_mount_call(int n) { dir_.write("mount.readonly_call", std::to_string(n) + "\n"); }

void MountToolWrappers::fail_umount(const std::string& pattern, int times) {
    dir_.write("umount.fail_path", pattern + "\n");
    // Every negative count becomes -1, which the script never decrements, so the failures go on
    // without end.
    dir_.write("umount.fail_left", std::to_string(times < 0 ? -1 : times) + "\n");
}

std::vector<std::string> MountToolWrappers::mount_calls() const { return read_lines(dir_.path() + "/mount.calls"); }
std::vector<std::string> MountToolWrappers::umount_calls() const { return read_lines(dir_.path() + "/umount.calls"); }

std::string MountToolWrappers::injected_mount_error(int n) {
    // Has to stay the same text as the echo in MOUNT_SCRIPT, with the newline echo adds.
    return "mount: injected failure of call " + std::to_string(n) + "\n";
}

std::string MountToolWrappers::injected_umount_error(const std::string& path) {
    return "umount: " + path + ": injected failure\n";
}

std::vector<std::string> grub_repair_mount_dirs() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("mnt_grub_repair_", 0) == 0) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

void take_down_mount_point(const std::string& mount_point) {
    if (mount_point.empty()) return;
    // Deepest first, because a mount with others below it is busy; the lazy unmount is the second
    // try.
    for (const auto& m : mounts_below(mount_point)) {
        if (run_quiet({"umount", m}) != 0) run_quiet({"umount", "-l", m});
    }
    std::error_code ec;
    // Looks at the mounts again, as an unmount may have failed. symlink_status does not follow a
    // link, so only a real directory is removed.
    if (mounts_below(mount_point).empty() && fs::is_directory(fs::symlink_status(mount_point, ec))) {
        fs::remove(mount_point, ec);  // only when empty
    }
}

}  // namespace grub_repair::testing
