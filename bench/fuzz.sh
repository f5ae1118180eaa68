#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz) and runs each for
# SECONDS seconds, one after the other, starting from the seed corpus in
# tests/fuzz/corpus/<target>. Inputs the fuzzer finds go to a working
# corpus in build-fuzz (the seeds stay as they are); a crash leaves its
# input in build-fuzz/artifacts and fails the script.
#
#   bench/fuzz.sh SECONDS [TARGET...]      default: every *_fuzz target
#
# Prints one line per target: its executions, the seconds it ran and the
# corpus size, then the status. Set FUZZ_JOBS to run that many targets at once.
set -euo pipefail
seconds=${1:?usage: bench/fuzz.sh SECONDS [TARGET...]}
shift
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$repo/build-fuzz}
command -v clang++ >/dev/null || { echo "clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGRUB_REPAIR_BUILD_FUZZ=ON -DGRUB_REPAIR_BUILD_TESTS=OFF -DGRUB_REPAIR_BUILD_BENCH=OFF \
  -DGRUB_REPAIR_BUILD_GUI=OFF >/dev/null
# Quiet when it builds; the end of the build's output when it does not.
if ! cmake --build "$build" --target fuzz_targets >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  echo "fuzz targets did not build (whole log: $build/build.log)" >&2
  exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$repo"/tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

mkdir -p "$build/artifacts" "$build/fuzz-logs"
run_one() {
  local name=$1 work="$build/corpus/$1" log="$build/fuzz-logs/$1.log"
  mkdir -p "$work"
  # -rss_limit_mb: the machine is shared; a parser that needs more is a fault.
  "$build/tests/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=1024 \
    -timeout=10 -artifact_prefix="$build/artifacts/$name-" "$work" "$repo/tests/fuzz/corpus/$name" \
    >"$log" 2>&1
}

status=0
pids=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=("$!")
  if [ "${#pids[@]}" -ge "${FUZZ_JOBS:-1}" ]; then
    wait "${pids[0]}" || true
    pids=("${pids[@]:1}")
  fi
done
wait || true

printf '%-28s %14s %8s %8s  %s\n' target executions seconds corpus result
for name in "${targets[@]}"; do
  log="$build/fuzz-logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  corpus=$(find "$build/corpus/$name" -type f | wc -l)
  if grep -q '^Done [0-9]* runs' "$log"; then
    result=ok
  else
    result="FAILED (see $log)"
    status=1
  fi
  printf '%-28s %14s %8s %8s  %s\n' "$name" "${execs:-?}" "${took:-?}" "$corpus" "$result"
done
exit "$status"
