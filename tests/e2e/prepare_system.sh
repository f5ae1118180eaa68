#!/usr/bin/env bash
# Makes the installed Debian 12 system every boot and package test uses,
# once:
#   1. debootstrap (minbase + the packages of E2E_PACKAGES in lib.sh: kernel,
#      GRUB for BIOS and UEFI with shim and the signed GRUB, the encryption,
#      LVM and Btrfs tools, os-prober) into a tarball in $E2E_CACHE_DIR;
#   2. unpacks it into $E2E_WORK_DIR/<key>/tree with the test's settings
#      (serial console for GRUB and the kernel, a boot marker service, the
#      live guest's init script) and without /boot/grub;
#   3. copies the kernel and initramfs out and builds live.ext4, the live
#      guest's root disk (the same system).
#   prepare_system.sh [--tarball]
# Later runs find everything in place and return at once. Prints the
# directory on standard output. With --tarball: only step 1, and prints the
# tarball's path.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

e2e_require_root
e2e_require_tools debootstrap mkfs.ext4 tar flock

tarball_only=0
if [ "${1:-}" = --tarball ]; then
  tarball_only=1
  shift
fi
[ $# -eq 0 ] || e2e_fail "usage: prepare_system.sh [--tarball]"
packages=("${E2E_PACKAGES[@]}")
key=$(e2e_system_key)
if command -v zstd >/dev/null; then comp=(-I 'zstd -T0 -3'); ext=tar.zst; else comp=(-z); ext=tar.gz; fi
tarball="$E2E_CACHE_DIR/debian12-$key.$ext"
sysdir="$E2E_WORK_DIR/$key"

# A finished tarball is only ever renamed into place: no lock needed.
if [ "$tarball_only" = 1 ] && [ -f "$tarball" ]; then
  echo "$tarball"
  exit 0
fi

mkdir -p "$E2E_CACHE_DIR" "$E2E_WORK_DIR"
exec 9>"$E2E_WORK_DIR/.lock"
flock 9

build_tarball() {
  local mirror staging
  mirror=$(e2e_apt_mirror) || e2e_skip "no Debian mirror in this machine's apt sources"
  if command -v wget >/dev/null; then
    wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/$E2E_SUITE/Release" ||
      e2e_skip "Debian mirror $mirror cannot be reached; no system to boot"
  fi
  staging=$(mktemp -d "$E2E_CACHE_DIR/debootstrap.XXXXXX")
  chmod 0755 "$staging"
  e2e_on_exit "rm -rf '$staging'"
  e2e_log "debootstrap $E2E_SUITE from $mirror (first run only, a few minutes)"
  local inc
  inc=$(IFS=,; echo "${packages[*]}")
  if ! debootstrap --variant=minbase --include="$inc" "$E2E_SUITE" "$staging" "$mirror" \
       >"$staging.log" 2>&1; then
    tail -n 30 "$staging.log" >&2
    if grep -qiE 'Failed getting release file|unable to resolve|Could not resolve|Connection (refused|timed out)|Network is unreachable' "$staging.log"; then
      rm -f "$staging.log"
      e2e_skip "Debian mirror $mirror cannot be reached during debootstrap"
    fi
    rm -f "$staging.log"
    e2e_fail "debootstrap failed"
  fi
  rm -f "$staging.log"
  # No package caches or apt lists in the image.
  rm -rf "$staging"/var/cache/apt/archives/*.deb "$staging"/var/lib/apt/lists/*
  tar -C "$staging" "${comp[@]}" -cpf "$tarball.part" --numeric-owner --xattrs .
  mv "$tarball.part" "$tarball"
}

write_settings() {
  local tree=$1
  rm -rf "$tree/boot/grub"
  echo e2e-target >"$tree/etc/hostname"
  # debootstrap writes no hosts file; without one sudo cannot resolve the
  # host name and says so on every command.
  printf '127.0.0.1\tlocalhost\n127.0.1.1\te2e-target\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$tree/etc/hosts"
  # no_timer_check: under software emulation on a busy host the kernel's
  # early timer check can fail and panic ("IO-APIC + timer doesn't work").
  cat >"$tree/etc/default/grub" <<'GRUB'
GRUB_DEFAULT=0
GRUB_TIMEOUT=1
GRUB_DISTRIBUTOR=`lsb_release -i -s 2> /dev/null || echo Debian`
GRUB_CMDLINE_LINUX_DEFAULT=""
GRUB_CMDLINE_LINUX="console=ttyS0,115200 no_timer_check"
GRUB_TERMINAL=serial
GRUB_SERIAL_COMMAND="serial --unit=0 --speed=115200"
GRUB_DISABLE_OS_PROBER=true
GRUB
  # Printed once every fstab mount is up: stricter than the kernel banner,
  # which also appears when root= names a device that does not exist.
  cat >"$tree/etc/systemd/system/e2e-boot-marker.service" <<'UNIT'
[Unit]
Description=Report a finished boot on the serial console
Requires=local-fs.target
After=local-fs.target

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sb=$(od -An -tu1 -j4 -N1 /sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c 2>/dev/null | tr -d " "); echo "E2E-BOOTED root=$(findmnt -no SOURCE /) secureboot=$${sb:-none} cmdline=$(cat /proc/cmdline)" >/dev/ttyS0'

[Install]
WantedBy=multi-user.target
UNIT
  mkdir -p "$tree/etc/systemd/system/multi-user.target.wants"
  ln -sf /etc/systemd/system/e2e-boot-marker.service \
    "$tree/etc/systemd/system/multi-user.target.wants/e2e-boot-marker.service"
  install -m 0755 "$E2E_DIR/live_init.sh" "$tree/usr/local/sbin/e2e-live-init"
}

build_workdir() {
  local tmp kernel initrd
  rm -rf "$sysdir" "$sysdir.tmp"
  tmp="$sysdir.tmp"
  mkdir -p "$tmp/tree"
  e2e_on_exit "rm -rf '$tmp'"
  tar -C "$tmp/tree" "${comp[@]}" -xpf "$tarball" --numeric-owner --xattrs
  kernel=$(ls "$tmp"/tree/boot/vmlinuz-* | sort -V | tail -n1)
  initrd=$(ls "$tmp"/tree/boot/initrd.img-* | sort -V | tail -n1)
  [ -f "$kernel" ] && [ -f "$initrd" ] || e2e_fail "no kernel or initramfs in the system tarball"
  cp "$kernel" "$tmp/vmlinuz"
  cp "$initrd" "$tmp/initrd.img"
  write_settings "$tmp/tree"
  mkfs.ext4 -q -F -L e2e-live -d "$tmp/tree" "$tmp/live.ext4" 3G >&2
  touch "$tmp/ready"
  mv "$tmp" "$sysdir"
}

# Directories of runs that were killed outright (no trap ran), found by
# their owner's process id.
remove_orphaned_runs() {
  local d pid
  for d in "$E2E_WORK_DIR"/run-* "$E2E_WORK_DIR"/bench.*; do
    [ -d "$d" ] || continue
    pid=$(cat "$d/owner.pid" 2>/dev/null) || continue
    kill -0 "$pid" 2>/dev/null || rm -rf "$d"
  done
}

remove_orphaned_runs
[ -f "$tarball" ] || build_tarball
if [ "$tarball_only" = 1 ]; then
  echo "$tarball"
  exit 0
fi
if [ ! -f "$sysdir/ready" ] || [ "$sysdir/ready" -ot "$tarball" ] ||
   [ "$sysdir/ready" -ot "$E2E_DIR/live_init.sh" ] || [ "$sysdir/ready" -ot "$0" ]; then
  # Systems of an older package list are of no further use (the run-*
  # directories beside them belong to tests running now).
  find "$E2E_WORK_DIR" -mindepth 1 -maxdepth 1 -type d -regextype posix-extended \
    -regex '.*/[0-9a-f]{12}(\.tmp)?' ! -name "$key" ! -name "$key.tmp" -exec rm -rf {} +
  build_workdir
fi
echo "$sysdir"
