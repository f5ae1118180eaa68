#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window as root.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
become_root "$@"
install_missing "${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}"
build_project -DGRUB_REPAIR_BUILD_TESTS=OFF -DGRUB_REPAIR_BUILD_BENCH=OFF -DGRUB_REPAIR_BUILD_GUI=ON
exec "$BUILD_DIR/src/frontend/grub-repair"
