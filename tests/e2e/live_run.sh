#!/usr/bin/env bash
# Runs a job in the live guest: the test system's kernel and initramfs, a
# throw-away copy of the system as root (-snapshot), the target image as a
# second virtio disk (serial "e2etarget", written to), and JOB_DIR packed
# as a tar on a read-only third disk (serial "e2ejob"); its job.sh runs
# after udev has settled.
#   live_run.sh SYSTEM_DIR IMAGE bios|uefi|uefi32 JOB_DIR LOG
# Succeeds when the job exited 0 and nothing stayed mounted below (or was
# left as) /mnt_grub_repair_*. Under UEFI, E2E_LIVE_VARS names a variables
# file that the guest runs with and that is kept (made from a fresh one when
# it does not exist yet); without it a throw-away copy is used.
# E2E_LIVE_SOURCE names an image attached read-only as a fourth disk (serial
# "e2esource"). E2E_LIVE_DISKS lists more disks to be written to, as
# SERIAL=IMAGE words, attached after the target (so it stays /dev/vdb). With E2E_TYPE_AT set, the line on standard input is typed
# into the serial console when the guest prompts for it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_read_typing

sysdir=$1 img=$2 firmware=$3 job=$4 log=$5
LIMIT=${E2E_LIVE_LIMIT:-1200}

jobtar=$(mktemp "${TMPDIR:-/tmp}/e2e-job.XXXXXX")
e2e_on_exit "rm -f '$jobtar'"
tar -C "$job" -cf "$jobtar" .
# A whole number of sectors, or the disk cuts the archive short.
truncate -s %512 "$jobtar"

args=(-m 1536 -smp 2
      -kernel "$sysdir/vmlinuz" -initrd "$sysdir/initrd.img"
      -append "console=ttyS0,115200 root=LABEL=e2e-live rw init=/usr/local/sbin/e2e-live-init panic=-1 no_timer_check"
      -drive "file=$sysdir/live.ext4,if=none,id=live,format=raw,snapshot=on"
      -device virtio-blk-pci,drive=live,serial=e2elive
      -drive "file=$img,if=none,id=target,format=raw"
      -device virtio-blk-pci,drive=target,serial=e2etarget
      -drive "file=$jobtar,if=none,id=job,format=raw,readonly=on"
      -device virtio-blk-pci,drive=job,serial=e2ejob)
for disk in ${E2E_LIVE_DISKS:-}; do
  args+=(-drive "file=${disk#*=},if=none,id=${disk%%=*},format=raw"
         -device "virtio-blk-pci,drive=${disk%%=*},serial=${disk%%=*}")
done
if [ -n "${E2E_LIVE_SOURCE:-}" ]; then
  args+=(-drive "file=$E2E_LIVE_SOURCE,if=none,id=source,format=raw,readonly=on"
         -device virtio-blk-pci,drive=source,serial=e2esource)
fi
if [ "$firmware" != bios ]; then
  code=$OVMF_CODE vars_template=$OVMF_VARS
  if [ "$firmware" = uefi32 ]; then
    # The 64-bit kernel runs on the 32-bit firmware (mixed mode).
    code=$OVMF32_CODE vars_template=$OVMF32_VARS
    args+=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on)
  fi
  if [ -n "${E2E_LIVE_VARS:-}" ]; then
    vars=$E2E_LIVE_VARS
    [ -f "$vars" ] || cp "$vars_template" "$vars"
  else
    vars=$(mktemp "${TMPDIR:-/tmp}/e2e-ovmf-vars.XXXXXX")
    e2e_on_exit "rm -f '$vars'"
    cp "$vars_template" "$vars"
  fi
  args+=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
         -drive "if=pflash,format=raw,unit=1,file=$vars")
fi

rc=0
e2e_qemu_wait "$log" "$LIMIT" 'E2E-JOB-DONE' 'Kernel panic' -- "${args[@]}" || rc=$?
[ $rc -eq 0 ] || { e2e_show_log "$log"; e2e_fail "live guest did not finish its job (state $rc after ${E2E_QEMU_SECONDS}s)"; }
done_line=$(grep -a 'E2E-JOB-DONE' "$log" | head -n1 | tr -d '\r')
e2e_log "live guest finished in ${E2E_QEMU_SECONDS}s: $done_line"
case "$done_line" in
  *"rc=0 mounts_left=0 dirs_left=0"*) ;;
  *) e2e_show_log "$log"; e2e_fail "live job: $done_line" ;;
esac
