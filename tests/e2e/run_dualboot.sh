#!/usr/bin/env bash
# Windows beside Linux, the way people have it, repaired with the command the
# boot report suggests, in ONE live-guest boot:
#   run_dualboot.sh uefi-gpt|bios-mbr /path/to/grub-repair-cli
# The disk of make_image.sh gains an NTFS partition at its end, which the live
# guest formats (mkntfs) and fills with what Windows keeps at the top of its
# partition: bootmgr, Boot/BCD naming "Windows 10", the Windows directory.
# uefi-gpt: the ESP also holds a Windows boot manager stand-in (an EFI program
# built here with gnu-efi from windows_standin.c that prints a marker and
# powers the machine off) as EFI/Microsoft/Boot/bootmgfw.efi beside its BCD
# store, and the same bytes as EFI/BOOT/BOOTX64.EFI, where Windows puts its
# fallback copy.
# In the guest: the report must list Windows; the repair's summary must name
# it; undo after the repair must put the target's /etc/default/grub, every
# file on the ESP (Windows' fallback copy too) and the boot variables (BIOS:
# the disk's first MiB) back byte for byte, and the disk is repaired again;
# after the repair the target's own update-grub (the system's next kernel
# update) must keep the Windows entry.
# Then, on the image: /etc/default/grub turns the probe on; grub.cfg holds the
# Windows entry (UEFI: a chainload of EFI/Microsoft/Boot/bootmgfw.efi on the
# ESP; BIOS: a chainload of the NTFS partition's boot sector); Windows' own
# files on the ESP are byte for byte as before; the fallback image that was
# Windows' is replaced as the summary announced, by shim.
# UEFI only, two boots of the repaired disk with a fresh variables store: the
# default entry brings Debian to userspace, and the Windows entry picked once
# for the next boot (GRUB's next_entry in grubenv, what grub-reboot writes)
# reaches the stand-in's marker through GRUB's menu. Under BIOS there is no
# Windows boot sector to chainload: grub.cfg is checked only.
# Needs gnu-efi (uefi-gpt) besides what the other boot tests need.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

layout=$1 cli=$2
e2e_require_root
e2e_require_tools qemu-system-x86_64 mdir mcopy mmd sfdisk debugfs sha256sum iconv
[ -x "$cli" ] || e2e_fail "grub-repair-cli not built: $cli"
case "$layout" in
  bios-mbr) live_firmware=bios ntfs_type=7 ;;
  uefi-gpt) live_firmware=uefi ntfs_type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 ;;
  *) e2e_fail "unknown layout $layout" ;;
esac
GNU_EFI_LIB=/usr/lib
if [ "$layout" = uefi-gpt ]; then
  [ -r "$OVMF_CODE" ] || e2e_skip "OVMF firmware not installed ($OVMF_CODE)"
  e2e_require_tools gcc ld objcopy
  [ -r /usr/include/efi/efi.h ] && [ -r "$GNU_EFI_LIB/crt0-efi-x86_64.o" ] ||
    e2e_skip "gnu-efi is not installed (the Windows stand-in is built with it)"
fi
started=$SECONDS

e2e_run_dirs "dualboot-$layout"

e2e_log "dualboot $layout: building the disk with Windows beside the broken Debian"
"$E2E_DIR/make_image.sh" "$layout" "$sysdir" "$work"
# shellcheck disable=SC1091
source "$work/layout.env"
img=$work/disk.img
truncate -s +128M "$img"
echo "type=$ntfs_type" | sfdisk -q --append "$img" >/dev/null 2>&1 || e2e_fail "cannot add the NTFS partition"
ntfs_part=$(partx -g -o NR "$img" | tail -n1 | tr -d ' ')
root_at="$img?offset=$(e2e_part_offset "$img" "$ROOT_PART")"
# The Windows name os-prober reads from the BCD store (UTF-16).
printf 'Windows 10' | iconv -t UTF-16LE >"$work/bcd"

