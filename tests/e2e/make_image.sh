#!/usr/bin/env bash
# Lays the test system into a raw disk image of one layout, broken the way
# users meet it: no boot code in the MBR, no /boot/grub, an empty ESP.
#   make_image.sh LAYOUT SYSTEM_DIR OUT_DIR
# Writes OUT_DIR/disk.img and OUT_DIR/layout.env (partition numbers and
# file system ids). No mounting and no loop devices: the ext4 root is filled
# with mkfs.ext4 -d, the ESP made with mkfs.vfat, both copied in with dd.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout=$1 sysdir=$2 out=$3
e2e_require_tools sfdisk partx mkfs.ext4 debugfs mkfs.vfat mdir
mkdir -p "$out"
img="$out/disk.img"

ESP_TYPE=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
BIOS_BOOT_TYPE=21686148-6449-6E6F-744E-656564454649
LINUX_TYPE=0FC63DAF-8483-4772-8E79-3D69D8477DE4

case "$layout" in
  bios-mbr)
    table=$'label: dos\nstart=2048, type=83, bootable\n'
    root_part=1 esp_part= bios_boot_part= ;;
  uefi-gpt)
    table=$"label: gpt"$'\n'"size=100MiB, type=$ESP_TYPE"$'\n'"type=$LINUX_TYPE"$'\n'
    root_part=2 esp_part=1 bios_boot_part= ;;
  hybrid-gpt)
    table=$"label: gpt"$'\n'"size=1MiB, type=$BIOS_BOOT_TYPE"$'\n'"size=100MiB, type=$ESP_TYPE"$'\n'"type=$LINUX_TYPE"$'\n'
    root_part=3 esp_part=2 bios_boot_part=1 ;;
  *) e2e_fail "unknown layout $layout" ;;
esac

rm -f "$img"
truncate -s 2560M "$img"
printf '%s' "$table" | sfdisk -q "$img" >/dev/null

root_uuid=$(cat /proc/sys/kernel/random/uuid)
esp_id=
fstab="$out/fstab"
printf 'UUID=%s / ext4 errors=remount-ro,x-systemd.device-timeout=600 0 1\n' "$root_uuid" >"$fstab"

# The ESP: FAT32, formatted and empty.
if [ -n "$esp_part" ]; then
  esp_id=$(od -An -N4 -tx4 /dev/urandom | tr -d ' ' | tr a-f A-F)
  esp_size=$(e2e_part_size "$img" "$esp_part")
  mkfs.vfat -F 32 -n ESP -i "$esp_id" -C "$out/esp.fat" $((esp_size / 1024)) >/dev/null
  dd if="$out/esp.fat" of="$img" bs=1M conv=notrunc,sparse status=none \
     oflag=seek_bytes seek="$(e2e_part_offset "$img" "$esp_part")"
  rm -f "$out/esp.fat"
  esp_id="${esp_id:0:4}-${esp_id:4:4}"
  printf 'UUID=%s /boot/efi vfat umask=0077,x-systemd.device-timeout=600 0 1\n' "$esp_id" >>"$fstab"
fi

# The long device time-outs only give udev time under software emulation on
# a busy machine; a missing file system still ends in emergency mode.
# The root: the installed system, its fstab naming the root by UUID.
root_size=$(e2e_part_size "$img" "$root_part")
mkfs.ext4 -q -F -U "$root_uuid" -L e2e-root -d "$sysdir/tree" "$out/root.ext4" $((root_size / 1024))k >/dev/null
{
  echo "rm /etc/fstab"
  echo "write $fstab /etc/fstab"
  [ -n "$esp_part" ] && echo "mkdir /boot/efi"
} >"$out/debugfs.cmds"
debugfs -w -f "$out/debugfs.cmds" "$out/root.ext4" >/dev/null 2>&1
cmp -s "$fstab" <(debugfs -R "cat /etc/fstab" "$out/root.ext4" 2>/dev/null) ||
  e2e_fail "could not write the fstab of the $layout image"
dd if="$out/root.ext4" of="$img" bs=4M conv=notrunc,sparse status=none \
   oflag=seek_bytes seek="$(e2e_part_offset "$img" "$root_part")"
rm -f "$out/root.ext4"

# No boot code in the MBR (the partition table and disk signature stay).
dd if=/dev/zero of="$img" bs=440 count=1 conv=notrunc status=none

cat >"$out/layout.env" <<ENV
LAYOUT=$layout
ROOT_PART=$root_part
ESP_PART=$esp_part
BIOS_BOOT_PART=$bios_boot_part
ROOT_UUID=$root_uuid
ESP_UUID=$esp_id
ENV
