#!/usr/bin/env bash
# Repair, then undo, in ONE live-guest boot: the image afterwards must be
# byte-identical to before the repair outside the backup sets and the file
# systems' own metadata (every file's content, mode and link text of the
# root and the ESP, and the disk's first MiB), and the firmware's boot
# variables in the guest must be as they were.
#   undo_layout.sh bios-mbr|uefi-gpt /path/to/grub-repair-cli
# The image starts with a boot loader state of its own, which the repair
# replaces: bios-mbr carries foreign boot code and embedding-area bytes;
# uefi-gpt an extra EFI/Other/ and a foreign EFI/BOOT/BOOTX64.EFI.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout=$1 cli=$2
e2e_require_root
e2e_require_tools qemu-system-x86_64 mdir mcopy mmd losetup sha256sum
[ -x "$cli" ] || e2e_fail "grub-repair-cli not built: $cli"
case "$layout" in
  bios-mbr) live_firmware=bios ;;
  uefi-gpt) live_firmware=uefi ;;
  *) e2e_fail "unknown layout $layout" ;;
esac
[ "$live_firmware" = bios ] || [ -r "$OVMF_CODE" ] || e2e_skip "OVMF firmware not installed ($OVMF_CODE)"

sysdir=$("$E2E_DIR/prepare_system.sh" | tail -n1)
e2e_run_dirs "undo-$layout"

e2e_log "undo $layout: building the image with a boot loader state of its own"
"$E2E_DIR/make_image.sh" "$layout" "$sysdir" "$work"
# shellcheck disable=SC1091
source "$work/layout.env"
img=$work/disk.img
if [ "$layout" = bios-mbr ]; then
  # Another loader's boot code and core image (the partition table stays).
  head -c 440 /dev/urandom | dd of="$img" bs=440 count=1 conv=notrunc status=none
  head -c $((2047 * 512)) /dev/urandom | dd of="$img" bs=512 seek=1 conv=notrunc status=none
else
  esp_at=$img@@$(e2e_part_offset "$img" "$ESP_PART")
  head -c 70000 /dev/urandom >"$work/other.efi"
  head -c 50000 /dev/urandom >"$work/foreign-fallback.efi"
  mmd -i "$esp_at" ::/EFI ::/EFI/Other ::/EFI/BOOT
  mcopy -i "$esp_at" "$work/other.efi" ::/EFI/Other/otherx64.efi
  mcopy -i "$esp_at" "$work/foreign-fallback.efi" ::/EFI/BOOT/BOOTX64.EFI
fi

# Every file of a tree: kind, mode, link text or content digest; the
# backup sets left out.
tree_state() {
  (cd "$1" && find . -path ./var/backups/grub-repair -prune -o -printf '%y %m %p -> %l\n' | LC_ALL=C sort &&
     find . -path ./var/backups/grub-repair -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}
# The root through a read-only mount without journal replay; the ESP read
# with mtools (the host kernel need not know FAT).
image_state() {
  local dev mnt
  echo "first MiB: $(head -c 1048576 "$img" | sha256sum)"
  dev=$(losetup -f --show -r -o "$(e2e_part_offset "$img" "$ROOT_PART")" \
        --sizelimit "$(e2e_part_size "$img" "$ROOT_PART")" "$img")
  mnt=$(mktemp -d "$work/mnt.XXXXXX")
  mount -t ext4 -o ro,noload "$dev" "$mnt" || { losetup -d "$dev"; e2e_fail "cannot mount the root of $img"; }
  tree_state "$mnt"
  umount "$mnt"; rmdir "$mnt"; losetup -d "$dev"
  if [ -n "$ESP_PART" ]; then
    mnt=$(mktemp -d "$work/esp.XXXXXX")
    mcopy -s -n -i "$img@@$(e2e_part_offset "$img" "$ESP_PART")" '::*' "$mnt/" 2>/dev/null || true
    echo "ESP:"
    tree_state "$mnt"
    rm -rf "$mnt"
  fi
}
image_state >"$work/before.txt"

job=$work/job
mkdir -p "$job"
e2e_stage_program "$cli" "$job" "$sysdir/tree"
# The live system's efibootmgr: the UEFI repair writes a firmware boot entry
# that the undo must take away again.
[ "$layout" != uefi-gpt ] || e2e_stage_program "$(command -v efibootmgr)" "$job" "$sysdir/tree"
cat >"$job/job.sh" <<JOB
disk=\$(readlink -f /dev/disk/by-id/virtio-e2etarget)
export LD_LIBRARY_PATH=/tmp/job/lib PATH=/tmp/job/bin:\$PATH
case "$layout" in
  bios-mbr) set -- --root "\${disk}$ROOT_PART" --disk "\$disk"; mode=--bios ;;
  uefi-gpt) set -- --root "\${disk}$ROOT_PART" --esp "\${disk}$ESP_PART"; mode=--uefi ;;
esac
variables() {
  for f in /sys/firmware/efi/efivars/Boot*-8be4df61-93ca-11d2-aa0d-00e098032b8c; do
    [ -e "\$f" ] && echo "\${f##*/} \$(od -An -v -tx1 "\$f" | tr -d ' \n')"
  done | sha256sum
}
vars_before=\$(variables)
count=\$(ls /sys/firmware/efi/efivars 2>/dev/null | grep -c '^Boot')
echo "E2E-VARIABLES \$count boot variables before the repair"
[ "$layout" != uefi-gpt ] || [ "\$count" -gt 0 ] || { echo "E2E-VARIABLES none under UEFI"; exit 1; }
ls -l /sys/firmware/efi/efivars 2>/dev/null | grep ' Boot'
echo "E2E-REPAIR-START grub-repair-cli repair \$mode \$*"
t0=\$(date +%s.%N)
/tmp/job/bin/grub-repair-cli repair --yes \$mode "\$@" </dev/null
rc=\$?
echo "E2E-REPAIR-SECONDS \$(echo "\$(date +%s.%N) \$t0" | awk '{ printf "%.2f", \$1 - \$2 }')"
echo "E2E-REPAIR-EXIT rc=\$rc"
[ \$rc -eq 0 ] || exit \$rc
echo "E2E-UNDO-START grub-repair-cli undo \$*"
/tmp/job/bin/grub-repair-cli undo --yes "\$@" </dev/null
rc=\$?
echo "E2E-UNDO-EXIT rc=\$rc"
[ \$rc -eq 0 ] || exit \$rc
/tmp/job/bin/grub-repair-cli backups --root "\${disk}$ROOT_PART" </dev/null
[ "$layout" != uefi-gpt ] || efibootmgr
vars_after=\$(variables)
echo "E2E-VARIABLES before=\${vars_before%% *} after=\${vars_after%% *}"
[ "\$vars_before" = "\$vars_after" ] || { echo "E2E-VARIABLES differ"; exit 1; }
exit 0
JOB
e2e_log "undo $layout: repair, then undo, in the live guest"
"$E2E_DIR/live_run.sh" "$sysdir" "$img" "$live_firmware" "$job" "$logdir/repair-undo.log"

log=$logdir/repair-undo.log
grep -aq '✓ 撤销完成' "$log" || { e2e_show_log "$log"; e2e_fail "the undo did not report its end"; }
restored=$(grep -a '✓ 撤销完成' "$log" | head -n1 | tr -d '\r')
image_state >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt" >"$logdir/state.diff"; then
  head -n 40 "$logdir/state.diff" >&2
  e2e_fail "the image after repair and undo differs from before the repair (see $logdir/state.diff)"
fi
e2e_log "undo $layout: repaired, undone (${restored#*\] }), image identical to before outside the backup sets"