if [ "$layout" = uefi-gpt ]; then
  e2e_log "dualboot $layout: building the Windows boot manager stand-in with gnu-efi"
  cflags=(-I/usr/include/efi -I/usr/include/efi/x86_64 -fpic -ffreestanding -fno-stack-protector
          -fno-stack-check -fshort-wchar -mno-red-zone -maccumulate-outgoing-args -DEFI_FUNCTION_WRAPPER)
  gcc "${cflags[@]}" -c "$E2E_DIR/windows_standin.c" -o "$work/standin.o"
  ld -shared -Bsymbolic -nostdlib -znocombreloc -T "$GNU_EFI_LIB/elf_x86_64_efi.lds" \
     "$GNU_EFI_LIB/crt0-efi-x86_64.o" "$work/standin.o" -o "$work/standin.so" -L"$GNU_EFI_LIB" -lefi -lgnuefi
  objcopy -j .text -j .sdata -j .data -j .rodata -j .dynamic -j .dynsym -j .rel -j .rela -j '.rel.*' \
    -j '.rela.*' -j .reloc --target efi-app-x86_64 --subsystem=10 "$work/standin.so" "$work/standin.efi"
  esp_at=$img@@$(e2e_part_offset "$img" "$ESP_PART")
  mmd -i "$esp_at" ::/EFI ::/EFI/Microsoft ::/EFI/Microsoft/Boot ::/EFI/BOOT
  mcopy -i "$esp_at" "$work/standin.efi" ::/EFI/Microsoft/Boot/bootmgfw.efi
  mcopy -i "$esp_at" "$work/bcd" ::/EFI/Microsoft/Boot/BCD
  mcopy -i "$esp_at" "$work/standin.efi" ::/EFI/BOOT/BOOTX64.EFI
  # Windows' files on the ESP, as digests, before the repair.
  windows_files() {
    local f
    for f in EFI/Microsoft/Boot/bootmgfw.efi EFI/Microsoft/Boot/BCD; do
      mcopy -n -i "$esp_at" "::/$f" "$work/esp-file" 2>/dev/null || { echo "$f missing"; continue; }
      echo "$f $(sha256sum <"$work/esp-file" | cut -c1-64)"
    done
    rm -f "$work/esp-file"
  }
  windows_files >"$work/windows-before.txt"
fi

e2e_stage_program "$cli" "$job" "$sysdir/tree"
for tool in mdir mcopy; do e2e_stage_program "$(command -v $tool)" "$job" "$sysdir/tree"; done
# The live system's efibootmgr: the UEFI repair writes its boot entry, which
# the undo must take away again.
[ "$layout" != uefi-gpt ] || { e2e_require_tools efibootmgr; e2e_stage_program "$(command -v efibootmgr)" "$job" "$sysdir/tree"; }
cp "$work/bcd" "$job/bcd"
cat >"$job/job.sh" <<JOB
disk=\$(readlink -f /dev/disk/by-id/virtio-e2etarget)
export PATH=/tmp/job/bin:\$PATH LD_LIBRARY_PATH=/tmp/job/lib
# Windows' partition: NTFS with its boot manager, BCD store and system
# directory (written through ntfs-3g: this kernel has no NTFS driver of its own).
ntfs=\${disk}$ntfs_part
mkntfs -Q -L Windows "\$ntfs" >/dev/null || { echo "E2E-NTFS-FAILED mkntfs"; exit 97; }
mkdir -p /tmp/windows
ntfs-3g "\$ntfs" /tmp/windows || { echo "E2E-NTFS-FAILED mount"; exit 97; }
printf 'boot manager stand-in' >/tmp/windows/bootmgr
mkdir -p /tmp/windows/Boot /tmp/windows/Windows/System32
cp /tmp/job/bcd /tmp/windows/Boot/BCD
umount /tmp/windows
udevadm trigger --action=change "\$ntfs"; udevadm settle --timeout=60
lsblk -o NAME,SIZE,FSTYPE,PARTTYPE,UUID "\$disk"

