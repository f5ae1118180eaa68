#!/usr/bin/env bash
# One layout, the whole way: broken image does not boot -> grub-repair-cli
# repair in the live guest exits 0 with nothing left mounted -> the repaired
# image boots under each firmware the layout is made for.
#   run_layout.sh bios-mbr|uefi-gpt|hybrid-gpt|uefi-entry|uefi32-gpt /path/to/grub-repair-cli
# uefi-gpt also checks Secure Boot on the same repaired image (its system,
# as every layout's, has shim, the signed GRUB and a signed kernel): shim
# and the signed GRUB on the fallback path, a boot under OVMF enforcing
# Secure Boot with Microsoft's keys, and the same image with an unsigned
# GRUB, or the signed GRUB without shim, as its fallback image refused.
# bios-mbr and uefi-gpt (the tool's runs) also repair and undo a second
# disk of the layout in the same live guest (undo_disk.sh).
# uefi-gpt also carries the harness control: a third disk of the layout,
# repaired in the same guest with plain_repair.sh, must boot too; its broken
# state is the tool's disk's, which the same firmware saw fail. A control
# failure is reported as such: the harness is broken, not the tool.
# uefi-entry: the uefi-gpt disk repaired in a live guest whose variables
# file is kept; that file must then hold the boot entry, first in
# BootOrder, and boot the repaired disk after its EFI/BOOT is removed.
# uefi32-gpt: the uefi-gpt disk under 32-bit UEFI (the live guest's 64-bit
# kernel on the 32-bit firmware): the repair must install GRUB for i386-efi,
# boot through EFI/BOOT/BOOTIA32.EFI with fresh variables, and through the
# entry it wrote, as uefi-entry.
#   run_layout.sh LAYOUT plain
#   run_layout.sh bios-mbr|btrfs-subvol /path/to/grub-repair-cli /path/to/e2e_window_repair
# "plain" repairs with plain_repair.sh instead: the control showing that the
# harness itself tells a broken image from a repaired one (run by hand; the
# suite runs it inside the uefi-gpt test, as above). With a third
# argument the repair goes through the window instead: that Qt Test program
# drives GrubRepairApp in the guest and must report its repair case passed.
# btrfs-subvol (window only): the bios-mbr breakage on a Btrfs root whose
# system lives in subvolume "@" (make_btrfs_image.sh); the window must offer
# "@" and have chosen it, and the booted system must run from it. Its broken
# state is checked as stored, without a boot: bios-mbr shows that an MBR
# without boot code does not boot.
# Serial console logs are kept in $E2E_LOG_DIR (default ./e2e-logs).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/undo_disk.sh"

layout=$1 cli=$2 window_test=${3:-}
e2e_require_root
e2e_require_tools qemu-system-x86_64 mdir
[ "$cli" = plain ] || [ -x "$cli" ] || e2e_fail "grub-repair-cli not built: $cli"

# The disk layout of make_image.sh.
disk_layout=$layout
case "$layout" in
  bios-mbr)   firmwares=(bios) live_firmware=bios ;;
  uefi-gpt)   firmwares=(uefi) live_firmware=uefi ;;
  hybrid-gpt) firmwares=(bios uefi) live_firmware=uefi ;;
  uefi-entry) firmwares=(uefi) live_firmware=uefi disk_layout=uefi-gpt ;;
  uefi32-gpt) firmwares=(uefi32) live_firmware=uefi32 disk_layout=uefi-gpt ;;
  btrfs-subvol)
    firmwares=(bios) live_firmware=bios
    [ -n "$window_test" ] || e2e_fail "btrfs-subvol is repaired through the window only" ;;
  *) e2e_fail "unknown layout $layout" ;;
esac
[ "$live_firmware" = bios ] || [ -r "$OVMF_CODE" ] || e2e_skip "OVMF firmware not installed ($OVMF_CODE)"
if [ "$live_firmware" = uefi32 ] && { [ ! -r "$OVMF32_CODE" ] || [ ! -r "$OVMF32_VARS" ]; }; then
  e2e_skip "32-bit OVMF firmware not installed ($OVMF32_CODE, $OVMF32_VARS: package ovmf-ia32)"
