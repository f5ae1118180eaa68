#!/bin/sh
# The live guest's part of the luks-lvm boot test, in one boot: makes the
# encrypted half of the disk as Debian's installer does (the host made the
# rest, broken: no boot code, an empty BIOS boot partition, no /boot/grub),
# repairs, and shows that nothing of the repair stayed open.
#   luks_lvm_guest.sh TOOL|plain LUKS_UUID
# The passphrase is typed into the serial console by the host when this
# prints E2E-PASSPHRASE-PLEASE; it is read with echo off, kept in a shell
# variable and handed on through pipes only (printf is the shell's own).
# The target disk's partitions: 2 is /boot (ext4, filled by the host), 3
# becomes the LUKS2 container; the root file system comes ready-made on the
# read-only disk "e2esource" and is copied into its logical volume.
set -u
mode=$1 luks_uuid=$2
name=vda3_crypt  # the name the installed system's crypttab gives it
disk=$(readlink -f /dev/disk/by-id/virtio-e2etarget)
source_fs=$(readlink -f /dev/disk/by-id/virtio-e2esource)
PATH=/tmp/job/bin:$PATH
export PATH

fail() { echo "E2E-GUEST-FAIL $*"; exit 1; }
stamp() { date +%s; }
t0=$(stamp)
step() { echo "E2E-STEP +$(($(stamp) - t0))s $*"; }

stty -echo
echo "E2E-PASSPHRASE-PLEASE"
IFS= read -r pass
stty echo
[ -n "$pass" ] || fail "no passphrase came"

modprobe -a dm_mod dm_crypt || fail "no device-mapper in the live guest's kernel"
mkdir -p /run/lock /run/lvm

step "LUKS2 container on ${disk}3"
# A cheap key derivation: the guest and the booted system run without KVM.
printf '%s' "$pass" | cryptsetup luksFormat -q --type luks2 --uuid "$luks_uuid" --pbkdf argon2id \
  --pbkdf-memory 65536 --pbkdf-parallel 1 --pbkdf-force-iterations 4 --key-file - "${disk}3" ||
  fail "luksFormat"
printf '%s' "$pass" | cryptsetup open --key-file - "${disk}3" "$name" || fail "cryptsetup open"
step "volume group vg0 with root and swap"
pvcreate -q "/dev/mapper/$name" && vgcreate -q vg0 "/dev/mapper/$name" || fail "vgcreate"
size=$(blockdev --getsize64 "$source_fs")
lvcreate -q -y -n root -L "$((size / 1048576))m" vg0 && lvcreate -q -y -n swap -L 128m vg0 || fail "lvcreate"
mkswap /dev/vg0/swap >/dev/null || fail "mkswap"
step "root file system into vg0/root ($((size / 1048576)) MiB)"
# Blocks of zeros are holes in the image and free space to ext4: skipped.
# The check afterwards shows that the copy is a sound file system.
dd if="$source_fs" of=/dev/mapper/vg0-root bs=4M conv=sparse status=none || fail "copying the root file system"
e2fsck -fn /dev/mapper/vg0-root >/tmp/fsck.out 2>&1 || { cat /tmp/fsck.out; fail "the copied root is not sound"; }

# udev activates a volume group on its own when its container opens (as a
# live system does); let that finish before taking it down.
udevadm settle
vgchange -q -an vg0 >/dev/null && cryptsetup close "$name" || fail "closing the new system"
[ -z "$(dmsetup ls 2>/dev/null | grep -v '^No devices found')" ] || fail "mappings stayed open: $(dmsetup ls)"

if [ "$mode" = plain ]; then
  # The control: the same repair by hand.
  step "E2E-REPAIR-START plain repair by hand"
  mkdir -p /target
  (
    set -e
    printf '%s' "$pass" | cryptsetup open --key-file - "${disk}3" "$name"
    vgchange -q -ay vg0 >/dev/null
    mount /dev/mapper/vg0-root /target
    mount "${disk}2" /target/boot
    for d in dev dev/pts proc sys run; do mount --bind "/$d" "/target/$d"; done
    chroot /target grub-install --target=i386-pc "$disk"
    chroot /target grub-mkconfig -o /boot/grub/grub.cfg
    for d in run sys proc dev/pts dev boot; do umount "/target/$d"; done
    umount /target
    udevadm settle
    vgchange -q -an vg0 >/dev/null
    cryptsetup close "$name"
  )
  rc=$?
else
  set -- repair --unlock "${disk}3" --passphrase-stdin --root /dev/mapper/vg0-root --boot "${disk}2" \
    --bios --disk "$disk" --yes
  echo "E2E-REPAIR-START $mode $*"
  step "repair"
  LD_LIBRARY_PATH=/tmp/job/lib; export LD_LIBRARY_PATH
  printf '%s\n' "$pass" | "/tmp/job/bin/$mode" "$@"
  rc=$?
  unset LD_LIBRARY_PATH
fi
step "repair ended"
echo "E2E-REPAIR-EXIT rc=$rc"

# Nothing of the repair's stays open: no mapping, no active logical volume.
udevadm settle
echo E2E-DM-BEGIN; dmsetup ls; lvs -o lv_name,vg_name,lv_active 2>&1; echo E2E-DM-END
maps=$(dmsetup ls 2>/dev/null | grep -vc '^No devices found')
active=$(lvs --noheadings -o lv_active 2>/dev/null | grep -c active)
echo "E2E-LEFT-OPEN mappings=$maps active_lvs=$active"

# The kept log of the run, shown for the host's own look, and searched here
# for the passphrase.
logs=$(ls /var/log/grub-repair/*.log 2>/dev/null)
if [ "$mode" != plain ]; then
  [ -n "$logs" ] || { echo "E2E-NO-KEPT-LOG"; [ "$rc" -ne 0 ] || rc=1; }
fi
for f in $logs; do
  echo "E2E-KEPT-LOG-BEGIN $f"; cat "$f"; echo "E2E-KEPT-LOG-END"
  if printf '%s\n' "$pass" | grep -qF -f - "$f"; then echo "E2E-PASSPHRASE-IN-KEPT-LOG $f"; rc=1; fi
done
[ "$rc" -eq 0 ] || exit "$rc"
[ "$maps" -eq 0 ] && [ "$active" -eq 0 ] || exit 1
exit 0