# What the repair changes and the undo must put back, byte for byte: the
# target's /etc/default/grub, every file on the ESP (Windows' fallback
# copy among them) and the firmware's boot variables under UEFI; the boot
# code and the gap after it under BIOS.
state() {
  mkdir -p /tmp/look
  mount -o ro "\${disk}$ROOT_PART" /tmp/look || { echo "root not mountable"; return; }
  echo "default_grub \$(sha256sum </tmp/look/etc/default/grub | cut -c1-64)"
  umount /tmp/look
  if [ -n "$ESP_PART" ]; then
    mount -o ro "\${disk}$ESP_PART" /tmp/look || { echo "ESP not mountable"; return; }
    (cd /tmp/look && find . -type f | LC_ALL=C sort | while read -r f; do
      echo "esp \$f \$(sha256sum <"\$f" | cut -c1-64)"; done)
    umount /tmp/look
    for f in /sys/firmware/efi/efivars/Boot*-8be4df61-93ca-11d2-aa0d-00e098032b8c; do
      [ -e "\$f" ] && echo "variable \${f##*/} \$(od -An -v -tx1 "\$f" | tr -d ' \n')"
    done
  else
    echo "first MiB \$(head -c 1048576 "\$disk" | sha256sum | cut -c1-64)"
  fi
}
state >/tmp/state-before

/tmp/job/bin/grub-repair-cli report --json >/tmp/report.json </dev/null || echo "E2E-REPORT-FAILED rc=\$?"
echo E2E-REPORT-BEGIN; cat /tmp/report.json; echo E2E-REPORT-END
$(declare -f e2e_report_repair_command)
repair=\$(e2e_report_repair_command /tmp/report.json "\${disk}$ROOT_PART")
echo "E2E-REPORT-COMMAND \$repair"
case "\$repair" in
  "grub-repair-cli repair "*) set -- \${repair#grub-repair-cli repair } ;;
  *) echo "E2E-REPAIR-EXIT rc=99"; exit 99 ;;
esac
echo "E2E-REPAIR-START grub-repair-cli repair \$*"
/tmp/job/bin/grub-repair-cli repair --yes "\$@" </dev/null
rc=\$?
echo "E2E-REPAIR-EXIT rc=\$rc"
[ \$rc -eq 0 ] || exit \$rc

# Undone, the machine is as it was; repaired again for the checks below.
undo_args=
for a in "\$@"; do case "\$a" in --uefi|--bios|--hybrid) ;; *) undo_args="\$undo_args \$a" ;; esac; done
/tmp/job/bin/grub-repair-cli undo --yes \$undo_args </dev/null
echo "E2E-UNDO-EXIT rc=\$?"
state >/tmp/state-undone
if cmp -s /tmp/state-before /tmp/state-undone; then
  echo "E2E-UNDO-SAME \$(wc -l </tmp/state-before) items"
else
  echo E2E-UNDO-DIFF-BEGIN; diff /tmp/state-before /tmp/state-undone; echo E2E-UNDO-DIFF-END
fi
/tmp/job/bin/grub-repair-cli repair --yes "\$@" </dev/null
rc=\$?
echo "E2E-REPAIR-AGAIN-EXIT rc=\$rc"
[ \$rc -eq 0 ] || exit \$rc

# The system's own next update-grub (after a kernel update), run inside it.
t=/tmp/target
mkdir -p \$t
mount "\${disk}$ROOT_PART" \$t || exit 96
cp \$t/boot/grub/grub.cfg /tmp/grub.cfg.repaired
[ -z "$ESP_PART" ] || mount "\${disk}$ESP_PART" \$t/boot/efi || exit 96
for d in dev proc sys run; do mount --bind /\$d \$t/\$d; done
chroot \$t update-grub </dev/null
rc=\$?
echo "E2E-UPDATE-GRUB-EXIT rc=\$rc"
for d in run sys proc dev; do umount \$t/\$d; done
[ -z "$ESP_PART" ] || umount \$t/boot/efi
umount \$t || exit 96
echo E2E-REPAIRED-MENU-BEGIN; grep -a "^menuentry " /tmp/grub.cfg.repaired; echo E2E-REPAIRED-MENU-END
exit \$rc
JOB
e2e_log "dualboot $layout: laying out Windows' partition, report, repair and update-grub in the live guest"
log=$logdir/repair.log
"$E2E_DIR/live_run.sh" "$sysdir" "$img" "$live_firmware" "$job" "$log"

