#!/usr/bin/env bash
# luks-lvm, the whole way: the disk as Debian's installer makes "encrypted
# LVM" on a GPT disk under BIOS (1: BIOS boot partition, 2: ext4 /boot,
# 3: LUKS2 holding volume group vg0 with logical volumes root and swap; the
# crypttab names the container and the initramfs asks for its passphrase),
# broken like bios-mbr (no boot code, an empty BIOS boot partition, no
# /boot/grub) and without its initramfs. One live-guest boot builds the
# encrypted half (device-mapper is in the guest's kernel; this machine's may
# lack it) and repairs it as a user starting with the report would: the
# report names the locked container and `grub-repair-cli unlock /dev/vdb3`;
# after it, the report finds the system on vg0/root and suggests the BIOS
# repair onto /dev/vdb, which is run as it stands (it makes the initramfs
# again, with the container open under its crypttab name vda3_crypt, and
# gives it its name back after). Then, closed again, once more as
#   printf '%s\n' "$PASS" | grub-repair-cli repair --unlock /dev/vdb3 --passphrase-stdin
#     --root /dev/mapper/vg0-root --boot /dev/vdb2 --bios --disk /dev/vdb --yes
# after which no mapping and no active logical volume may remain. Then the
# repaired disk boots: GRUB loads kernel and initramfs, the initramfs asks for
# the passphrase on the serial console, it is typed, and userspace is reached.
#   run_luks_lvm.sh /path/to/grub-repair-cli
#   run_luks_lvm.sh plain     (the control: the repair done by hand)
# The passphrase is made afresh for each run and only ever typed into the
# serial consoles; neither those logs nor the tool's kept log may hold it.
# The broken state is checked as stored, not booted: bios-mbr shows that a
# disk without boot code does not boot.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cli=$1
e2e_require_root
e2e_require_tools qemu-system-x86_64 sfdisk partx mkfs.ext4 od base64
if [ "$cli" != plain ]; then
  [ -x "$cli" ] || e2e_fail "grub-repair-cli not built: $cli"
fi

run_name=luks-lvm
[ "$cli" != plain ] || run_name+=-plain
e2e_run_dirs "$run_name"
tree=$sysdir/tree
for t in sbin/cryptsetup sbin/lvm usr/share/initramfs-tools/hooks/cryptroot; do
  [ -e "$tree/$t" ] || [ -e "$tree/usr/$t" ] || e2e_fail "the test system lacks /$t (an old cached system?)"
done

# Test data: never written down, never an argument.
pass=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
_E2E_TYPE_TEXT=$pass

e2e_log "luks-lvm: the disk's plain half (table, /boot) and the root file system"
img=$work/disk.img
truncate -s 2560M "$img"
printf 'label: gpt\nsize=1MiB, type=21686148-6449-6E6F-744E-656564454649\nsize=300MiB, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\ntype=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' |
  sfdisk -q "$img" >/dev/null
boot_uuid=$(cat /proc/sys/kernel/random/uuid)
luks_uuid=$(cat /proc/sys/kernel/random/uuid)

# The installed system: a hard-linked copy of the tree, so changing it
# (always through new files) leaves the tree as it is.
rootsrc=$work/rootsrc
cp -al "$tree" "$rootsrc"
replace() { cat >"$rootsrc/$1.new" && mv "$rootsrc/$1.new" "$rootsrc/$1"; }
replace etc/fstab <<FSTAB
/dev/mapper/vg0-root / ext4 errors=remount-ro 0 1
UUID=$boot_uuid /boot ext4 defaults,x-systemd.device-timeout=600 0 2
/dev/mapper/vg0-swap none swap sw 0 0
FSTAB
# As Debian's installer writes it: without the "initramfs" option, the
# initramfs tools take the container only when the root's mapping has this
# name when they run.
printf 'vda3_crypt UUID=%s none luks,discard\n' "$luks_uuid" | replace etc/crypttab

# The system has lost its initramfs: the repair makes it again inside the
# system (update-initramfs in a chroot, in the live guest), and it only
# unlocks the root at boot if the container was open under its crypttab
# name then. Only the modules these virtual machines need, besides those
# the hooks add (device-mapper, the ciphers): a full one takes many minutes
# without KVM; zstd at its lowest level for the same reason.
printf '%s\n' MODULES=list COMPRESSLEVEL=1 | replace etc/initramfs-tools/conf.d/e2e-modules
printf '%s\n' virtio_pci virtio_blk ext4 crc32c_generic libcrc32c | replace etc/initramfs-tools/modules
rm -f "$rootsrc"/boot/initrd.img-*
[ -z "$(ls "$rootsrc"/boot/initrd.img-* 2>/dev/null)" ] || e2e_fail "the broken luks-lvm system still has an initramfs"

# /boot on its own partition; the root without it, and without the drivers
# of hardware no virtual machine here has: every block of the root is
# encrypted in the guest without KVM.
[ ! -e "$rootsrc/boot/grub" ] || e2e_fail "the broken luks-lvm system has a /boot/grub"
mkdir "$work/boot"
cp -a "$rootsrc/boot/." "$work/boot/"
mkfs.ext4 -q -F -U "$boot_uuid" -L e2e-boot -d "$work/boot" "$work/boot.ext4" \
  $(($(e2e_part_size "$img" 2) / 1024))k >/dev/null
dd if="$work/boot.ext4" of="$img" bs=4M conv=notrunc,sparse status=none \
   oflag=seek_bytes seek="$(e2e_part_offset "$img" 2)"
