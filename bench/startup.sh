#!/usr/bin/env bash
# Times the orvik binary against the loopback server (medians of 20 runs): start to first
# model request (outside a git repository; inside one, after orvik's own git status returned,
# as a stand-in git on PATH records, and against git status run alone), to the
# first AssistantDelta of serve, --version against git --version, a scripted two-step turn
# (Read, then the answer) and peak RSS, over 20 runs.
# Beside the empty project: 10,000 memory entries, 1,000 task files, a 10 MB failure log, 100
# enabled plugins in a trusted project, and all four (ratio against the empty project, target
# 1.5x); the end of a three-request run (answer on stdout to exit, target 10 ms; the last
# request to the answer on stdout, which does not wait for the end-of-run work).
# Targets: first request within 10 ms of start outside a repository and within 5 ms of git
# status inside one, peak RSS under 20 MB, --version within 2x of git.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
ninja -C "$build" orvik startup_bench >/dev/null
ORVIK_BIN="$build/cli/orvik" "$build/bench/startup_bench" --benchmark_counters_tabular=true "$@"
