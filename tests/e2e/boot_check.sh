#!/usr/bin/env bash
# Boots a disk image on its own and says whether GRUB started the installed
# system.
#   boot_check.sh IMAGE bios|uefi|uefi-sb|uefi32 boots|does-not-boot|is-refused ROOT LOG
# ROOT is the root file system's UUID, or the device path the kernel's root=
# must name when it is not named by UUID (a logical volume).
# "uefi32" is the 32-bit OVMF (ovmf-ia32) on the 64-bit machine.
# "uefi-sb" is OVMF enforcing Secure Boot with Microsoft's keys enrolled; a
# boot there passes only when the booted system reads its SecureBoot
# variable as 1. "is-refused": the firmware denies the boot image ("Access
# Denied") and nothing starts. E2E_BOOT_VARS names a variables file to boot
# with (a copy is used) instead of a fresh one; the disk then carries no
# boot index, so only the entries of that file decide.
# "boots": passes when the serial console shows the kernel banner and then
# the marker the installed system prints after all fstab mounts, with root=
# naming the root file system by UUID. "does-not-boot": passes when neither
# GRUB nor a kernel shows up within a bounded wait (SeaBIOS hangs silently
# on an empty MBR; OVMF drops to its shell). QEMU runs with -snapshot and
# without a network card, so the image stays as it is.
# With E2E_TYPE_AT set (the initramfs's passphrase prompt), the line on
# standard input is typed at that prompt; "boots" then also needs the prompt
# to have come, and the line must not show up on the console.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_read_typing