fi
# The firmware entry written in the live guest, kept in its variables file.
entry_check=0
case "$layout" in uefi-entry|uefi32-gpt) entry_check=1 ;; esac
# Secure Boot: on the tool's uefi-gpt repair (the control repairs by hand).
secure_boot=0
if [ "$layout" = uefi-gpt ] && [ "$cli" != plain ]; then
  secure_boot=1
  firmwares+=(uefi-sb)
  [ -r "$OVMF_SB_CODE" ] && [ -r "$OVMF_SB_VARS" ] ||
    e2e_skip "OVMF Secure Boot firmware not installed ($OVMF_SB_CODE, $OVMF_SB_VARS)"
fi
if [ "$entry_check" = 1 ]; then
  e2e_require_tools efibootmgr mdeltree sfdisk
fi
# Repair and undo of a second disk: on the tool's command-line runs.
undo_on=0
case "$layout" in bios-mbr|uefi-gpt) [ "$cli" = plain ] || [ -n "$window_test" ] || undo_on=1 ;; esac
[ "$undo_on" = 0 ] || [ "$layout" != uefi-gpt ] || e2e_require_tools efibootmgr
# The harness control beside the tool's uefi-gpt repair.
control_on=0
[ "$layout" != uefi-gpt ] || [ "$undo_on" = 0 ] || control_on=1

# The live guest runs the same system the disk gets.
run_name=$layout
[ "$cli" != plain ] || run_name+=-plain
[ -z "$window_test" ] || run_name+=-window
e2e_run_dirs "$run_name"

e2e_log "$layout: building the broken image"
if [ "$layout" = btrfs-subvol ]; then
  "$E2E_DIR/make_btrfs_image.sh" "$sysdir" "$work"
else
  "$E2E_DIR/make_image.sh" "$disk_layout" "$sysdir" "$work"
fi
# shellcheck disable=SC1091
source "$work/layout.env"
img=$work/disk.img
# ---- verify: a copy of the broken image for grub-repair-cli verify ----
verify_on=0
[ "$cli" = plain ] || [ -n "$window_test" ] || verify_on=1
[ "$verify_on" = 0 ] || cp --sparse=always "$img" "$work/broken.img"
# ---- end verify ----

mbr_code_empty() { ! od -An -v -tx1 -N440 "$img" | grep -q '[1-9a-f]'; }
esp_has() { mdir -i "$img@@$(e2e_part_offset "$img" "$ESP_PART")" -b "$1" >/dev/null 2>&1; }

# The breakage, as stored ...
mbr_code_empty || e2e_fail "broken image still has boot code in its MBR"
if [ -n "$ESP_PART" ] && esp_has ::/EFI; then e2e_fail "broken image's ESP is not empty"; fi
# ... and as firmware meets it. A window run skips this: its image is the
# one the command-line test of the same layout boots and sees fail.
firmware_saw_broken=1
[ "$layout" != btrfs-subvol ] && [ -z "$window_test" ] || firmware_saw_broken=0
[ "$firmware_saw_broken" = 0 ] || for fw in "${firmwares[@]}"; do
  "$E2E_DIR/boot_check.sh" "$img" "$fw" does-not-boot "$ROOT_UUID" "$logdir/broken-$fw.log"
done

e2e_log "$layout: repairing in the live guest"
if [ -n "$window_test" ]; then
  [ -x "$window_test" ] || e2e_fail "window test not built: $window_test"
  e2e_stage_window_test "$window_test" "$job" "$sysdir/tree"
  # The window's peak memory during the repair, when /usr/bin/time is here.
  timer=
  if [ -x /usr/bin/time ]; then
    e2e_stage_program /usr/bin/time "$job" "$sysdir/tree"
    timer="/tmp/job/bin/time -v -o /tmp/time.txt"
  fi
  cat >"$job/job.sh" <<JOB
