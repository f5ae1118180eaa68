# The undo check of a layout, riding on the layout's live guest. Sourced by
# run_layout.sh after lib.sh, not run.
#
# A second disk of the same layout (serial "e2eundo") starts with a boot
# loader state of its own, which the repair replaces: bios-mbr carries
# foreign boot code and embedding-area bytes; uefi-gpt an extra EFI/Other/
# and a foreign EFI/BOOT/BOOTX64.EFI. In the guest it is repaired, then
# undone (undo_guest.sh); afterwards it must be byte-identical to before
# the repair outside the backup sets and the file systems' own metadata
# (every file's content, mode and link text of the root and the ESP, and
# the disk's first MiB), and the firmware's boot variables in the guest
# must be as they were.

# Every file of a tree: kind, mode, link text or content digest; the
# backup sets left out.
undo_tree_state() {
  (cd "$1" && find . -path ./var/backups/grub-repair -prune -o -printf '%y %m %p -> %l\n' | LC_ALL=C sort &&
     find . -path ./var/backups/grub-repair -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# The state of the undo disk in DIR: the root through a read-only mount
# without journal replay; the ESP read with mtools (the host kernel need
# not know FAT).
undo_image_state() {
  local dir=$1 img=$1/disk.img dev mnt
  (
    # shellcheck disable=SC1091
    source "$dir/layout.env"
    echo "first MiB: $(head -c 1048576 "$img" | sha256sum)"
    dev=$(losetup -f --show -r -o "$(e2e_part_offset "$img" "$ROOT_PART")" \
          --sizelimit "$(e2e_part_size "$img" "$ROOT_PART")" "$img")
    mnt=$(mktemp -d "$dir/mnt.XXXXXX")
    mount -t ext4 -o ro,noload "$dev" "$mnt" || { losetup -d "$dev"; e2e_fail "cannot mount the root of $img"; }
    undo_tree_state "$mnt"
    umount "$mnt"; rmdir "$mnt"; losetup -d "$dev"
    if [ -n "$ESP_PART" ]; then
      mnt=$(mktemp -d "$dir/esp.XXXXXX")
      mcopy -s -n -i "$img@@$(e2e_part_offset "$img" "$ESP_PART")" '::*' "$mnt/" 2>/dev/null || true
      echo "ESP:"
      undo_tree_state "$mnt"
      rm -rf "$mnt"
    fi
  )
}

# undo_disk_make LAYOUT SYSTEM_DIR DIR JOB_DIR: the disk in DIR/disk.img
# with its foreign boot loader state, its state before in DIR/before.txt,
# and the guest's part staged into JOB_DIR, which has grub-repair-cli in
# bin/ already (the job runs it as undo_job_line prints it).
undo_disk_make() {
  local layout=$1 sysdir=$2 dir=$3 job=$4 img=$3/disk.img esp_at
  e2e_require_tools mdir mcopy mmd losetup sha256sum
  e2e_log "undo $layout: a second disk with a boot loader state of its own"
  "$E2E_DIR/make_image.sh" "$layout" "$sysdir" "$dir"
  (
    # shellcheck disable=SC1091
    source "$dir/layout.env"
    if [ "$layout" = bios-mbr ]; then
      # Another loader's boot code and core image (the partition table stays).
      head -c 440 /dev/urandom | dd of="$img" bs=440 count=1 conv=notrunc status=none
      head -c $((2047 * 512)) /dev/urandom | dd of="$img" bs=512 seek=1 conv=notrunc status=none
    else
      esp_at=$img@@$(e2e_part_offset "$img" "$ESP_PART")
      head -c 70000 /dev/urandom >"$dir/other.efi"
      head -c 50000 /dev/urandom >"$dir/foreign-fallback.efi"
      mmd -i "$esp_at" ::/EFI ::/EFI/Other ::/EFI/BOOT
      mcopy -i "$esp_at" "$dir/other.efi" ::/EFI/Other/otherx64.efi
      mcopy -i "$esp_at" "$dir/foreign-fallback.efi" ::/EFI/BOOT/BOOTX64.EFI
    fi
  )
  undo_image_state "$dir" >"$dir/before.txt"
  cp "$E2E_DIR/undo_guest.sh" "$job/"
  [ "$layout" != uefi-gpt ] || e2e_stage_program "$(command -v efibootmgr)" "$job/undo" "$sysdir/tree"
}

# The job line that runs the guest's part on the disk in DIR.
undo_job_line() {
  local layout=$1 dir=$2
  (
    # shellcheck disable=SC1091
    source "$dir/layout.env"
    echo "sh ./undo_guest.sh $layout '$ROOT_PART' '$ESP_PART' || { echo \"E2E-UNDO-PART-EXIT rc=\$?\"; exit 1; }"
  )
}

# undo_disk_check LAYOUT DIR LOG LOG_DIR: after the guest, the undo reported
# its end and the disk is as it was.
undo_disk_check() {
  local layout=$1 dir=$2 log=$3 logdir=$4 restored
  grep -aq '✓ 撤销完成' "$log" || { e2e_show_log "$log"; e2e_fail "the undo did not report its end"; }
  restored=$(grep -a '✓ 撤销完成' "$log" | head -n1 | tr -d '\r')
  undo_image_state "$dir" >"$dir/after.txt"
  if ! diff -u "$dir/before.txt" "$dir/after.txt" >"$logdir/undo-state.diff"; then
    head -n 40 "$logdir/undo-state.diff" >&2
    e2e_fail "the undo disk after repair and undo differs from before the repair (see $logdir/undo-state.diff)"
  fi
  e2e_log "undo $layout: repaired, undone (${restored#*\] }), disk identical to before outside the backup sets"
}
