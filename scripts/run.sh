#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window as root.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing "${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}"
build_project -DGRUB_REPAIR_BUILD_TESTS=OFF -DGRUB_REPAIR_BUILD_BENCH=OFF
exec_as_root() {
  if [ "$(id -u)" -eq 0 ]; then exec "$@"; else exec sudo -E "$@"; fi
}
exec_as_root "$BUILD_DIR/src/frontend/grub-repair"
