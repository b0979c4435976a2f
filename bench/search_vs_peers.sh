#!/usr/bin/env bash
# Compares Grep, Glob and the code index tools with ripgrep and fd on a large
# generated tree (a copy of /usr/include plus generated sources), warm, in one run.
# Usage: bench/search_vs_peers.sh [BUILD_DIR]   (SEARCH_BENCH=path overrides the executable)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-$ROOT/build}
BENCH=${SEARCH_BENCH:-$BUILD_DIR/bench/search_bench}
RUNS=${RUNS:-5}
if [[ -z ${SEARCH_BENCH:-} ]]; then ninja -C "$BUILD_DIR" search_bench >/dev/null; fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvik-search-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE=$WORK/tree
mkdir -p "$TREE" "$WORK/out"

# The tree: /usr/include with links resolved (so every tool sees the same
# plain files) and 2,500 generated C files of about 24 KB; the rare literal
# sits in three of them.
cp -rL /usr/include "$TREE/include" 2>/dev/null || true
python3 - "$TREE/gen" <<'PY'
import os, sys, random
root = sys.argv[1]
rnd = random.Random(7)
words = ["alpha", "beta", "gamma", "delta", "value", "count", "buffer", "index", "state", "result"]
for d in range(50):
    folder = os.path.join(root, f"mod{d:02}")
    os.makedirs(folder, exist_ok=True)
    for f in range(50):
        lines = []
        for i in range(600):
            a, b = rnd.choice(words), rnd.choice(words)
            lines.append(f"static int {a}_{b}_{i}(int x) {{ return x * {i} + {len(a)}; }}")
        if (d, f) in ((3, 4), (17, 20), (42, 49)):
            lines[300] = "/* ORVIK_RARE_NEEDLE_7f3a marks this line */"
        with open(os.path.join(folder, f"file{f:02}.c"), "w") as out:
            out.write("\n".join(lines) + "\n")
PY

FILES=$(find "$TREE" -type f | wc -l)
BYTES=$(du -sb "$TREE" | cut -f1)
echo "tree: $FILES files, $((BYTES / 1000000)) MB"

# Warm the page cache.
find "$TREE" -type f -exec cat {} + >/dev/null

# time_peer OUT CMD...: the fastest of RUNS runs of CMD (cwd = tree); its stdout goes to OUT.
time_peer() {
    local out=$1
    shift
    python3 - "$RUNS" "$out" "$TREE" "$@" <<'PY'
import subprocess, sys, time
runs, out, cwd, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
best = None
for _ in range(runs):
    start = time.perf_counter()
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    took = time.perf_counter() - start
    best = took if best is None else min(best, took)
open(out, "wb").write(p.stdout)
print(f"{best:.4f}")
PY
}

ours() { "$BENCH" "$RUNS" "$@"; }

ratio() { python3 -c "print(f'{float($1) / float($2):.2f}')"; }

compare() {  # compare NAME OURS_FILE PEER_FILE
    local a b
    a=$(sort -u "$2" | wc -l)
    b=$(sort -u "$3" | wc -l)
    if diff -q <(sort -u "$2") <(sort -u "$3") >/dev/null; then
        echo "  $1 result sets: identical ($a entries)"
    else
        echo "  $1 result sets: ours $a, peer $b, only ours $(comm -23 <(sort -u "$2") <(sort -u "$3") | wc -l), only peer $(comm -13 <(sort -u "$2") <(sort -u "$3") | wc -l)"
    fi
}

NEEDLE=ORVIK_RARE_NEEDLE_7f3a
echo "Grep for a rare literal"
g_ours=$(ours "$WORK/out/grep_ours" grep "$TREE" "$NEEDLE")
g_rg1=$(time_peer "$WORK/out/grep_rg1" rg -F -uuu -j1 -n --no-heading "$NEEDLE" .)
g_rg=$(time_peer "$WORK/out/grep_rg" rg -F -uuu -n --no-heading "$NEEDLE" .)
sed -E 's|^\./||; s|^([^:]*:[0-9]+):.*|\1|' "$WORK/out/grep_rg1" >"$WORK/out/grep_rg1.keys"
echo "  ours ${g_ours}s, rg -j1 ${g_rg1}s (ratio $(ratio "$g_ours" "$g_rg1")), rg ${g_rg}s (ratio $(ratio "$g_ours" "$g_rg"))"
compare Grep "$WORK/out/grep_ours" "$WORK/out/grep_rg1.keys"

echo "Glob **/*"
a_ours=$(ours "$WORK/out/glob_all_ours" glob "$TREE" '**/*')
a_fd=$(time_peer "$WORK/out/glob_all_fd" fdfind -u -j1 .)
sed -E 's|^\./||; s|/$||' "$WORK/out/glob_all_fd" >"$WORK/out/glob_all_fd.keys"
echo "  ours ${a_ours}s, fd -j1 ${a_fd}s (ratio $(ratio "$a_ours" "$a_fd"))"
compare 'Glob **/*' "$WORK/out/glob_all_ours" "$WORK/out/glob_all_fd.keys"

echo "Glob **/*.h"
h_ours=$(ours "$WORK/out/glob_h_ours" glob "$TREE" '**/*.h')
h_fd=$(time_peer "$WORK/out/glob_h_fd" fdfind -u -j1 -g '*.h')
sed -E 's|^\./||; s|/$||' "$WORK/out/glob_h_fd" >"$WORK/out/glob_h_fd.keys"
echo "  ours ${h_ours}s, fd -j1 ${h_fd}s (ratio $(ratio "$h_ours" "$h_fd"))"
compare 'Glob **/*.h' "$WORK/out/glob_h_ours" "$WORK/out/glob_h_fd.keys"

echo "Code index"
r_ours=$("$BENCH" 1 "$WORK/out/refresh" refresh "$TREE")
echo "  CodeIndexRefresh ${r_ours}s, $(python3 -c "import json,sys; print(json.load(open('$WORK/out/refresh'))['files'])") files, index $(( $(stat -c %s "$TREE/.orvik/index/code_index.json") / 1000000 )) MB"
s_ours=$(ours "$WORK/out/search_ours" search "$TREE" "$NEEDLE")
echo "  CodeSearch ${s_ours}s ($(wc -l <"$WORK/out/search_ours") hits)"
s_common=$(ours "$WORK/out/search_common" search "$TREE" "uint32_t")
echo "  CodeSearch for a common word (500 hits cap) ${s_common}s"
