#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, command line,
# window, the Debian package in a fresh system, and the virtual-machine boot
# tests). Run as root: the tests attach loop devices and mount file systems.
#
# By default every test but the virtual-machine and package ones runs in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize), where any sanitizer report fails its test; the
# virtual-machine and package tests use the programs of the normal build.
#
#   scripts/test.sh [ctest arguments]        both passes, each test once
#   scripts/test.sh --sanitize [ctest args]  the sanitized pass only
#   scripts/test.sh --no-sanitize [args]     every test in the normal build
#
# Other arguments go to ctest in each pass. Tests run one at a time
# (TEST_JOBS=2 runs two side by side: a repair's mount point was seen to
# vanish under an undo running beside it, not yet understood). Then every
# libFuzzer target runs for a short burst (FUZZ_SECONDS each, default 5;
# 0 skips them).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

TEST_PACKAGES=(
  busybox-static udev xvfb xauth
  debootstrap qemu-system-x86 qemu-utils ovmf time zstd strace jq
  desktop-file-utils appstream libxml2-utils man-db polkitd fontconfig
  clang libclang-rt-14-dev
  cryptsetup-bin
)
become_root "$@"

run_normal=1
run_sanitized=1
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) run_normal=0 ;;
    --no-sanitize) run_sanitized=0 ;;
    *) ctest_args+=("$arg") ;;
  esac
done
if [ "$run_normal" -eq 0 ] && [ "$run_sanitized" -eq 0 ]; then
  echo "--sanitize and --no-sanitize together leave nothing to run" >&2
  exit 2
fi

install_missing "${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

# lsblk reports file systems only when udev has filled its database.
if [ "$(id -u)" -eq 0 ] && ! pgrep -x systemd-udevd >/dev/null; then
  /lib/systemd/systemd-udevd --daemon
  udevadm trigger --action=add >/dev/null 2>&1 || true
  udevadm settle || true
fi

# Tests that need the programs of the normal build: the virtual-machine
# boot tests and the package built from it.
NORMAL_BUILD_LABELS='e2e|package'

status=0
if [ "$run_normal" -eq 1 ]; then
  build_project -DGRUB_REPAIR_BUILD_TESTS=ON -DGRUB_REPAIR_BUILD_BENCH=ON -DGRUB_REPAIR_BUILD_GUI=ON
  if [ "$run_sanitized" -eq 0 ]; then
    (cd "$BUILD_DIR" && ctest -j"${TEST_JOBS:-1}" --output-on-failure --timeout 3600 -LE "$NORMAL_BUILD_LABELS" "${ctest_args[@]}") || status=$?
  fi
  (cd "$BUILD_DIR" && ctest --output-on-failure --timeout 3600 -L "$NORMAL_BUILD_LABELS" "${ctest_args[@]}") || status=$?
fi

if [ "$run_sanitized" -eq 1 ]; then
  echo "== sanitized build and tests (build-sanitize, without the virtual-machine tests)"
  # -O1: a quicker build than -O2 with stack traces that still make sense.
  BUILD_DIR="$REPO_ROOT/build-sanitize" build_project -DGRUB_REPAIR_SANITIZE=ON -DGRUB_REPAIR_TEST_KNOBS=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
    -DGRUB_REPAIR_BUILD_TESTS=ON -DGRUB_REPAIR_BUILD_BENCH=OFF -DGRUB_REPAIR_BUILD_GUI=ON
  # Every report ends the program with a failure; the command line run by
  # the tests inherits these as well.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:print_stacktrace=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  (cd "$REPO_ROOT/build-sanitize" && ctest -j"${TEST_JOBS:-1}" --output-on-failure --timeout 3600 -LE "$NORMAL_BUILD_LABELS" "${ctest_args[@]}") || status=$?

  if [ "${FUZZ_SECONDS:-5}" -gt 0 ]; then
    echo "== fuzz targets, ${FUZZ_SECONDS:-5} s each (build-fuzz)"
    "$REPO_ROOT/bench/fuzz.sh" "${FUZZ_SECONDS:-5}" || status=1
  fi
fi
exit "$status"
