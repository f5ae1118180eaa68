#!/usr/bin/env bash
# Builds the Debian package with CPack and installs it with apt into a
# throw-away Debian 12 system: the boot tests' cached debootstrap tarball
# (minbase, no Qt, no fonts), unpacked into a temporary directory. apt takes
# the package's Depends from the Debian mirror with --no-install-recommends,
# so a missing Depends shows as a program that does not start. Inside that
# system then:
#   - grub-repair-cli --version (the package's version) and info;
#   - the window on Qt's offscreen platform, until it has shown its title
#     (grub-repair --quit-after-start);
#   - the window started by a user other than root reaches the installed
#     pkexec (which, with no polkit daemon running, refuses);
#   - the commands the programs run and the fonts the window uses are there;
#   - the installed desktop entry, icon, metainfo, polkit action and manual
#     pages, checked as installed_files_test.sh checks a staged install.
# The test system and all its mounts live in a mount namespace of their own
# (the system on a tmpfs), so they end with the test whatever happens.
# Needs root, debootstrap (first run) and the Debian mirror. Exit code 77 =
# skipped, with the reason printed.
# Usage: package_install_test.sh BUILD_DIR
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../e2e/lib.sh"
source "$HERE/installed_files.sh"

TARGET_ENV=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
            DEBIAN_FRONTEND=noninteractive)
# Downloaded packages, kept between runs like the system tarball.
APT_ARCHIVES="$E2E_CACHE_DIR/package-test-archives"

log() { printf '[package] %s\n' "$*" >&2; }
fail() { printf '[package] FAIL: %s\n' "$*" >&2; exit 1; }
in_target() { chroot "$tree" "${TARGET_ENV[@]}" "$@"; }

# ---- inside the mount namespace -------------------------------------------

# The test system on a tmpfs of the namespace: fast, and gone with it.
unpack_target() {
  log "unpacking the test system $(basename "$tarball")"
  mount -t tmpfs -o size=4G,mode=0755 tmpfs "$tree"
  case $tarball in *.zst) comp=(-I zstd) ;; *) comp=(-z) ;; esac
  tar -C "$tree" "${comp[@]}" -xpf "$tarball" --numeric-owner
  cp "$work/$deb_name" "$tree/tmp/"
  cp -L /etc/resolv.conf "$tree/etc/resolv.conf"
  # No service starts inside the test system, and no initramfs is rebuilt
  # for its kernel (btrfs-progs asks for that; it takes minutes).
  printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
  chmod 0755 "$tree/usr/sbin/policy-rc.d"
  if [ -f "$tree/etc/initramfs-tools/update-initramfs.conf" ]; then
    sed -i 's/^update_initramfs=.*/update_initramfs=no/' "$tree/etc/initramfs-tools/update-initramfs.conf"
  fi
}

mount_target() {
  mount -t proc proc "$tree/proc"
  mount -t sysfs sysfs "$tree/sys"
  mount --bind /dev "$tree/dev"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$tree/dev/pts"
  mount -t tmpfs tmpfs "$tree/run"
  mkdir -p "$APT_ARCHIVES/partial"
  mount --bind "$APT_ARCHIVES" "$tree/var/cache/apt/archives"
}

# Packages apt is about to download that this machine's own apt cache
# holds already (the same Debian release) are copied into the test's cache.
seed_archives() {
  local name
  in_target apt-get install -y -qq --no-install-recommends --print-uris "/tmp/$deb_name" 2>/dev/null |
    awk -F"'" '/^'"'"'/ { split($3, f, " "); print f[1] }' |
    while read -r name; do
      [ -f "/var/cache/apt/archives/$name" ] && [ ! -f "$APT_ARCHIVES/$name" ] &&
        cp "/var/cache/apt/archives/$name" "$APT_ARCHIVES/"
    done || true
}