rm -rf "${work:?}/boot" "$work/boot.ext4"
rm -rf "${rootsrc:?}"/boot/* "$rootsrc"/usr/lib/modules/*/kernel/{sound,drivers/gpu,drivers/media,drivers/net/wireless,drivers/infiniband}
mkfs.ext4 -q -F -L e2e-root -d "$rootsrc" "$work/root.ext4" 700M >/dev/null
rm -rf "$rootsrc"

# Whether a stretch of the image holds nothing but zero bytes.
zeros_only() { [ -z "$(dd if="$img" bs=512 skip="$1" count="$2" status=none | tr -d '\0' | head -c 1)" ]; }
mbr_code_empty() { [ -z "$(head -c 440 "$img" | tr -d '\0' | head -c 1)" ]; }
bios_boot_empty() { zeros_only $(($(e2e_part_offset "$img" 1) / 512)) 2048; }
mbr_code_empty && bios_boot_empty || e2e_fail "the broken luks-lvm disk has boot code"

cp "$E2E_DIR/luks_lvm_guest.sh" "$job/"
if [ "$cli" = plain ]; then
  mode=plain
else
  e2e_require_tools jq
  e2e_stage_program "$cli" "$job" "$tree"
  e2e_stage_program "$(command -v jq)" "$job" "$tree"
  mode=$(basename "$cli")
fi
cat >"$job/job.sh" <<JOB
sh ./luks_lvm_guest.sh $mode $luks_uuid
JOB

e2e_log "luks-lvm: building the encrypted half and repairing in the live guest"
printf '%s\n' "$pass" |
  E2E_TYPE_AT=E2E-PASSPHRASE-PLEASE E2E_LIVE_SOURCE=$work/root.ext4 \
  "$E2E_DIR/live_run.sh" "$sysdir" "$img" bios "$job" "$logdir/repair.log"
log=$logdir/repair.log
e2e_check_not_in "$log" "the live guest's serial console (the tool's output and kept log)"
grep -a '^E2E-STEP' "$log" | tr -d '\r' | sed 's/^/[e2e]   /' >&2

if [ "$cli" != plain ]; then
  ran=$(grep -a '^E2E-REPAIR-START ' "$log" | head -n1 | tr -d '\r')
  want="E2E-REPAIR-START $mode repair --unlock /dev/vdb3 --passphrase-stdin --root /dev/mapper/vg0-root --boot /dev/vdb2 --bios --disk /dev/vdb --yes"
  [ "$ran" = "$want" ] || e2e_fail "the guest ran '$ran', not '$want'"
  grep -aq '^E2E-KEPT-LOG-BEGIN ' "$log" || e2e_fail "the repair kept no log in the live guest"
  marker() { grep -a "^$1 " "$log" | head -n1 | tr -d '\r' | sed "s/^$1 //"; }
  [ "$(marker E2E-REPORT-LOCKED)" = "grub-repair-cli unlock /dev/vdb3" ] ||
    e2e_fail "the report with the container locked named '$(marker E2E-REPORT-LOCKED)' to open it"
  [[ " $(marker E2E-REPORT-SYSTEMS) " == *" /dev/mapper/vg0-root "* ]] ||
    e2e_fail "the report found systems '$(marker E2E-REPORT-SYSTEMS)', not the logical volume"
  suggested="grub-repair-cli repair --bios --root /dev/mapper/vg0-root --boot /dev/vdb2 --disk /dev/vdb"
  [ "$(marker E2E-REPORT-REPAIR)" = "$suggested" ] ||
    e2e_fail "the report suggested '$(marker E2E-REPORT-REPAIR)', not '$suggested'"
  [ "$(marker E2E-SUGGESTED-EXIT)" = rc=0 ] || e2e_fail "the suggested repair: $(marker E2E-SUGGESTED-EXIT)"
  [ "$(marker E2E-MAPPING-AFTER)" = "luks-$luks_uuid" ] ||
    e2e_fail "after the suggested repair the mapping is '$(marker E2E-MAPPING-AFTER)', not its name before"
  renamed=$(grep -ac "加密卷映射已按目标系统的 /etc/crypttab 改名: /dev/mapper/luks-$luks_uuid -> /dev/mapper/vda3_crypt" "$log")
  [ "$renamed" -ge 2 ] || e2e_fail "both repairs must use the crypttab's name vda3_crypt ($renamed did)"
  for f in cryptroot/crypttab sbin/cryptsetup; do
    grep -aqE "^E2E-INITRAMFS-HAS (.*/)?$f"$'\r'"?\$" "$log" || e2e_fail "the initramfs the repair made lacks $f"
  done
  e2e_log "luks-lvm: the report found vg0/root on /dev/vdb; its repair and the --unlock one used vda3_crypt"
fi
left=$(grep -a '^E2E-LEFT-OPEN ' "$log" | head -n1 | tr -d '\r')
[ "$left" = "E2E-LEFT-OPEN mappings=0 active_lvs=0" ] || e2e_fail "after the repair: $left"
e2e_log "luks-lvm: repaired; nothing left open; the passphrase is in no guest log"

! mbr_code_empty || e2e_fail "the repair wrote no boot code to the MBR"
! bios_boot_empty || e2e_fail "the repair put no core image into the BIOS boot partition"

printf '%s\n' "$pass" |
  E2E_TYPE_AT='Please unlock disk' \
  "$E2E_DIR/boot_check.sh" "$img" bios boots /dev/mapper/vg0-root "$logdir/repaired-bios.log"
e2e_log "luks-lvm: repaired disk asked for the passphrase, unlocked and came up"
