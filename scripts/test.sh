#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, command line,
# window, the Debian package in a fresh system, and the virtual-machine boot
# tests). Run as root: the tests attach loop devices and mount file systems.
#
# By default every test but the virtual-machine and package ones runs in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize), where any sanitizer report fails its test; the
# virtual-machine and package tests use the programs of the normal build,
# which then builds only those programs; the sanitized build goes on beside
# the boot tests at the lowest priority (its log: build-sanitize.log).
#
#   scripts/test.sh [ctest arguments]        both passes, each test once
#   scripts/test.sh --sanitize [ctest args]  the sanitized pass only
#   scripts/test.sh --no-sanitize [args]     every test in the normal build
#
# Other arguments go to ctest in each pass. Tests run two side by side
# (TEST_JOBS, default 2; the virtual-machine tests and the ones that mount a
# real target take turns by their own locks). Then every libFuzzer target
# runs for a short burst (FUZZ_SECONDS each, default 5; 0 skips them).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

TEST_PACKAGES=(
  busybox-static udev xvfb xauth
  debootstrap qemu-system-x86 qemu-utils ovmf ovmf-ia32 time zstd strace jq
  desktop-file-utils appstream libxml2-utils man-db polkitd fontconfig
  clang libclang-rt-14-dev
  cryptsetup-bin lintian
  gnu-efi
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

# How long each part took, for keeping the whole run within its time.
phase_start=$SECONDS
phase_done() {
  echo "== $1: $((SECONDS - phase_start)) s (total $SECONDS s)"
  phase_start=$SECONDS
}

install_missing "${BUILD_PACKAGES[@]}" "${RUNTIME_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
phase_done "packages"

# lsblk reports file systems only when udev has filled its database.
if [ "$(id -u)" -eq 0 ] && ! pgrep -x systemd-udevd >/dev/null; then
  /lib/systemd/systemd-udevd --daemon
  udevadm trigger --action=add >/dev/null 2>&1 || true
  udevadm settle || true
fi

# Tests that run in the normal build: the virtual-machine boot tests and the
# package built from it need its programs; the kill sweep (tens of whole
# repairs, each killed and then repaired again or undone) uses the core the
# guests leave idle instead of lengthening the sanitized pass.
NORMAL_BUILD_LABELS='e2e|package|sweep'

# The sanitized build. -O1 -g1: quicker than -O2 -g, with file and line in
# every stack trace of a report.
build_sanitized() {
  BUILD_DIR="$REPO_ROOT/build-sanitize" build_project -DGRUB_REPAIR_SANITIZE=ON -DGRUB_REPAIR_TEST_KNOBS=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" \
    -DGRUB_REPAIR_BUILD_TESTS=ON -DGRUB_REPAIR_BUILD_BENCH=OFF -DGRUB_REPAIR_BUILD_GUI=ON
}

status=0
sanitized_build_pid=""
sanitized_build_log="$REPO_ROOT/build-sanitize.log"
prepare_pid=""
stop_background() {
  [ -z "$sanitized_build_pid" ] || kill -- "-$sanitized_build_pid" 2>/dev/null || true
  [ -z "$prepare_pid" ] || kill -- "-$prepare_pid" 2>/dev/null || true
}
trap stop_background EXIT

# What failed, repeated at the very end (a long run's start scrolls away):
# each failed pass with its tests and the last lines each one printed.
failures=()
run_ctest() {
  local dir="$1" what="$2"; shift 2
  local rc=0
  (cd "$dir" && ctest -j"${TEST_JOBS:-2}" --output-on-failure --timeout 3600 "$@") || rc=$?
  if [ "$rc" -ne 0 ]; then
    status=$rc
    local failed="$dir/Testing/Temporary/LastTestsFailed.log"
    failures+=("$what (exit $rc):")
    if [ -s "$failed" ]; then
      local line name
      while IFS= read -r line; do
        name="${line#*:}"
        failures+=("  $name")
        # The end of what the test printed, from ctest's whole log.
        while IFS= read -r out; do failures+=("    | $out"); done < <(
          awk -v n="$name" '
            $0 ~ "^[0-9]+/[0-9]+ Test: " n "$" { on = 1; next }
            on == 1 && /^Output:/ { on = 2; getline; next }
            on == 2 && /^<end of output>/ { exit }
            on == 2 { print }' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | tail -n 12)
      done <"$failed"
    fi
  fi
}
print_failures() {
  [ "${#failures[@]}" -gt 0 ] || return 0
  echo "== what failed"
  printf '%s\n' "${failures[@]}"
}

# The one test system of the boot and package tests (debootstrap on a fresh
# machine: about ten minutes, mostly waiting for the mirror and dpkg) is
# made beside the normal build. The tests call the same script, which takes
# a lock: they wait for this one to finish, or make the system themselves
# when it failed (and then fail or skip with the reason).
prepare_log="$REPO_ROOT/build-test-system.log"
prepare_started=$SECONDS
if [ "$run_normal" -eq 1 ] && [ "$(id -u)" -eq 0 ]; then
  echo "== test system made beside the normal build (log: $prepare_log)"
  set -m
  "$REPO_ROOT/tests/e2e/prepare_system.sh" >"$prepare_log" 2>&1 &
  prepare_pid=$!
  set +m
fi

if [ "$run_normal" -eq 1 ]; then
  normal_targets=()
  if [ "$run_sanitized" -eq 1 ]; then
    # The other tests run in the sanitized build: here only the programs,
    # the data files and what the virtual-machine and package tests run.
    normal_targets=(--target installed_files e2e_window_repair launcher_test
                    command_runner_bench kill_sweep_test)
  fi
  build_project -DGRUB_REPAIR_BUILD_TESTS=ON -DGRUB_REPAIR_BUILD_BENCH=ON -DGRUB_REPAIR_BUILD_GUI=ON \
    -- "${normal_targets[@]}"
  phase_done "normal build"
  if [ "$run_sanitized" -eq 1 ]; then
    # The boot tests emulate their machines in software and leave a core
    # idle much of the time: the sanitized build uses it meanwhile, at the
    # lowest priority, so the guests run as fast as they would alone.
    echo "== sanitized build started beside the boot tests (log: $sanitized_build_log)"
    set -m
    ( renice -n 19 -p "$BASHPID" >/dev/null; build_sanitized ) >"$sanitized_build_log" 2>&1 &
    sanitized_build_pid=$!
    set +m
  else
    run_ctest "$BUILD_DIR" "tests (normal build)" -LE "$NORMAL_BUILD_LABELS" "${ctest_args[@]}"
  fi
  if [ -n "$prepare_pid" ]; then
    prepare_status=0
    wait "$prepare_pid" || prepare_status=$?
    prepare_pid=""
    echo "== test system: ready $((SECONDS - prepare_started)) s after it was started (status $prepare_status)"
    if [ "$prepare_status" -ne 0 ]; then
      # 77: skipped (no mirror); the tests say so again, each with its reason.
      tail -n 30 "$prepare_log"
    fi
    phase_done "waiting for the test system"
  fi
  # The boot tests take turns (one QEMU lock); the package tests run beside them.
  run_ctest "$BUILD_DIR" "boot, package and kill-sweep tests" -L "$NORMAL_BUILD_LABELS" "${ctest_args[@]}"
  phase_done "boot and package tests"
fi

if [ "$run_sanitized" -eq 1 ]; then
  echo "== sanitized build and tests (build-sanitize, without the virtual-machine tests)"
  if [ -n "$sanitized_build_pid" ]; then
    build_status=0
    wait "$sanitized_build_pid" || build_status=$?
    sanitized_build_pid=""
    if [ "$build_status" -ne 0 ]; then
      tail -n 80 "$sanitized_build_log"
      echo "sanitized build failed (whole log: $sanitized_build_log)" >&2
      print_failures
      exit 1
    fi
  else
    build_sanitized
  fi
  phase_done "sanitized build (what was left of it)"
  # Every report ends the program with a failure; the command line run by
  # the tests inherits these as well.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:print_stacktrace=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  run_ctest "$REPO_ROOT/build-sanitize" "sanitized tests" -LE "$NORMAL_BUILD_LABELS" "${ctest_args[@]}"
  phase_done "sanitized tests"

  if [ "${FUZZ_SECONDS:-5}" -gt 0 ]; then
    echo "== fuzz targets, ${FUZZ_SECONDS:-5} s each (build-fuzz)"
    if ! "$REPO_ROOT/bench/fuzz.sh" "${FUZZ_SECONDS:-5}"; then
      status=1
      failures+=("fuzz targets (see above)")
    fi
    phase_done "fuzz targets"
  fi
fi
print_failures
exit "$status"