# The undo put back what the repair changed.
grep -aq '^E2E-UNDO-EXIT rc=0' "$log" || { e2e_show_log "$log"; e2e_fail "the undo after the repair failed"; }
if ! grep -aq '^E2E-UNDO-SAME' "$log"; then
  sed -n '/E2E-UNDO-DIFF-BEGIN/,/E2E-UNDO-DIFF-END/p' "$log" | head -n 40 >&2
  e2e_fail "after repair and undo the target's /etc/default/grub, ESP or boot variables differ from before"
fi
e2e_log "dualboot $layout: undone, $(grep -a '^E2E-UNDO-SAME' "$log" | head -n1 | tr -d '\r' | cut -d' ' -f2-) as before the repair"

# The report listed Windows and suggested the repair the guest ran.
report=$(sed -n '/E2E-REPORT-BEGIN/,/E2E-REPORT-END/p' "$log" | tr -d '\r')
grep -q '"kind": "windows"' <<<"$report" || { e2e_show_log "$log"; e2e_fail "the report lists no Windows among the other systems"; }
suggested=$(grep -a '^E2E-REPORT-COMMAND ' "$log" | head -n1 | tr -d '\r')
suggested=${suggested#E2E-REPORT-COMMAND }
vd=/dev/vdb
case "$layout" in
  bios-mbr) expected="grub-repair-cli repair --bios --root $vd$ROOT_PART --disk $vd" ;;
  uefi-gpt) expected="grub-repair-cli repair --uefi --root $vd$ROOT_PART --esp $vd$ESP_PART" ;;
esac
[ "$suggested" = "$expected" ] || e2e_fail "the report suggested '$suggested', expected '$expected'"

# Windows' partition was looked at without a failed mount (this kernel has
# no ntfs3: only ntfs-3g is tried).
! grep -aq "命令失败: 只读挂载: /dev/vdb$ntfs_part" "$log" ||
  e2e_fail "a look at Windows' NTFS partition failed before it succeeded (see $log)"

# The summary before writing named Windows and the setting that keeps it.
grep -aq '^发现其他系统：' "$log" || e2e_fail "the repair's summary names no other system"
grep -aq '^  • Windows（' "$log" || e2e_fail "the repair's summary does not name Windows"
grep -aq 'GRUB_DISABLE_OS_PROBER=false' "$log" || e2e_fail "the summary does not show the change to /etc/default/grub"

default_grub=$(debugfs -R "cat /etc/default/grub" "$root_at" 2>/dev/null)
[ "$(grep -E '^[[:space:]]*GRUB_DISABLE_OS_PROBER=' <<<"$default_grub" | tail -n1)" = GRUB_DISABLE_OS_PROBER=false ] ||
  e2e_fail "the target's /etc/default/grub does not turn the probe on: $(grep OS_PROBER <<<"$default_grub")"

# The Windows entry, in the repair's grub.cfg and after the system's own update-grub.
debugfs -R "cat /boot/grub/grub.cfg" "$root_at" >"$work/grub.cfg" 2>/dev/null
repaired_menu=$(sed -n '/E2E-REPAIRED-MENU-BEGIN/,/E2E-REPAIRED-MENU-END/p' "$log" | tr -d '\r')
windows_title() { grep -a "^menuentry '[^']*Windows" | head -n1 | cut -d"'" -f2; }
[ -n "$(windows_title <<<"$repaired_menu")" ] ||
  { e2e_show_log "$log"; e2e_fail "the repair's grub.cfg has no Windows entry"; }
