#!/bin/sh
# The live guest's undo part: repair, then undo, the disk with serial
# "e2eundo" in this one boot, and show that the firmware's boot variables
# are as they were before the repair. The host compares the disk itself.
#   undo_guest.sh bios-mbr|uefi-gpt ROOT_PART ESP_PART
# Programs only this part needs (the live system's efibootmgr: the UEFI
# repair writes a boot entry that the undo must take away again) come in
# /tmp/job/undo.
set -u
layout=$1 root_part=$2 esp_part=$3
disk=$(readlink -f /dev/disk/by-id/virtio-e2eundo)
PATH=/tmp/job/undo/bin:/tmp/job/bin:$PATH
LD_LIBRARY_PATH=/tmp/job/undo/lib:/tmp/job/lib
export PATH LD_LIBRARY_PATH
case "$layout" in
  bios-mbr) set -- --root "$disk$root_part" --disk "$disk"; mode=--bios ;;
  uefi-gpt) set -- --root "$disk$root_part" --esp "$disk$esp_part"; mode=--uefi ;;
  *) echo "E2E-UNDO-FAIL unknown layout $layout"; exit 1 ;;
esac
variables() {
  for f in /sys/firmware/efi/efivars/Boot*-8be4df61-93ca-11d2-aa0d-00e098032b8c; do
    [ -e "$f" ] && echo "${f##*/} $(od -An -v -tx1 "$f" | tr -d ' \n')"
  done | sha256sum
}
vars_before=$(variables)
count=$(ls /sys/firmware/efi/efivars 2>/dev/null | grep -c '^Boot')
echo "E2E-VARIABLES $count boot variables before the repair"
[ "$layout" != uefi-gpt ] || [ "$count" -gt 0 ] || { echo "E2E-VARIABLES none under UEFI"; exit 1; }
ls -l /sys/firmware/efi/efivars 2>/dev/null | grep ' Boot'
echo "E2E-UNDO-REPAIR-START grub-repair-cli repair $mode $*"
t0=$(date +%s.%N)
grub-repair-cli repair --yes $mode "$@" </dev/null
rc=$?
echo "E2E-UNDO-REPAIR-SECONDS $(echo "$(date +%s.%N) $t0" | awk '{ printf "%.2f", $1 - $2 }')"
echo "E2E-UNDO-REPAIR-EXIT rc=$rc"
[ $rc -eq 0 ] || exit $rc
echo "E2E-UNDO-START grub-repair-cli undo $*"
grub-repair-cli undo --yes "$@" </dev/null
rc=$?
echo "E2E-UNDO-EXIT rc=$rc"
[ $rc -eq 0 ] || exit $rc
grub-repair-cli backups --root "$disk$root_part" </dev/null
[ "$layout" != uefi-gpt ] || efibootmgr
vars_after=$(variables)
echo "E2E-VARIABLES before=${vars_before%% *} after=${vars_after%% *}"
[ "$vars_before" = "$vars_after" ] || { echo "E2E-VARIABLES differ"; exit 1; }
exit 0
