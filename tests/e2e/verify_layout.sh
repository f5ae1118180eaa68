#!/usr/bin/env bash
# grub-repair-cli verify on the host, the user's own code path: each image
# is attached as a read-only whole-disk loop device and booted by verify in
# its throw-away machine. Checks the stage and its evidence, the boot path,
# that the image's digest (e2e_image_digest) is unchanged, and that no QEMU, overlay or
# temporary directory is left.
#   verify_layout.sh LAYOUT CLI REPAIRED_IMAGE BROKEN_IMAGE SYSTEM_DIR LOG_DIR
# BROKEN_IMAGE may be "" (no broken check for this layout). On uefi-gpt it
# also boots a disk whose GRUB waits at its prompt: verify must end at the
# time-out with "grub_error", and a SIGTERM during such a run must leave
# nothing behind. On uefi-entry the repaired disk without EFI/BOOT must
# boot through verify's temporary boot entry. On uefi32-gpt verify must
# take the 32-bit firmware: asked for it (--efi-bits 32) on the broken disk,
# which has no loader to tell, and by itself on the repaired one.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout=$1 cli=$2 repaired=$3 broken=$4 sysdir=$5 logdir=$6
BOOT_TIMEOUT=${E2E_VERIFY_BOOT_TIMEOUT:-400}
e2e_require_tools losetup partx sha256sum perl jq

_VERIFY_LOOPS=()
e2e_on_exit 'for l in "${_VERIFY_LOOPS[@]}"; do losetup -d "$l" 2>/dev/null; done'

# Attaches IMAGE read-only with its partitions (partx when the kernel's own
# scan found none).
attach() {
  local loop
  loop=$(losetup -f --show -P -r "$1")
  _VERIFY_LOOPS+=("$loop")
  [ -n "$(lsblk -lno NAME "$loop" | tail -n +2)" ] || partx -a "$loop" 2>/dev/null || true
  echo "$loop"
}

detach() { losetup -d "$1"; }

leftovers() {
  { pgrep -f -- '-name grub-repair-verify' || true; ls -d /tmp/grub_repair_verify_* 2>/dev/null || true; } | sort
}

# verify_case NAME IMAGE EXPECTED_RC JQ_CHECK -- verify options...
verify_case() {
  local name=$1 image=$2 want_rc=$3 check=$4; shift 5
  local before after loop rc=0 json=$logdir/verify-$name.json log=$logdir/verify-$name.log
  local left_before
  left_before=$(leftovers)
  before=$(e2e_image_digest "$image")
  loop=$(attach "$image")
  e2e_log "verify $name: $cli verify --disk $loop $*"
  "$cli" verify --disk "$loop" "$@" --json >"$json" 2>"$log" || rc=$?
  detach "$loop"
  after=$(e2e_image_digest "$image")
  [ "$before" = "$after" ] || e2e_fail "verify $name changed the image (digest $before -> $after)"
  [ "$(leftovers)" = "$left_before" ] || e2e_fail "verify $name left a process or directory: $(leftovers)"
  if [ "$rc" != "$want_rc" ] || ! jq -e "$check" "$json" >/dev/null; then
    tail -n 40 "$log" >&2
    cat "$json" >&2
    e2e_fail "verify $name: exit $rc (want $want_rc) or result not $check"
  fi
  e2e_log "verify $name: exit $rc, $(jq -c '{stage, evidence, boot_path, seconds}' "$json"); image unchanged"
}