disk=\$(readlink -f /dev/disk/by-id/virtio-e2etarget)
echo "E2E-REPAIR-START window repair of \${disk}$ROOT_PART"
${ROOT_SUBVOLUME:+E2E_SUBVOLUME=$ROOT_SUBVOLUME} \\
E2E_ROOT_DEV=\${disk}$ROOT_PART E2E_DISK_DEV=\$disk QT_QPA_PLATFORM=offscreen \\
QT_PLUGIN_PATH=/tmp/job/plugins LD_LIBRARY_PATH=/tmp/job/lib \\
  $timer /tmp/job/bin/$(basename "$window_test") </dev/null >/tmp/window.out 2>&1
rc=\$?
cat /tmp/window.out
[ ! -f /tmp/time.txt ] || echo "E2E-WINDOW-PEAK-RSS \$(awk -F': ' '/Maximum resident/ { print \$2 }' /tmp/time.txt) kB"
# A skipped case exits 0 too: only the repair case's own PASS counts.
grep -q '^PASS   : WindowRepairGuest::repairs_the_image_through_the_window()' /tmp/window.out ||
  [ \$rc -ne 0 ] || rc=1
echo "E2E-REPAIR-EXIT rc=\$rc"
exit \$rc
JOB
elif [ "$cli" = plain ]; then
  cp "$E2E_DIR/plain_repair.sh" "$job/"
  cat >"$job/job.sh" <<JOB
sh ./plain_repair.sh $layout "$ROOT_PART" "$ESP_PART"
rc=\$?
echo "E2E-REPAIR-EXIT rc=\$rc"
exit \$rc
JOB
else
  e2e_stage_program "$cli" "$job" "$sysdir/tree"
  # mtools, with which the report reads the ESP (the tool's package depends
  # on it; this minimal live system does not have it).
  for tool in mdir mcopy; do e2e_stage_program "$(command -v $tool)" "$job" "$sysdir/tree"; done
  # The live system's efibootmgr, which the repair runs for the boot entry.
  [ "$entry_check" = 0 ] || e2e_stage_program "$(command -v efibootmgr)" "$job" "$sysdir/tree"
  cat >"$job/job.sh" <<JOB
disk=\$(readlink -f /dev/disk/by-id/virtio-e2etarget)
lsblk -o NAME,SIZE,FSTYPE,UUID "\$disk"
echo "E2E-FW-PLATFORM-SIZE \$(cat /sys/firmware/efi/fw_platform_size 2>/dev/null || echo none)"
export PATH=/tmp/job/bin:\$PATH
# The repair a user would run: the command the boot report suggests for
# the missing boot loader of this disk's system.
export LD_LIBRARY_PATH=/tmp/job/lib
$(basename "$cli") report --json >/tmp/report.json </dev/null || echo "E2E-REPORT-FAILED rc=\$?"
echo E2E-REPORT-BEGIN; cat /tmp/report.json; echo E2E-REPORT-END
$(declare -f e2e_report_repair_command)
repair=\$(e2e_report_repair_command /tmp/report.json "\${disk}$ROOT_PART")
echo "E2E-REPORT-COMMAND \$repair"
case "\$repair" in
  "grub-repair-cli repair "*) set -- \${repair#grub-repair-cli repair } ;;
  *) echo "E2E-REPAIR-EXIT rc=99"; exit 99 ;;
esac
echo "E2E-REPAIR-START grub-repair-cli repair \$*"
/tmp/job/bin/$(basename "$cli") repair --yes "\$@" </dev/null
rc=\$?
echo "E2E-REPAIR-EXIT rc=\$rc"
if [ "$entry_check" = 1 ]; then
  echo E2E-EFIBOOT-BEGIN
  LD_LIBRARY_PATH=/tmp/job/lib efibootmgr -v
  echo E2E-EFIBOOT-END
fi
exit \$rc
JOB
fi
if [ "$undo_on" = 1 ]; then
  undo_disk_make "$disk_layout" "$sysdir" "$work/undo" "$job"
  # Its part first: a failure there ends the job before the layout's repair.
  { undo_job_line "$disk_layout" "$work/undo"; cat "$job/job.sh"; } >"$job/job.sh.new"
  mv "$job/job.sh.new" "$job/job.sh"
  export E2E_LIVE_DISKS="e2eundo=$work/undo/disk.img"