title=$(windows_title <"$work/grub.cfg")
[ -n "$title" ] || e2e_fail "after update-grub in the target, grub.cfg has no Windows entry"
entry=$(awk -v t="$title" 'index($0, "menuentry '\''" t "'\''") == 1 { on = 1 } on { print } on && /^}/ { exit }' "$work/grub.cfg")
case "$layout" in
  uefi-gpt)
    grep -q "search .*--fs-uuid .*$ESP_UUID" <<<"$entry" && grep -q 'chainloader /EFI/Microsoft/Boot/bootmgfw.efi' <<<"$entry" ||
      e2e_fail "the Windows entry does not chainload the boot manager on the ESP ($ESP_UUID): $entry" ;;
  bios-mbr)
    ntfs_uuid=$(blkid -p -o value -s UUID -O "$(e2e_part_offset "$img" "$ntfs_part")" "$img" 2>/dev/null || true)
    [ -n "$ntfs_uuid" ] || e2e_fail "no NTFS file system on partition $ntfs_part after the live guest made it"
    grep -q 'chainloader +1' <<<"$entry" && grep -qi "search .*--fs-uuid .*$ntfs_uuid" <<<"$entry" ||
      e2e_fail "the Windows entry does not chainload the NTFS partition's boot sector ($ntfs_uuid): $entry" ;;
esac
e2e_log "dualboot $layout: '$title' in the menu after the repair and after update-grub"

if [ "$layout" = bios-mbr ]; then
  e2e_log "dualboot $layout: passed in $((SECONDS - started))s"
  exit 0
fi

# Windows' own files untouched; its fallback copy replaced by shim, as announced.
windows_files >"$work/windows-after.txt"
diff -u "$work/windows-before.txt" "$work/windows-after.txt" >&2 ||
  e2e_fail "the repair changed Windows' files on the ESP"
grep -aq 'EFI/BOOT/BOOTX64.EFI：它现在是 Windows 的启动管理器，将被 GRUB 替换' "$log" ||
  e2e_fail "the summary did not say that Windows' fallback image will be replaced"
mcopy -n -i "$esp_at" ::/EFI/BOOT/BOOTX64.EFI "$work/fallback.efi"
cmp -s "$work/fallback.efi" "$sysdir/tree/usr/lib/shim/shimx64.efi.signed" ||
  e2e_fail "EFI/BOOT/BOOTX64.EFI is not shim after the repair"

# Debian by default ...
"$E2E_DIR/boot_check.sh" "$img" uefi boots "$ROOT_UUID" "$logdir/default-boot.log"
# ... and Windows when its entry is picked for the next boot.
{ printf '# GRUB Environment Block\nnext_entry=%s\n' "$title"; printf '%*s' 1024 '' | tr ' ' '#'; } |
  head -c 1024 >"$work/grubenv"
printf 'rm /boot/grub/grubenv\nwrite %s /boot/grub/grubenv\n' "$work/grubenv" >"$work/grubenv.cmds"
debugfs -w -f "$work/grubenv.cmds" "$root_at" >/dev/null 2>&1
cmp -s "$work/grubenv" <(debugfs -R "cat /boot/grub/grubenv" "$root_at" 2>/dev/null) ||
  e2e_fail "could not write next_entry into the image's grubenv"
vars=$work/vars.fd
cp "$OVMF_VARS" "$vars"
rc=0
e2e_qemu_wait "$logdir/windows-boot.log" "${E2E_BOOT_LIMIT:-600}" 'E2E-WINDOWS-STANDIN started' \
  'E2E-BOOTED|Linux version|grub rescue>|Shell> |No bootable option|Access Denied' -- \
  -m 1024 -smp 1 -snapshot -drive "file=$img,if=none,id=disk,format=raw" \
  -device virtio-blk-pci,drive=disk,bootindex=1 \
  -drive "if=pflash,format=raw,unit=0,readonly=on,file=$OVMF_CODE" -drive "if=pflash,format=raw,unit=1,file=$vars" ||
  rc=$?
[ $rc -eq 0 ] || { e2e_show_log "$logdir/windows-boot.log"; e2e_fail "the Windows entry did not start the stand-in (state $rc)"; }
# Through GRUB's menu entry, not straight from the firmware.
awk -v booting="Booting \`$title'" 'index($0, booting) { grub = 1 } /E2E-WINDOWS-STANDIN/ { exit !grub }' \
    <(tr -d '\r' <"$logdir/windows-boot.log") ||
  e2e_fail "the stand-in started without GRUB booting the entry '$title' before it"
e2e_log "dualboot $layout: the Windows entry started the stand-in in ${E2E_QEMU_SECONDS}s"
e2e_log "dualboot $layout: passed in $((SECONDS - started))s"
