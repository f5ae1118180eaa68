#!/usr/bin/env bash
# One layout, the whole way: broken image does not boot -> grub-repair-cli
# repair in the live guest exits 0 with nothing left mounted -> the repaired
# image boots under each firmware the layout is made for.
#   run_layout.sh bios-mbr|uefi-gpt|hybrid-gpt /path/to/grub-repair-cli
#   run_layout.sh LAYOUT plain
#   run_layout.sh bios-mbr /path/to/grub-repair-cli /path/to/e2e_window_repair
# "plain" repairs with plain_repair.sh instead: the control showing that the
# harness itself tells a broken image from a repaired one. With a third
# argument the repair goes through the window instead: that Qt Test program
# drives GrubRepairApp in the guest and must report its repair case passed.
# Serial console logs are kept in $E2E_LOG_DIR (default ./e2e-logs).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout=$1 cli=$2 window_test=${3:-}
e2e_require_root
e2e_require_tools qemu-system-x86_64 mdir
[ "$cli" = plain ] || [ -x "$cli" ] || e2e_fail "grub-repair-cli not built: $cli"

case "$layout" in
  bios-mbr)   firmwares=(bios) live_firmware=bios ;;
  uefi-gpt)   firmwares=(uefi) live_firmware=uefi ;;
  hybrid-gpt) firmwares=(bios uefi) live_firmware=uefi ;;
  *) e2e_fail "unknown layout $layout" ;;
esac
[ "$live_firmware" = bios ] || [ -r "$OVMF_CODE" ] || e2e_skip "OVMF firmware not installed ($OVMF_CODE)"

sysdir=$("$E2E_DIR/prepare_system.sh" | tail -n1)
run_name=$layout
[ "$cli" != plain ] || run_name+=-plain
[ -z "$window_test" ] || run_name+=-window
logdir=${E2E_LOG_DIR:-$PWD/e2e-logs}/$run_name
rm -rf "$logdir"; mkdir -p "$logdir"
work=$(mktemp -d "$E2E_WORK_DIR/run-$layout.XXXXXX")
e2e_on_exit "rm -rf '$work'"
echo $$ >"$work/owner.pid"
export TMPDIR=$work

e2e_log "$layout: building the broken image"
"$E2E_DIR/make_image.sh" "$layout" "$sysdir" "$work"
# shellcheck disable=SC1091
source "$work/layout.env"
img=$work/disk.img

mbr_code_empty() { ! od -An -v -tx1 -N440 "$img" | grep -q '[1-9a-f]'; }
esp_has() { mdir -i "$img@@$(e2e_part_offset "$img" "$ESP_PART")" -b "$1" >/dev/null 2>&1; }

# The breakage, as stored ...
mbr_code_empty || e2e_fail "broken image still has boot code in its MBR"
if [ -n "$ESP_PART" ] && esp_has ::/EFI; then e2e_fail "broken image's ESP is not empty"; fi
# ... and as firmware meets it.
for fw in "${firmwares[@]}"; do
  "$E2E_DIR/boot_check.sh" "$img" "$fw" does-not-boot "$ROOT_UUID" "$logdir/broken-$fw.log"
done

e2e_log "$layout: repairing in the live guest"
job=$work/job
mkdir -p "$job"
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
E2E_ROOT_DEV=\${disk}$ROOT_PART E2E_DISK_DEV=\$disk QT_QPA_PLATFORM=offscreen \\
QT_PLUGIN_PATH=/tmp/job/plugins LD_LIBRARY_PATH=/tmp/job/lib \\
  $timer /tmp/job/bin/$(basename "$window_test") </dev/null >/tmp/window.out 2>&1
rc=\$?
cat /tmp/window.out
[ ! -f /tmp/time.txt ] || echo "E2E-WINDOW-PEAK-RSS \$(awk -F': ' '/Maximum resident/ { print \$2 }' /tmp/time.txt) kB"
# A skipped case exits 0 too: only the repair case's own PASS counts.
grep -q '^PASS   : WindowRepairGuest::repairs_the_bios_mbr_image_through_the_window()' /tmp/window.out ||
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
  cat >"$job/job.sh" <<JOB
disk=\$(readlink -f /dev/disk/by-id/virtio-e2etarget)
lsblk -o NAME,SIZE,FSTYPE,UUID "\$disk"
case "$layout" in
  bios-mbr)   set -- --bios --root "\${disk}$ROOT_PART" --disk "\$disk" ;;
  uefi-gpt)   set -- --uefi --root "\${disk}$ROOT_PART" --esp "\${disk}$ESP_PART" ;;
  hybrid-gpt) set -- --uefi --hybrid --root "\${disk}$ROOT_PART" --esp "\${disk}$ESP_PART" --disk "\$disk" ;;
esac
echo "E2E-REPAIR-START grub-repair-cli repair \$*"
LD_LIBRARY_PATH=/tmp/job/lib /tmp/job/bin/$(basename "$cli") repair "\$@" </dev/null
rc=\$?
echo "E2E-REPAIR-EXIT rc=\$rc"
exit \$rc
JOB
fi
"$E2E_DIR/live_run.sh" "$sysdir" "$img" "$live_firmware" "$job" "$logdir/repair.log"

# What the repair left on the disk.
if [ "$layout" != uefi-gpt ]; then
  ! mbr_code_empty || e2e_fail "repair exited 0 but wrote no boot code to the MBR"
fi
if [ -n "$ESP_PART" ]; then
  esp_has ::/EFI/BOOT/BOOTX64.EFI || e2e_fail "repair exited 0 but the ESP has no EFI/BOOT/BOOTX64.EFI"
fi

for fw in "${firmwares[@]}"; do
  "$E2E_DIR/boot_check.sh" "$img" "$fw" boots "$ROOT_UUID" "$logdir/repaired-$fw.log"
done
e2e_log "$layout: broken image did not boot, repair exited 0, repaired image boots (${firmwares[*]})"