fi
if [ "$control_on" = 1 ]; then
  e2e_log "$layout: a third disk for the harness control"
  "$E2E_DIR/make_image.sh" "$disk_layout" "$sysdir" "$work/control"
  control_esp=$(source "$work/control/layout.env"; e2e_part_offset "$work/control/disk.img" "$ESP_PART")
  ! mdir -i "$work/control/disk.img@@$control_esp" -b ::/EFI >/dev/null 2>&1 ||
    e2e_fail "harness control: the broken disk's ESP is not empty"
  cp "$E2E_DIR/plain_repair.sh" "$job/"
  control_line=$(source "$work/control/layout.env"
    echo "sh ./plain_repair.sh $disk_layout '$ROOT_PART' '$ESP_PART' e2econtrol >/tmp/control.out 2>&1")
  # First of all: a broken harness shows before the tool runs.
  cat - "$job/job.sh" >"$job/job.sh.new" <<JOB
echo "E2E-CONTROL-START plain repair of the control disk"
$control_line
rc=\$?
cat /tmp/control.out
echo "E2E-CONTROL-EXIT rc=\$rc"
[ \$rc -eq 0 ] || exit \$rc
JOB
  mv "$job/job.sh.new" "$job/job.sh"
  export E2E_LIVE_DISKS="${E2E_LIVE_DISKS:-} e2econtrol=$work/control/disk.img"
fi
[ "$entry_check" = 0 ] || export E2E_LIVE_VARS=$work/live-vars.fd
if ! "$E2E_DIR/live_run.sh" "$sysdir" "$img" "$live_firmware" "$job" "$logdir/repair.log"; then
  [ "$control_on" = 0 ] || grep -aq '^E2E-CONTROL-EXIT rc=0' "$logdir/repair.log" ||
    e2e_fail "harness control: the plain repair in the live guest failed; the harness is broken, not the tool"
  exit 1
fi
if [ "$control_on" = 1 ]; then
  control_uuid=$(source "$work/control/layout.env"; echo "$ROOT_UUID")
  "$E2E_DIR/boot_check.sh" "$work/control/disk.img" uefi boots "$control_uuid" "$logdir/control-repaired-uefi.log" ||
    e2e_fail "harness control: the disk repaired by hand does not boot; the harness is broken, not the tool"
  rm -f "$work/control/disk.img"
  e2e_log "$layout: harness control: broken disk did not boot, repaired by hand it boots"
fi
[ "$undo_on" = 0 ] || undo_disk_check "$disk_layout" "$work/undo" "$logdir/repair.log" "$logdir"

# The report named the missing boot loader with the repair for this layout,
# and that is the command the guest ran.
if [ -z "$window_test" ] && [ "$cli" != plain ]; then
  suggested=$(grep -a '^E2E-REPORT-COMMAND ' "$logdir/repair.log" | head -n1 | tr -d '\r')
  suggested=${suggested#E2E-REPORT-COMMAND }
  vd=/dev/vdb
  case "$disk_layout" in
    bios-mbr)   expected="grub-repair-cli repair --bios --root $vd$ROOT_PART --disk $vd" ;;
    uefi-gpt)   expected="grub-repair-cli repair --uefi --root $vd$ROOT_PART --esp $vd$ESP_PART" ;;
    hybrid-gpt) expected="grub-repair-cli repair --uefi --hybrid --root $vd$ROOT_PART --esp $vd$ESP_PART --disk $vd" ;;
  esac
  [ "$suggested" = "$expected" ] ||
    e2e_fail "the report suggested '$suggested' for the broken $disk_layout disk, expected '$expected'"
  e2e_log "$layout: the report's finding suggested and ran: $suggested"
fi

# What the repair left on the disk.
if [ "$disk_layout" != uefi-gpt ]; then
  ! mbr_code_empty || e2e_fail "repair exited 0 but wrote no boot code to the MBR"
