#!/bin/bash
# Makes docs/report-example.txt and docs/report-example.json: the report of
# two loop-device disk images laid out like a machine with a Debian system
# on a GPT disk and a Fedora system on a Btrfs subvolume of an MBR disk. The
# EFI images on the ESP are small stand-ins with the tell-tale strings of
# shim and GRUB. Both outputs are anonymized.
#
#   sudo docs/report-example.sh build/src/cli/grub-repair-cli
#
# Needs root (loop devices, read-only mounts by the report) and sfdisk,
# mkfs.vfat, mtools, mkfs.ext4, mkfs.btrfs. Everything it sets up is taken down on exit.
set -euo pipefail

cli=$(realpath "${1:?usage: $0 path/to/grub-repair-cli}")
docs=$(dirname "$(realpath "$0")")
work=$(mktemp -d /tmp/grub-repair-report-example.XXXXXX)
loops=()
mounts=()

cleanup() {
    local m l
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || true; done
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

attached=""
attach() {  # image: sets $attached to its loop device, partitions ready
    attached=$(losetup --find --show --partscan "$1")
    loops+=("$attached")
    local i
    for i in $(seq 50); do
        udevadm settle 2>/dev/null || true
        [ -b "${attached}p1" ] && return 0
        [ "$i" = 10 ] && partx -a "$attached" 2>/dev/null
        sleep 0.2
    done
    echo "no partitions appeared on $attached" >&2
    return 1
}

mount_at() {  # device dir [options]
    mkdir -p "$2"
    mount ${3:+-o "$3"} "$1" "$2"
    mounts=("$2" "${mounts[@]}")
}

efi_image() {  # path size marker: "MZ", the marker, zeros up to size
    mkdir -p "$(dirname "$1")"
    { printf 'MZ'; printf '%s' "$3"; } > "$1"
    truncate -s "$2" "$1"
}

# ---- disk 1: GPT, BIOS boot partition, ESP, Debian 12 on ext4 ----------------
truncate -s 300M "$work/debian.img"
sfdisk -q "$work/debian.img" <<'TABLE'
label: gpt
size=1MiB, type=21686148-6449-6E6F-744E-656564454649, name="BIOS boot partition"
size=64MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI System Partition"
type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
TABLE
attach "$work/debian.img"
disk1=$attached
mkfs.vfat -F 32 -n ESP "${disk1}p2" >/dev/null
mkfs.ext4 -q -L debian-root "${disk1}p3"
esp_uuid=$(blkid -s UUID -o value "${disk1}p2")
root_uuid=$(blkid -s UUID -o value "${disk1}p3")

# FAT through mtools: the kernel need not know vfat.
esp="$work/esp"
efi_image "$esp/EFI/debian/shimx64.efi" 900048 $'UEFI SHIM\n$Version: 15.7 $'
efi_image "$esp/EFI/debian/grubx64.efi" 2400044 'Welcome to GRUB!'
efi_image "$esp/EFI/fedora/shimx64.efi" 900048 $'UEFI SHIM\n$Version: 15.6 $'
MTOOLS_SKIP_CHECK=1 mcopy -s -i "${disk1}p2" "$esp/EFI" ::/

deb="$work/debian"
mount_at "${disk1}p3" "$deb"
mkdir -p "$deb"/{etc/default,boot/grub,usr/sbin,bin,sbin}
cat > "$deb/etc/os-release" <<'TEXT'
PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
TEXT
echo "alice-laptop" > "$deb/etc/hostname"
cat > "$deb/etc/default/grub" <<'TEXT'
GRUB_DEFAULT=0
GRUB_TIMEOUT=5
GRUB_DISTRIBUTOR=`lsb_release -i -s 2> /dev/null || echo Debian`
GRUB_CMDLINE_LINUX_DEFAULT="quiet"
GRUB_CMDLINE_LINUX=""
TEXT
cat > "$deb/etc/fstab" <<TEXT
UUID=$root_uuid / ext4 errors=remount-ro 0 1
UUID=$esp_uuid /boot/efi vfat umask=0077 0 1
UUID=0d3c5b8e-7a61-4c4f-9d0e-2b1f6a8c9e47 none swap sw 0 0
TEXT
for v in 6.1.0-10-amd64 6.1.0-13-amd64; do echo "kernel $v" > "$deb/boot/vmlinuz-$v"; done
echo "initrd 6.1.0-13-amd64" > "$deb/boot/initrd.img-6.1.0-13-amd64"
cat > "$deb/boot/grub/grub.cfg" <<TEXT
menuentry 'Debian GNU/Linux' {
	search --no-floppy --fs-uuid --set=root $root_uuid
	linux	/boot/vmlinuz-6.1.0-13-amd64 root=UUID=$root_uuid ro quiet
	initrd	/boot/initrd.img-6.1.0-13-amd64
}
menuentry 'Debian GNU/Linux, with Linux 6.1.0-9-amd64' {
	linux	/boot/vmlinuz-6.1.0-9-amd64 root=UUID=$root_uuid ro quiet
	initrd	/boot/initrd.img-6.1.0-9-amd64
}
TEXT

# ---- disk 2: MBR, Fedora 39 on the Btrfs subvolume "root" --------------------
truncate -s 200M "$work/fedora.img"
sfdisk -q "$work/fedora.img" <<'TABLE'
label: dos
type=83
TABLE
attach "$work/fedora.img"
disk2=$attached
mkfs.btrfs -q -L fedora_alice-laptop "${disk2}p1"
btrfs_uuid=$(blkid -s UUID -o value "${disk2}p1")
top="$work/btrfs"
mount_at "${disk2}p1" "$top"
btrfs -q subvolume create "$top/root"
btrfs -q subvolume create "$top/home"
fed="$top/root"
mkdir -p "$fed"/{etc/default,boot/grub2,boot/loader/entries}
cat > "$fed/etc/os-release" <<'TEXT'
NAME="Fedora Linux"
VERSION="39 (Workstation Edition)"
ID=fedora
VERSION_ID=39
PRETTY_NAME="Fedora Linux 39 (Workstation Edition)"
TEXT
echo "alice-fedora" > "$fed/etc/hostname"
machine=8f3b0c1d2e4a4b6c9d7e5f1a2b3c4d5e
echo "$machine" > "$fed/etc/machine-id"
cat > "$fed/etc/default/grub" <<'TEXT'
GRUB_TIMEOUT=5
GRUB_ENABLE_BLSCFG=true
GRUB_CMDLINE_LINUX="rhgb quiet"
TEXT
cat > "$fed/etc/fstab" <<TEXT
UUID=$btrfs_uuid / btrfs subvol=root,compress=zstd:1 0 0
UUID=$btrfs_uuid /home btrfs subvol=home,compress=zstd:1 0 0
UUID=$esp_uuid /boot/efi vfat umask=0077,shortname=winnt 0 2
TEXT
v=6.5.6-300.fc39.x86_64
echo "kernel $v" > "$fed/boot/vmlinuz-$v"
echo "initramfs $v" > "$fed/boot/initramfs-$v.img"
printf 'set default=0\nblscfg\n' > "$fed/boot/grub2/grub.cfg"
for k in 6.4.15-200.fc38.x86_64 $v; do
    cat > "$fed/boot/loader/entries/$machine-$k.conf" <<TEXT
title Fedora Linux ($k) 39 (Workstation Edition)
version $k
linux /boot/vmlinuz-$k
initrd /boot/initramfs-$k.img
options root=UUID=$btrfs_uuid ro rootflags=subvol=root rhgb quiet
TEXT
done

# The report looks at the disks unmounted, as on a live system.
for m in "${mounts[@]}"; do umount "$m"; done
mounts=()
sync

"$cli" report --anonymize --disk "$disk1" --disk "$disk2" > "$docs/report-example.txt"
"$cli" report --anonymize --json --disk "$disk1" --disk "$disk2" > "$docs/report-example.json"
echo "written: $docs/report-example.txt $docs/report-example.json ($disk1, $disk2)"
