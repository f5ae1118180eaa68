#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, command line,
# window, the Debian package in a fresh system, and the virtual-machine boot
# tests). Run as root: the tests attach loop devices and mount file systems.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

TEST_PACKAGES=(
  busybox-static udev xvfb xauth
  debootstrap qemu-system-x86 qemu-utils ovmf time zstd
  desktop-file-utils appstream libxml2-utils man-db polkitd fontconfig
)
become_root "$@"
install_missing "${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

# lsblk reports file systems only when udev has filled its database.
if [ "$(id -u)" -eq 0 ] && ! pgrep -x systemd-udevd >/dev/null; then
  /lib/systemd/systemd-udevd --daemon
  udevadm trigger --action=add >/dev/null 2>&1 || true
  udevadm settle || true
fi

build_project -DGRUB_REPAIR_BUILD_TESTS=ON -DGRUB_REPAIR_BUILD_BENCH=ON -DGRUB_REPAIR_BUILD_GUI=ON
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 3600 "$@"
