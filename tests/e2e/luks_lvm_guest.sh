#!/bin/sh
# The live guest's part of the luks-lvm boot test, in one boot: makes the
# encrypted half of the disk as Debian's installer does (the host made the
# rest, broken: no boot code, an empty BIOS boot partition, no /boot/grub),
# repairs, and shows that nothing of the repair stayed open. The tool's
# run goes as a user would: the report, the unlock it names, the report
# again, the repair it suggests; then once more with the repair opening the
# container itself.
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
    chroot /target update-initramfs -c -k all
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
  LD_LIBRARY_PATH=/tmp/job/lib; export LD_LIBRARY_PATH
  tool() { "/tmp/job/bin/$mode" "$@"; }
  # The way a user who starts with the report goes: the report names the
  # locked container and the command that opens it; after that, it finds
  # the system on its logical volume and suggests the repair, which is run
  # as it stands on the container left open.
  step "report, the container locked"
  tool report --json </dev/null >/tmp/report-locked.json || fail "report with the container locked"
  unlock_cmd=$(jq -r '.findings[] | select(.id == "locked_container") | .command' /tmp/report-locked.json)
  echo "E2E-REPORT-LOCKED $unlock_cmd"
  case "$unlock_cmd" in "grub-repair-cli unlock "*) ;; *) fail "the report names no unlock command" ;; esac
  step "the unlock the report names"
  # shellcheck disable=SC2086
  printf '%s\n' "$pass" | tool ${unlock_cmd#grub-repair-cli } --passphrase-stdin >/tmp/unlock.out ||
    { cat /tmp/unlock.out; fail "the unlock the report named"; }
  cat /tmp/unlock.out
  close_cmd=$(sed -n 's/^用完后关闭: //p' /tmp/unlock.out)
  step "report, the container open"
  tool report --json </dev/null >/tmp/report-open.json || fail "report with the container open"
  echo "E2E-REPORT-SYSTEMS $(jq -r '[.systems[].device] | join(" ")' /tmp/report-open.json)"
  # The live system's own disks (its root, the source of the copy) may hold
  # systems too: the one on the logical volume is the one wanted.
  repair_cmd=$(jq -r '[.findings[].command | select(. != null) | select(startswith("grub-repair-cli repair "))
    | select(contains(" --root /dev/mapper/vg0-root "))] | first // ""' \
    /tmp/report-open.json)
  echo "E2E-REPORT-REPAIR $repair_cmd"
  [ -n "$repair_cmd" ] || { jq . /tmp/report-open.json; fail "the report suggests no repair"; }
  step "the repair the report suggests"
  # shellcheck disable=SC2086
  set -- ${repair_cmd#grub-repair-cli } --yes
  echo "E2E-SUGGESTED-START $mode $*"
  tool "$@" </dev/null
  rc=$?
  echo "E2E-SUGGESTED-EXIT rc=$rc"
  # A mapping open before the repair keeps its own name afterwards.
  echo "E2E-MAPPING-AFTER $(dmsetup ls --target crypt | awk '{ print $1 }' | paste -sd ' ' -)"
  # The initramfs the repair made inside the system unlocks the container.
  mkdir -p /tmp/boot
  mount -o ro "${disk}2" /tmp/boot &&
    echo "E2E-INITRAMFS $(ls /tmp/boot | grep '^initrd.img-' | tr '\n' ' ')" &&
    lsinitramfs /tmp/boot/initrd.img-* | grep -E '(^|/)(cryptroot/crypttab|sbin/cryptsetup)$' | sed 's/^/E2E-INITRAMFS-HAS /'
  umount /tmp/boot 2>/dev/null
  step "closing as the unlock said: $close_cmd"
  sh -c "$close_cmd" || fail "closing as the unlock said"
  udevadm settle
  [ "$rc" -ne 0 ] || {
    # Again with the tool opening the container itself, as one command.
    set -- repair --unlock "${disk}3" --passphrase-stdin --root /dev/mapper/vg0-root --boot "${disk}2" \
      --bios --disk "$disk" --yes
    echo "E2E-REPAIR-START $mode $*"
    step "repair"
    printf '%s\n' "$pass" | tool "$@"
    rc=$?
  }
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
