#include "fake_luks_tools.h"

#include <filesystem>

namespace grub_repair::testing {
namespace {

std::string base_name(const std::string& device) { return device.substr(device.rfind('/') + 1); }

}  // namespace

FakeLuksTools::FakeLuksTools(FakeTools& tools, const std::vector<FakeContainer>& containers,
                             const std::string& passphrase, bool with_cryptsetup)
    : tools_(tools) {
    std::string devices;
    for (const FakeContainer& c : containers) {
        devices += c.device + " " + c.uuid + "\n";
        if (c.volume_group.empty()) continue;
        tools.write_data("vg-" + base_name(c.device), c.volume_group);
        std::string volumes;
        for (const std::string& v : c.volumes) volumes += v + "\n";
        tools.write_data("lvs-" + c.volume_group, volumes);
    }
    data_dir_ = std::filesystem::path(tools.write_data("luks-devices", devices)).parent_path().string();
    tools.write_data("passphrase", passphrase);
    set_open_mode(OpenMode::Works);
    const std::string head = "calls=" + sh_single_quote(tools.calls_file("luks")) + "\ndata=" +
                             sh_single_quote(data_dir_) + "\nprintf '%s %s\\n' \"${0##*/}\" \"$*\" >> \"$calls\"\n";
    if (with_cryptsetup) {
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
    vg=$(/bin/cat "$data/vg-$base" 2>/dev/null)
    if [ -n "$vg" ] && [ -f "$data/active-$vg" ]; then
        for lv in $(/bin/cat "$data/lvs-$vg"); do lvs="$lvs${lvs:+,}{\"name\":\"$vg-$lv\",\"type\":\"lvm\"}"; done
    fi
    children=",\"children\":[{\"name\":\"$name\",\"type\":\"crypt\",\"children\":[$lvs]}]"
fi
echo "{\"blockdevices\":[{\"name\":\"$base\",\"type\":\"part\"$children}]}")SH");
    tools.add("pvs", head + R"SH(
eval "pv=\${$#}"; m=${pv##*/}
for f in "$data"/open-*; do
    [ -f "$f" ] || continue
    if [ "$(/bin/cat "$f")" = "$m" ]; then
        b=${f##*/open-}
        [ -s "$data/vg-$b" ] && echo "  $(/bin/cat "$data/vg-$b")"
        exit 0
    fi
done
echo "  Failed to find physical volume \"$pv\"." >&2; exit 5)SH");
    tools.add("vgchange", head + R"SH(
case "$1" in
-ay) : > "$data/active-$2" ;;
-an) /bin/rm -f "$data/active-$2" ;;
*) exit 3 ;;
esac)SH");
    tools.add("udevadm", head + "exit 0");
}

void FakeLuksTools::set_open_mode(OpenMode mode) {
    tools_.write_data("open-mode", mode == OpenMode::Works ? "works" : mode == OpenMode::Fails ? "fails" : "hangs");
}

void FakeLuksTools::open_before(const FakeContainer& container) {
    tools_.write_data("open-" + base_name(container.device), "luks-" + container.uuid);
    if (!container.volume_group.empty()) tools_.write_data("active-" + container.volume_group, "");
}

std::string FakeLuksTools::calls() const { return tools_.calls_of("luks"); }

bool FakeLuksTools::is_open(const FakeContainer& container) const {
    return std::filesystem::exists(data_dir_ + "/open-" + base_name(container.device));
}

bool FakeLuksTools::is_active(const std::string& volume_group) const {
    return std::filesystem::exists(data_dir_ + "/active-" + volume_group);
}

}  // namespace grub_repair::testing