fi
fallback_name=BOOTX64.EFI
[ "$live_firmware" != uefi32 ] || fallback_name=BOOTIA32.EFI
if [ -n "$ESP_PART" ]; then
  esp_has ::/EFI/BOOT/$fallback_name || e2e_fail "repair exited 0 but the ESP has no EFI/BOOT/$fallback_name"
fi

[ -z "$ESP_PART" ] || esp_at=$img@@$(e2e_part_offset "$img" "$ESP_PART")

# The Secure Boot chain on the ESP: shim as the fallback image, the signed
# GRUB beside it, both as the packages ship them.
if [ "$secure_boot" = 1 ]; then
  shim=$sysdir/tree/usr/lib/shim/shimx64.efi.signed
  signed_grub=$sysdir/tree/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed
  unsigned_grub=$sysdir/tree/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi
  for f in "$shim" "$signed_grub" "$unsigned_grub"; do [ -f "$f" ] || e2e_fail "the test system lacks $f"; done
  mcopy -n -i "$esp_at" ::/EFI/BOOT/BOOTX64.EFI "$work/fallback.efi"
  cmp -s "$work/fallback.efi" "$shim" || e2e_fail "EFI/BOOT/BOOTX64.EFI is not shim"
  mcopy -n -i "$esp_at" ::/EFI/BOOT/grubx64.efi "$work/fallback-grub.efi"
  cmp -s "$work/fallback-grub.efi" "$signed_grub" || e2e_fail "EFI/BOOT/grubx64.efi is not the signed GRUB"
fi

# ---- verify: grub-repair-cli verify boots the broken and repaired images ----
[ "$verify_on" = 0 ] ||
  "$E2E_DIR/verify_layout.sh" "$layout" "$cli" "$img" "$work/broken.img" "$sysdir" "$logdir"
# ---- end verify ----

# 32-bit UEFI: the live guest ran on it, and what the repair put on the
# ESP is 32-bit EFI code (PE machine 0x014c), booting with fresh variables.
if [ "$live_firmware" = uefi32 ]; then
  platform=$(grep -a '^E2E-FW-PLATFORM-SIZE ' "$logdir/repair.log" | head -n1 | tr -d '\r')
  [ "$platform" = "E2E-FW-PLATFORM-SIZE 32" ] ||
    e2e_fail "the live guest did not run on 32-bit UEFI: ${platform:-no fw_platform_size line}"
  mcopy -n -i "$esp_at" "::/EFI/BOOT/$fallback_name" "$work/fallback.efi"
  pe_at=$(od -An -tu4 -j60 -N4 "$work/fallback.efi" | tr -d ' ')
  machine=$(od -An -tx2 -j$((pe_at + 4)) -N2 "$work/fallback.efi" | tr -d ' ')
  [ "$machine" = 014c ] || e2e_fail "EFI/BOOT/$fallback_name is not 32-bit EFI code (PE machine $machine)"
  ! esp_has ::/EFI/BOOT/BOOTX64.EFI || e2e_fail "a 64-bit fallback image was installed for 32-bit firmware"
  "$E2E_DIR/boot_check.sh" "$img" uefi32 boots "$ROOT_UUID" "$logdir/repaired-uefi32.log"
  e2e_log "$layout: repaired for i386-efi, boots through EFI/BOOT/$fallback_name with fresh variables"
fi