boots='(.stage == "kernel_running" or .stage == "userspace") and .reached_goal and (.evidence | length > 0)'
case "$layout" in
  bios-mbr)
    verify_case broken-bios "$broken" 1 \
      '.stage == "no_loader" and .timed_out and (.evidence | test("Booting from Hard Disk"))' -- --bios --timeout 20
    verify_case repaired-bios "$repaired" 0 "$boots and .boot_path == \"mbr\"" -- --bios --timeout "$BOOT_TIMEOUT"
    ;;
  uefi-gpt)
    verify_case broken-uefi "$broken" 1 \
      '.stage == "no_loader" and (.timed_out | not) and .boot_path == "none" and (.evidence | test("Shell>|No bootable"))' \
      -- --uefi --timeout 120
    verify_case repaired-uefi "$repaired" 0 "$boots and .boot_path == \"fallback\"" -- --uefi --timeout "$BOOT_TIMEOUT"
    verify_case repaired-secureboot "$repaired" 0 "$boots and .boot_path == \"fallback\" and .firmware == \"ovmf-secureboot\"" \
      -- --secure-boot --timeout "$BOOT_TIMEOUT"
    # GRUB without its configuration as the fallback image: it reports what
    # it did not find and waits at its prompt for ever. (Under software
    # emulation on a busy machine OVMF alone can take 40 s to start GRUB;
    # here it starts within 10 s.)
    hung=$(dirname "$repaired")/hung.img
    cp --sparse=always "$repaired" "$hung"
    e2e_on_exit "rm -f '$hung'"
    source "$(dirname "$repaired")/layout.env"
    hung_esp=$hung@@$(e2e_part_offset "$hung" "$ESP_PART")
    mcopy -o -i "$hung_esp" \
      "$sysdir/tree/usr/lib/grub/x86_64-efi/monolithic/grubx64.efi" ::/EFI/BOOT/BOOTX64.EFI
    # Debian's GRUB image also reads a grub.cfg beside itself, which the
    # fallback path of a shim chain has: it goes too.
    if mdir -i "$hung_esp" -b ::/EFI/BOOT/grub.cfg >/dev/null 2>&1; then
      mdel -i "$hung_esp" ::/EFI/BOOT/grub.cfg
    fi
    verify_case hung-grub-prompt "$hung" 1 \
      '.stage == "grub_error" and .timed_out and (.evidence | test("^error: ")) and .last_error == "grub>" and .seconds >= 60 and .seconds < 80' \
      -- --uefi --timeout 60
    # A stop in the middle: exit 130, QEMU and the temporary files gone.
    left_before=$(leftovers)
    loop=$(attach "$hung")
    "$cli" verify --disk "$loop" --uefi --timeout 300 >"$logdir/verify-sigterm.log" 2>&1 &
    pid=$!
    for _ in $(seq 60); do pgrep -f -- '-name grub-repair-verify' >/dev/null && break; sleep 1; done
    pgrep -f -- '-name grub-repair-verify' >/dev/null || e2e_fail "verify started no virtual machine"
    sleep 5
    kill -TERM "$pid"
    rc=0; wait "$pid" || rc=$?
    detach "$loop"
    [ "$rc" = 130 ] || e2e_fail "verify stopped by SIGTERM exited $rc, not 130"
    [ "$(leftovers)" = "$left_before" ] || e2e_fail "verify stopped by SIGTERM left: $(leftovers)"
    e2e_log "verify stopped by SIGTERM: exit 130, nothing left"
    ;;
  hybrid-gpt)
    verify_case repaired-bios "$repaired" 0 "$boots and .boot_path == \"mbr\"" -- --bios --timeout "$BOOT_TIMEOUT"
    ;;
  uefi-entry)
    # The disk without EFI/BOOT: a fresh variables store cannot start it;
    # verify's temporary entry names the installed loader.
    entry=$(dirname "$repaired")/no-fallback.img
    cp --sparse=always "$repaired" "$entry"
    e2e_on_exit "rm -f '$entry'"
    source "$(dirname "$repaired")/layout.env"
    mdeltree -i "$entry@@$(e2e_part_offset "$entry" "$ESP_PART")" ::/EFI/BOOT
    verify_case no-fallback-entry "$entry" 0 "$boots and .boot_path == \"temporary_entry\" and (.loader | test(\"EFI/\"))" \
      -- --uefi --timeout "$BOOT_TIMEOUT"
    ;;
  uefi32-gpt)
    verify_case broken-uefi32 "$broken" 1 \
      '.stage == "no_loader" and .boot_path == "none" and .firmware == "ovmf-ia32"' -- --efi-bits 32 --timeout 120
    verify_case repaired-uefi32 "$repaired" 0 "$boots and .boot_path == \"fallback\" and .firmware == \"ovmf-ia32\"" \
      -- --uefi --timeout "$BOOT_TIMEOUT"
    # Without EFI/BOOT: the 32-bit firmware's own shell writes the
    # temporary entry for the 32-bit GRUB.
    entry=$(dirname "$repaired")/no-fallback.img
    cp --sparse=always "$repaired" "$entry"
    e2e_on_exit "rm -f '$entry'"
    source "$(dirname "$repaired")/layout.env"
    mdeltree -i "$entry@@$(e2e_part_offset "$entry" "$ESP_PART")" ::/EFI/BOOT
    verify_case no-fallback-entry-uefi32 "$entry" 0 \
      "$boots and .boot_path == \"temporary_entry\" and .firmware == \"ovmf-ia32\" and (.loader | test(\"ia32.efi\$\"))" \
      -- --uefi --timeout "$BOOT_TIMEOUT"
    ;;
  *) e2e_fail "no verify cases for layout $layout" ;;
esac
