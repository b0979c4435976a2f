#!/usr/bin/env bash
# Times the orvik binary against the loopback server: start to first model request,
# a scripted two-step turn (Read, then the answer) and peak RSS, over 20 runs.
# Targets: first request within 20 ms of start, peak RSS under 25 MB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
ninja -C "$build" orvik startup_bench >/dev/null
ORVIK_BIN="$build/cli/orvik" "$build/bench/startup_bench" --benchmark_counters_tabular=true "$@"