install_package() {
  log "apt-get update in the test system"
  if ! in_target apt-get update -qq >"$work/apt-update.log" 2>&1; then
    cat "$work/apt-update.log" >&2
    grep -qiE 'Could not resolve|Temporary failure|Connection (refused|timed out)|Network is unreachable|Failed to fetch' \
      "$work/apt-update.log" && e2e_skip "the Debian mirror cannot be reached from the test system"
    fail "apt-get update"
  fi
  seed_archives
  log "$(ls "$APT_ARCHIVES" | grep -c '\.deb$') packages in the test's download cache"
  log "apt-get install --no-install-recommends ./$deb_name"
  local start=$SECONDS
  # No fsync for each file of a system that is thrown away.
  if ! in_target apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io \
       "/tmp/$deb_name" >"$work/apt-install.log" 2>&1; then
    tail -n 40 "$work/apt-install.log" >&2
    fail "apt-get install of the package"
  fi
  log "installed in $((SECONDS - start)) s: $(grep -cE '^Setting up ' "$work/apt-install.log") packages;" \
    "$(grep -E '^(Need to get|After this operation)' "$work/apt-install.log" | tr '\n' ' ')"
}

check_programs() {
  local version out title
  version=$(dpkg-deb -f "$work/$deb_name" Version)
  out=$(in_target grub-repair-cli --version 2>&1) || fail "grub-repair-cli --version: $out"
  [ "$out" = "grub-repair-cli $version" ] || fail "grub-repair-cli --version says '$out', the package is $version"
  out=$(in_target grub-repair --version 2>&1) || fail "grub-repair --version: $out"
  [ "$out" = "grub-repair $version" ] || fail "grub-repair --version says '$out', the package is $version"
  log "ok: both programs say version $version"

  in_target grub-repair-cli info >"$work/info.out" 2>&1 || { cat "$work/info.out" >&2; fail "grub-repair-cli info"; }
  grep -q '^架构: ' "$work/info.out" && grep -q '^启动模式: ' "$work/info.out" ||
    { cat "$work/info.out" >&2; fail "grub-repair-cli info printed no system summary"; }
  log "ok: grub-repair-cli info"

  # A dialog of a failing first scan would wait for a click: bounded.
  if ! in_target QT_QPA_PLATFORM=offscreen timeout 120 grub-repair --quit-after-start \
       >"$work/window.out" 2>"$work/window.err"; then
    tail -n 30 "$work/window.err" >&2
    fail "the window did not start on the offscreen platform"
  fi
  title=$(tail -n 1 "$work/window.out")
  [ "$title" = "Linux GRUB 引导修复工具 v${version%.*}" ] ||
    fail "the window's title is '$title', expected the tool's name with v${version%.*}"
  log "ok: the window started and showed '$title'"

  # As another user the window hands itself to the installed pkexec, which
  # cannot ask anyone here (no polkit daemon) and refuses: the launcher
  # says so and starts nothing.
  local status=0
  chroot --userspec=nobody:nogroup "$tree" "${TARGET_ENV[@]}" HOME=/tmp grub-repair \
    >"$work/launcher.out" 2>"$work/launcher.err" || status=$?
  grep -q '^grub-repair: ' "$work/launcher.err" && [ "$status" -ne 0 ] ||
    { cat "$work/launcher.err" >&2; fail "the window started by nobody: status $status, no message"; }
  ! grep -q '未找到 pkexec' "$work/launcher.err" || fail "the installed window does not find pkexec"
  [ ! -s "$work/launcher.out" ] || fail "the window started by nobody printed: $(cat "$work/launcher.out")"
  log "ok: started by nobody, the window went to pkexec and stopped (status $status)"
}