img=$1 firmware=$2 expect=$3 root_spec=$4 log=$5
case "$root_spec" in
  /*) root_arg="root=$root_spec" ;;
  *) root_arg="root=UUID=$root_spec" ;;
esac
BOOT_LIMIT=${E2E_BOOT_LIMIT:-600}
NO_BOOT_LIMIT=${E2E_NO_BOOT_LIMIT:-60}

disk_dev=virtio-blk-pci,drive=disk,bootindex=1
[ -z "${E2E_BOOT_VARS:-}" ] || disk_dev=virtio-blk-pci,drive=disk
args=(-m 1024 -smp 1 -snapshot
      -drive "file=$img,if=none,id=disk,format=raw"
      -device "$disk_dev")
case "$firmware" in
  uefi) code=$OVMF_CODE vars_template=$OVMF_VARS ;;
  uefi-sb)
    code=$OVMF_SB_CODE vars_template=$OVMF_SB_VARS
    # The Secure Boot build keeps its variables behind SMM.
    args+=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on) ;;
  uefi32)
    # 32-bit UEFI on a 64-bit processor, as many small laptops and tablets.
    code=$OVMF32_CODE vars_template=$OVMF32_VARS
    args+=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on) ;;
esac
if [ "$firmware" != bios ]; then
  vars_template=${E2E_BOOT_VARS:-$vars_template}
  [ -r "$code" ] && [ -r "$vars_template" ] || e2e_skip "OVMF firmware not installed ($code, $vars_template)"
  vars=$(mktemp "${TMPDIR:-/tmp}/e2e-ovmf-vars.XXXXXX")
  e2e_on_exit "rm -f '$vars'"
  cp "$vars_template" "$vars"
  args+=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
         -drive "if=pflash,format=raw,unit=1,file=$vars")
fi

started='Linux version|GNU GRUB|grub>|grub rescue>|Welcome to GRUB|E2E-BOOTED'
case "$expect" in
  boots)
    # Once the initramfs runs, the boot loader's work is done; a guest that
    # then prints nothing for minutes hung in the emulator (seen now and
    # then under software emulation, in different places). Such a boot is
    # tried once more, its first log kept beside; any other outcome counts.
    for attempt in 1 2; do
      rc=0
      E2E_SILENT_AFTER='Run /init as init process' E2E_SILENT_SECONDS=${E2E_SILENT_LIMIT:-180} \
        e2e_qemu_wait "$log" "$BOOT_LIMIT" 'E2E-BOOTED' \
        'Kernel panic|emergency mode|Give root password|grub rescue>|Shell> |Cannot open access to console|No bootable option|Access Denied|No key available|Gave up waiting|\(initramfs\)' \
        -- "${args[@]}" || rc=$?
      [ "$rc" = 4 ] && [ "$attempt" = 1 ] || break
      mv "$log" "$log.hung"
      e2e_log "$firmware boot of $(basename "$img"): the guest hung ${E2E_SILENT_LIMIT:-180}s after its initramfs started (log: $log.hung); booting once more"
      [ -z "${E2E_TYPE_AT:-}" ] || unset E2E_TYPED_AFTER
    done
    case $rc in
      0) ;;
      1) e2e_show_log "$log"; e2e_fail "$firmware boot of $img stopped with an error" ;;
      2) e2e_show_log "$log"; e2e_fail "$firmware boot of $img: QEMU ended before the system was up" ;;
      4) e2e_show_log "$log"; e2e_fail "$firmware boot of $img: hung twice after the initramfs started" ;;
      *) e2e_show_log "$log"; e2e_fail "$firmware boot of $img: not up within ${BOOT_LIMIT}s" ;;
    esac
    grep -aq 'Linux version' "$log" || { e2e_show_log "$log"; e2e_fail "no kernel banner on the serial console"; }
    marker=$(grep -a 'E2E-BOOTED' "$log" | head -n1 | tr -d '\r')
    case " ${marker#*cmdline=} " in
      *" $root_arg "*) ;;
      *) e2e_fail "booted, but the kernel's command line lacks $root_arg: $marker" ;;
    esac
    if [ -n "${E2E_TYPE_AT:-}" ]; then
      [ -n "${E2E_TYPED_AFTER:-}" ] || e2e_fail "booted without the prompt $E2E_TYPE_AT ever coming"
      e2e_check_not_in "$log" "the serial console of the boot"
      [ ! -e "$log.hung" ] || e2e_check_not_in "$log.hung" "the serial console of the hung boot"
      e2e_log "passphrase typed at the prompt after ${E2E_TYPED_AFTER}s; not on the console"
    fi
    if [ "$firmware" = uefi-sb ]; then
      case "$marker" in
        *"secureboot=1 "*) ;;
        *) e2e_fail "booted under the Secure Boot firmware, but Secure Boot was not in force: $marker" ;;
      esac
    fi
    e2e_log "$firmware boot of $(basename "$img") came up in ${E2E_QEMU_SECONDS}s: $marker"
    ;;
  does-not-boot)
    rc=0
    # SeaBIOS, told to write to the serial port (0x3f8) too, says which
    # disk it boots, then hangs silently on one without boot code: GRUB
    # from that disk shows itself well within the grace after that line,
    # so the wait ends there.
    if [ "$firmware" = bios ]; then
      sercon=$(mktemp "${TMPDIR:-/tmp}/e2e-sercon.XXXXXX")
      e2e_on_exit "rm -f '$sercon'"
      printf '\370\003' >"$sercon"
      args+=(-fw_cfg "name=etc/sercon-port,file=$sercon")
      export E2E_CUT_AT='Booting from Hard Disk' E2E_CUT_SECONDS=${E2E_NO_BOOT_GRACE:-20}
    fi
    e2e_qemu_wait "$log" "$NO_BOOT_LIMIT" "$started" 'Shell> |No bootable device|No bootable option' \
      -- "${args[@]}" || rc=$?
    unset E2E_CUT_AT
    case $rc in
      0) e2e_show_log "$log"; e2e_fail "the broken image started GRUB or a kernel under $firmware" ;;
      1|3) e2e_log "$firmware: broken image does not boot (checked for ${E2E_QEMU_SECONDS}s)" ;;
      2) e2e_show_log "$log"; e2e_fail "QEMU could not run the $firmware boot check" ;;
    esac
    ;;
  is-refused)
    rc=0
    e2e_qemu_wait "$log" "$NO_BOOT_LIMIT" "$started" 'No bootable option|Shell> ' \
      -- "${args[@]}" || rc=$?
    case $rc in
      0) e2e_show_log "$log"; e2e_fail "the $firmware firmware started GRUB or a kernel from an image it must refuse" ;;
      1|3)
        grep -aq 'Access Denied' "$log" ||
          { e2e_show_log "$log"; e2e_fail "$firmware: nothing booted, but the firmware did not deny the image"; }
        e2e_log "$firmware: boot image denied (checked for ${E2E_QEMU_SECONDS}s)" ;;
      2) e2e_show_log "$log"; e2e_fail "QEMU could not run the $firmware boot check" ;;
    esac
    ;;
  *) e2e_fail "unknown expectation $expect" ;;
esac
