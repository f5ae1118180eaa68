/*
 * Installs shell scripts that act out opening, activating, renaming and closing encrypted
 * containers. Their shared state is a directory of small files: open-<device> holds the mapping's
 * name, active-<uuid> marks an active volume group, and vg-, vguuid- and lvs- files describe what
 * is inside. The constructor writes the fixed data and the scripts; the scripts then change the
 * state, and is_open and is_active look at the same files. File names here and in the scripts must
 * therefore stay in step.
 */
#include "fake_luks_tools.h"

#include <cctype>
#include <filesystem>

namespace grub_repair::testing {
namespace {

// For "/dev/vdb3" this gives "vdb3". Without a slash, rfind returns npos, npos + 1 wraps to 0, and
// the whole name comes back.
std::string base_name(const std::string& device) { return device.substr(device.rfind('/') + 1); }

}  // namespace

std::string volume_group_uuid(const FakeContainer& container) {
    if (!container.volume_group_uuid.empty()) return container.volume_group_uuid;
    // For device /dev/vdb3 and group "my_vg" this gives "Fkvdb3-my-vg". The device name keeps
    // groups of equal name apart, and replacing other characters keeps the result usable in the
    // file names active-<uuid> and lvs-<uuid>.
    std::string uuid = "Fk" + base_name(container.device) + "-" + container.volume_group;
    for (char& c : uuid)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return uuid;
}

FakeLuksTools::FakeLuksTools(FakeTools& tools, const std::vector<FakeContainer>& containers,
                             const std::string& passphrase, bool with_cryptsetup)
    : tools_(tools), containers_(containers) {
    std::string devices;
    for (const FakeContainer& c : containers) {
        devices += c.device + " " + c.uuid + "\n";
        // Without a group no vg- file is written, so pvs answers with an empty "pv" list and lsblk
        // shows the mapping without volumes.
        if (c.volume_group.empty()) continue;
        tools.write_data("vg-" + base_name(c.device), c.volume_group);
        tools.write_data("vguuid-" + base_name(c.device), volume_group_uuid(c));
        std::string volumes;
        for (const std::string& v : c.volumes) volumes += v + "\n";
        tools.write_data("lvs-" + volume_group_uuid(c), volumes);
    }
    // The scripts get the directory as an absolute path, taken from the first file written, so
    // every data file must land beside luks-devices.
    data_dir_ = std::filesystem::path(tools.write_data("luks-devices", devices)).parent_path().string();
    tools.write_data("passphrase", passphrase);
    set_open_mode(OpenMode::Works);
    const std::string head = "calls=" + sh_single_quote(tools.calls_file("luks")) + "\ndata=" +
                             sh_single_quote(data_dir_) + "\nprintf '%s %s\\n' \"${0##*/}\" \"$*\" >> \"$calls\"\n";
    if (with_cryptsetup) {
        // For open, the last argument is the mapping name and the one before it the device.
        // Command substitution drops trailing newlines, so an x is appended and cut off again; a
        // key that differs by just a final newline is thus refused. The hanging mode acts before
        // the key is compared, while the failing and slow modes take effect after a right key.
        tools.add("cryptsetup", head + R"SH(
case "$1" in
luksUUID)
    u=$(/bin/sed -n "s|^$2 ||p" "$data/luks-devices")
    [ -n "$u" ] || { echo "Device $2 is not a valid LUKS device." >&2; exit 1; }
    echo "$u" ;;
open)
    eval "name=\${$#}"; eval "dev=\${$(($# - 1))}"
    key=$(/bin/cat; printf x); key=${key%x}
    mode=$(/bin/cat "$data/open-mode")
    [ "$mode" = hangs ] && exec /bin/sleep 600
    expected=$(/bin/cat "$data/passphrase"; printf x); expected=${expected%x}
    if [ "$key" != "$expected" ]; then echo "No key available with this passphrase." >&2; exit 2; fi
    [ "$mode" = fails ] && { echo "Cannot use device $dev which is in use." >&2; exit 5; }
    [ "$mode" = slow ] && { : > "$data/opening"; /bin/sleep 2; }
    printf '%s' "$name" > "$data/open-${dev##*/}" ;;
close)
    for f in "$data"/open-*; do
        [ -f "$f" ] && [ "$(/bin/cat "$f")" = "$2" ] && { /bin/rm -f "$f"; exit 0; }
    done
    echo "Device $2 is not active." >&2; exit 4 ;;
*) exit 1 ;;
esac)SH");
    }
    // lsblk without a device (the scan's) is the next lsblk on PATH.
    tools.add("lsblk", "[ $# -le 3 ] && PATH=${PATH#*:} exec lsblk \"$@\"\n" + head + R"SH(
eval "dev=\${$#}"; base=${dev##*/}; children=""
if [ -f "$data/open-$base" ]; then
    name=$(/bin/cat "$data/open-$base"); lvs=""
    vg=$(/bin/cat "$data/vg-$base" 2>/dev/null); u=$(/bin/cat "$data/vguuid-$base" 2>/dev/null)
    if [ -n "$vg" ] && [ -f "$data/active-$u" ]; then
        for lv in $(/bin/cat "$data/lvs-$u"); do lvs="$lvs${lvs:+,}{\"name\":\"$vg-$lv\",\"type\":\"lvm\"}"; done
    fi
    children=",\"children\":[{\"name\":\"$name\",\"type\":\"crypt\",\"children\":[$lvs]}]"
fi
echo "{\"blockdevices\":[{\"name\":\"$base\",\"type\":\"part\"$children}]}")SH");
    // The last path component of the argument is looked up among the open mappings, so a container
    // that is closed or was renamed is not found under its old name, and the exit status is 5.
    tools.add("pvs", head + R"SH(
eval "pv=\${$#}"; m=${pv##*/}
for f in "$data"/open-*; do
    [ -f "$f" ] || continue
    if [ "$(/bin/cat "$f")" = "$m" ]; then
        b=${f##*/open-}; rows=""
        [ -s "$data/vg-$b" ] && rows="{\"vg_name\":\"$(/bin/cat "$data/vg-$b")\", \"vg_uuid\":\"$(/bin/cat "$data/vguuid-$b")\"}"
        echo "  {\"report\": [ {\"pv\": [$rows]} ] }"
        exit 0
    fi
done
echo "  Failed to find physical volume \"$pv\"." >&2; exit 5)SH");
    // Only a selection by UUID: a name could mean groups on several disks.
    tools.add("vgchange", head + R"SH(
[ "$2" = --select ] && [ $# -eq 3 ] || { echo "  Multiple VGs found with the same name: use --select vg_uuid=<uuid>" >&2; exit 5; }
u=${3#vg_uuid=}
known=""
for f in "$data"/vguuid-*; do [ -f "$f" ] && [ "$(/bin/cat "$f")" = "$u" ] && known=1; done
[ -n "$known" ] || { echo "  No volume groups found." >&2; exit 5; }
case "$1" in
-ay) : > "$data/active-$u" ;;
-an) /bin/rm -f "$data/active-$u" ;;
*) exit 3 ;;
esac)SH");
    // dmsetup rename OLD NEW: the mapping keeps its container, under NEW.
    tools.add("dmsetup", head + R"SH(
[ "$1" = rename ] || exit 1
for f in "$data"/open-*; do
    [ -f "$f" ] && [ "$(/bin/cat "$f")" = "$3" ] && { echo "device-mapper: rename ioctl failed: Device or resource busy" >&2; exit 1; }
done
for f in "$data"/open-*; do
    [ -f "$f" ] && [ "$(/bin/cat "$f")" = "$2" ] && { printf '%s' "$3" > "$f"; exit 0; }
done
echo "Device $2 not found" >&2; exit 1)SH");
    // Nothing has to settle here, so the call is just recorded and succeeds.
    tools.add("udevadm", head + "exit 0");
}

// The cryptsetup script reads this file at each open, so the mode can be changed between calls,
// after the scripts are installed.
void FakeLuksTools::set_open_mode(OpenMode mode) {
    tools_.write_data("open-mode", mode == OpenMode::Works  ? "works"
                                     : mode == OpenMode::Fails ? "fails"
                                     : mode == OpenMode::Slow  ? "slow"
                                                               : "hangs");
}

// Leaves the same files that cryptsetup open and vgchange -ay would, but adds nothing to the
// recording.
void FakeLuksTools::open_before(const FakeContainer& container) {
    tools_.write_data("open-" + base_name(container.device), "luks-" + container.uuid);
    if (!container.volume_group.empty()) tools_.write_data("active-" + volume_group_uuid(container), "");
}

std::string FakeLuksTools::calls() const { return tools_.calls_of("luks"); }

bool FakeLuksTools::is_open(const FakeContainer& container) const {
    return std::filesystem::exists(data_dir_ + "/open-" + base_name(container.device));
}

bool FakeLuksTools::is_active(const std::string& volume_group) const {
    // Several containers may carry this group name; one active group among them is enough.
    for (const FakeContainer& c : containers_)
        if (c.volume_group == volume_group && is_active(c)) return true;
    return false;
}

bool FakeLuksTools::is_active(const FakeContainer& container) const {
    // A container without a group still gets a made-up UUID, so the name is tested first.
    return !container.volume_group.empty() &&
           std::filesystem::exists(data_dir_ + "/active-" + volume_group_uuid(container));
}

}  // namespace grub_repair::testing
