#!/usr/bin/env bash
# Measures run_command's overhead over a bare spawn loop and prints the ratio.
# Usage: bench/runner_overhead.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-$(dirname "$0")/../build}
bin="$build/bench/command_runner_bench"
[ -x "$bin" ] || { echo "build first: cmake --build $build --target command_runner_bench" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_min_time=2 --benchmark_format=json >"$json"
python3 - "$json" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
median = {b["run_name"].split("/")[0]: b["real_time"] for b in data["benchmarks"] if b.get("aggregate_name") == "median"}
bare, runner = median["BM_BareSpawn"], median["BM_RunCommand"]
print(f"bare spawn:  {bare:9.1f} us per run (median of 5)")
print(f"run_command: {runner:9.1f} us per run (median of 5)")
print(f"ratio:       {runner / bare:9.2f}")
PY
