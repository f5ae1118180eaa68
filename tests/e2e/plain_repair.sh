#!/bin/sh
# The bare essential commands of a GRUB repair, run by hand in the live
# guest: mount the root (and the ESP), bind the live system's kernel file
# systems, grub-install, grub-mkconfig, unmount. The harness uses it as a
# control (does the harness tell a working repair from a broken one?) and
# the benchmark as the baseline for grub-repair-cli.
#   plain_repair.sh LAYOUT ROOT_PART ESP_PART [DISK_SERIAL]
# DISK_SERIAL: the disk's serial (default e2etarget, the live guest's
# target).
set -eu
layout=$1 root_part=$2 esp_part=$3
disk=$(readlink -f "/dev/disk/by-id/virtio-${4:-e2etarget}")
mp=/mnt_plain_repair
mkdir -p "$mp"
mount "$disk$root_part" "$mp"
[ -z "$esp_part" ] || mount "$disk$esp_part" "$mp/boot/efi"
for d in /dev /dev/pts /proc /sys /run; do mount --bind "$d" "$mp$d"; done
case "$layout" in
  bios-mbr) chroot "$mp" grub-install --target=i386-pc "$disk" ;;
  uefi-gpt|hybrid-gpt)
    chroot "$mp" grub-install --target=x86_64-efi --efi-directory=/boot/efi --bootloader-id=GRUB
    # The fallback path gets what grub-install put into EFI/GRUB, its first
    # loader as BOOTX64.EFI: shim where the system has it (Debian's
    # grub-install then installs shim and the signed GRUB, which reads the
    # grub.cfg beside it). Not shim's fbx64.efi: it would write boot entries
    # and reset the machine.
    efi=$mp/boot/efi/EFI
    mkdir -p "$efi/BOOT"
    for f in "$efi"/GRUB/*; do
      [ "${f##*/}" = fbx64.efi ] || cp "$f" "$efi/BOOT/"
    done
    first=grubx64.efi
    [ ! -f "$efi/GRUB/shimx64.efi" ] || first=shimx64.efi
    cp "$efi/GRUB/$first" "$efi/BOOT/BOOTX64.EFI" ;;
esac
[ "$layout" != hybrid-gpt ] || chroot "$mp" grub-install --target=i386-pc "$disk"
chroot "$mp" grub-mkconfig -o /boot/grub/grub.cfg
for d in /run /sys /proc /dev/pts /dev; do umount "$mp$d"; done
[ -z "$esp_part" ] || umount "$mp/boot/efi"
umount "$mp"
rmdir "$mp"