# What the programs run and the fonts the window asks for, in the system as
# apt left it. The commands are those the backend runs on the live system.
LIVE_COMMANDS=(sudo lsblk blkid mount umount chroot btrfs mokutil efibootmgr pkexec mdir mcopy)
check_runtime() {
  local cmd missing=() family
  for cmd in "${LIVE_COMMANDS[@]}"; do
    in_target sh -c "command -v $cmd" >/dev/null || missing+=("$cmd")
  done
  [ ${#missing[@]} -eq 0 ] || fail "commands the programs run are not installed: ${missing[*]}"
  # The window's start ran some of them; none was missing there either.
  ! grep -hE '命令未找到|command not found' "$work/info.out" "$work/window.out" ||
    fail "a command the programs ran was not found"
  log "ok: installed: ${LIVE_COMMANDS[*]}"
  # fontconfig of this machine, reading the test system's configuration.
  FONTCONFIG_SYSROOT=$tree fc-list :lang=zh-cn family | grep -q . || fail "no font for Chinese text"
  for family in "DejaVu Sans" "DejaVu Sans Mono" "Noto Color Emoji"; do
    FONTCONFIG_SYSROOT=$tree fc-list "$family" family | grep -qxF "$family" || fail "no font '$family'"
  done
  log "ok: fonts for Chinese text, DejaVu Sans (Mono), Noto Color Emoji"
}

# Processes that still run inside the test system (none should).
stop_leftovers() {
  local p found=0
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$tree" ] || continue
    log "stopping a leftover process in the test system: $(tr '\0' ' ' <"$p/cmdline")"
    kill -9 "${p#/proc/}" 2>/dev/null || true
    found=1
  done
  return "$found"
}

inside() {
  unpack_target
  mount_target
  install_package
  check_programs
  check_runtime
  check_installed_files "$tree" /usr "$tree/usr/share/polkit-1/policyconfig-1.dtd" \
    chroot "$tree" "${TARGET_ENV[@]}" grub-repair-cli
  stop_leftovers || fail "processes were left running in the test system"
}

if [ "${1:-}" = --inside ]; then
  work=$2 tree=$2/tree deb_name=$3 tarball=$4
  inside
  exit 0
fi

# ---- outside -------------------------------------------------------------

build=$(cd "$1" && pwd)
e2e_require_root
e2e_require_tools unshare chroot cpack dpkg-deb tar fc-list desktop-file-validate appstreamcli xmllint man
tarball=$("$E2E_DIR/prepare_system.sh" --tarball) || exit $?

mkdir -p "$E2E_WORK_DIR"
work=$(mktemp -d "$E2E_WORK_DIR/run-package.XXXXXX")
echo $$ >"$work/owner.pid"
tree=$work/tree
e2e_on_exit "stop_leftovers >/dev/null 2>&1 || true; rm -rf --one-file-system '$work'"

log "building the package (cpack -G DEB)"
start=$SECONDS
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1; then
  tail -n 30 "$work/cpack.log" >&2
  fail "cpack"
fi
debs=("$work"/cpack/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb_name=$(basename "${debs[0]}")
version=$(dpkg-deb -f "${debs[0]}" Version)
[ "$deb_name" = "grub-repair_${version}_amd64.deb" ] || fail "package file $deb_name, expected grub-repair_${version}_amd64.deb"
mv "${debs[0]}" "$work/"
log "built $deb_name in $((SECONDS - start)) s: $(stat -c %s "$work/$deb_name") bytes"
log "Depends: $(dpkg-deb -f "$work/$deb_name" Depends)"
log "Recommends: $(dpkg-deb -f "$work/$deb_name" Recommends)"
# Debian's package checker: an error fails the test, warnings are listed.
if command -v lintian >/dev/null; then
  if ! lintian --fail-on error --tag-display-limit 0 "$work/$deb_name" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian found errors in $deb_name"
  fi
  log "lintian: no error; $(grep -c '^W: ' "$work/lintian.log" || true) warnings"
else
  log "lintian is not installed: the package is not checked with it"
fi

mkdir "$tree"
unshare --mount --propagation private -- "$0" --inside "$work" "$deb_name" "$tarball"
if grep -qF " $work/" /proc/self/mountinfo; then fail "mounts below $work are left"; fi
log "PASS: package $deb_name installed and started in $((SECONDS - start)) s"
