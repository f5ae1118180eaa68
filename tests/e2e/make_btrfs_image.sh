#!/usr/bin/env bash
# The btrfs-subvol disk: one MBR partition holding a Btrfs file system laid
# out as Ubuntu's installer and snapper leave it: the system in subvolume
# "@" (its fstab mounts "/" with subvol=@ and /home from "@home"), a
# read-only snapshot of it in "@snapshots/1/snapshot", and the top level
# (the default subvolume) holding no system. Broken like bios-mbr: no boot
# code in the MBR, no /boot/grub.
#   make_btrfs_image.sh SYSTEM_DIR OUT_DIR
# Writes OUT_DIR/disk.img and OUT_DIR/layout.env. Subvolumes can only be made
# on a mounted file system: the partition is attached as a loop device and
# mounted below OUT_DIR for the time it takes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

sysdir=$1 out=$2
e2e_require_tools sfdisk partx losetup mkfs.btrfs btrfs
grep -qw btrfs /proc/filesystems || modprobe btrfs 2>/dev/null ||
  e2e_skip "this machine's kernel cannot mount Btrfs (needed to make subvolumes)"
mkdir -p "$out"
img=$out/disk.img

rm -f "$img"
truncate -s 2560M "$img"
printf 'label: dos\nstart=2048, type=83, bootable\n' | sfdisk -q "$img" >/dev/null
root_uuid=$(cat /proc/sys/kernel/random/uuid)

loop=$(losetup -f --show -o "$(e2e_part_offset "$img" 1)" --sizelimit "$(e2e_part_size "$img" 1)" "$img") ||
  e2e_skip "no free loop device"
# Undone on a failure only: once detached, the number may belong to
# someone else's loop device.
attached=$loop
e2e_on_exit '[ -z "$attached" ] || losetup -d "$attached"'
mkfs.btrfs -q -f -U "$root_uuid" -L e2e-root "$loop" >/dev/null
mnt=$(mktemp -d "$out/top.XXXXXX")
mount -t btrfs "$loop" "$mnt"
mounted=$mnt
e2e_on_exit '[ -z "$mounted" ] || { umount "$mounted"; rmdir "$mounted"; }'

btrfs -q subvolume create "$mnt/@"
btrfs -q subvolume create "$mnt/@home"
btrfs -q subvolume create "$mnt/@snapshots"
cp -a "$sysdir/tree/." "$mnt/@/"
mkdir -p "$mnt/@home/e2e"
echo "a user's file" >"$mnt/@home/e2e/notes.txt"
# The long device time-outs only give udev time under software emulation.
cat >"$mnt/@/etc/fstab" <<FSTAB
UUID=$root_uuid / btrfs defaults,subvol=@,x-systemd.device-timeout=600 0 0
UUID=$root_uuid /home btrfs defaults,subvol=@home,x-systemd.device-timeout=600 0 0
FSTAB
# A snapshot carries a whole system and the same fstab: it must not be
# mistaken for the system's own subvolume.
mkdir "$mnt/@snapshots/1"
btrfs -q subvolume snapshot -r "$mnt/@" "$mnt/@snapshots/1/snapshot"
[ "$(btrfs subvolume get-default "$mnt")" = "ID 5 (FS_TREE)" ] ||
  e2e_fail "the top level is not the default subvolume of the btrfs-subvol image"
[ ! -e "$mnt/@/boot/grub" ] || e2e_fail "the btrfs-subvol image's system has a /boot/grub"
umount "$mnt"
rmdir "$mnt"
mounted=
losetup -d "$loop"
attached=

# No boot code in the MBR (the partition table and disk signature stay).
dd if=/dev/zero of="$img" bs=440 count=1 conv=notrunc status=none

cat >"$out/layout.env" <<ENV
LAYOUT=btrfs-subvol
ROOT_PART=1
ESP_PART=
BIOS_BOOT_PART=
ROOT_UUID=$root_uuid
ESP_UUID=
ROOT_SUBVOLUME=@
ENV