# The entry in the live guest's variables file: named GRUB, first in
# BootOrder, starting a file that exists on this ESP.
if [ "$entry_check" = 1 ]; then
  written=$(grep -a '✓ 固件启动项已写入: Boot' "$logdir/repair.log" | head -n1 | tr -d '\r')
  [[ $written =~ Boot([0-9A-F]{4})\ GRUB\ -\>\ (.*)$ ]] ||
    { e2e_show_log "$logdir/repair.log"; e2e_fail "the repair wrote no firmware boot entry"; }
  number=${BASH_REMATCH[1]} loader=${BASH_REMATCH[2]}
  listing=$(sed -n '/E2E-EFIBOOT-BEGIN/,/E2E-EFIBOOT-END/p' "$logdir/repair.log" | tr -d '\r')
  order=$(sed -n 's/^BootOrder: //p' <<<"$listing")
  [ "${order%%,*}" = "$number" ] || e2e_fail "Boot$number is not first in BootOrder: $order"
  esp_partuuid=$(sfdisk --part-uuid "$img" "$ESP_PART" | tr "[:upper:]" "[:lower:]")
  entry=$(grep -a "^Boot$number" <<<"$listing" | tr "[:upper:]" "[:lower:]")
  case "$entry" in
    *" grub"*"hd($ESP_PART,gpt,$esp_partuuid,"*"file(${loader,,})"*) ;;
    *) e2e_fail "Boot$number does not name GRUB and $loader on the ESP ($esp_partuuid): $entry" ;;
  esac
  mdir -i "$esp_at" -b "::${loader//\\//}" >/dev/null || e2e_fail "the entry's loader $loader is not on the ESP"
  # The variables file itself holds the loader path (UTF-16).
  hex_of() { od -An -tx1 -v | tr -d ' \n'; }
  hex_of <"$E2E_LIVE_VARS" | grep -q "$(printf '%s' "$loader" | iconv -t UTF-16LE | hex_of)" ||
    e2e_fail "the kept variables file does not hold $loader"
  e2e_log "$layout: Boot$number GRUB -> $loader, first in BootOrder $order"
  # Only the entry can start it now: a fresh variables store cannot.
  mdeltree -i "$esp_at" ::/EFI/BOOT
  "$E2E_DIR/boot_check.sh" "$img" "$live_firmware" does-not-boot "$ROOT_UUID" "$logdir/no-fallback-fresh-vars.log"
  E2E_BOOT_VARS=$E2E_LIVE_VARS \
    "$E2E_DIR/boot_check.sh" "$img" "$live_firmware" boots "$ROOT_UUID" "$logdir/repaired-entry.log"
  e2e_log "$layout: repaired, entry written, the disk without EFI/BOOT boots through the entry alone"
  exit 0
fi

for fw in "${firmwares[@]}"; do
  "$E2E_DIR/boot_check.sh" "$img" "$fw" boots "$ROOT_UUID" "$logdir/repaired-$fw.log"
done

# The system came up from its subvolume, and GRUB told the kernel so.
if [ -n "${ROOT_SUBVOLUME:-}" ]; then
  marker=$(grep -a 'E2E-BOOTED' "$logdir/repaired-bios.log" | head -n1 | tr -d '\r')
  case "$marker" in
    *"root=/dev/vda${ROOT_PART}[/${ROOT_SUBVOLUME}] "*"rootflags=subvol=$ROOT_SUBVOLUME "*) ;;
    *) e2e_fail "the repaired system did not run from subvolume $ROOT_SUBVOLUME: $marker" ;;
  esac
  e2e_log "$layout: booted from subvolume $ROOT_SUBVOLUME"
fi

# The control: firmware that enforces Secure Boot refuses the same disk
# when the fallback image is an unsigned GRUB, or the signed GRUB without
# shim in front of it (what a fallback copy over shim leaves).
if [ "$secure_boot" = 1 ]; then
  control=$work/control.img
  cp --sparse=always "$img" "$control"
  control_at=$control@@$(e2e_part_offset "$control" "$ESP_PART")
  for kind in unsigned-grub signed-grub-without-shim; do
    if [ "$kind" = unsigned-grub ]; then src=$unsigned_grub; else src=$signed_grub; fi
    mcopy -o -i "$control_at" "$src" ::/EFI/BOOT/BOOTX64.EFI
    "$E2E_DIR/boot_check.sh" "$control" uefi-sb is-refused "$ROOT_UUID" "$logdir/control-$kind.log"
  done
  rm -f "$control"
fi
broken="did not boot"
[ "$firmware_saw_broken" = 1 ] || broken="had no boot code"
e2e_log "$layout: broken image $broken, repair exited 0, repaired image boots (${firmwares[*]})"
