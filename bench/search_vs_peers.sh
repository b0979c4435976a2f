#!/usr/bin/env bash
# Compares Grep, Glob and the code index tools with ripgrep and fd on a large
# generated tree (a copy of /usr/include plus generated sources), warm, in one
# run, ours and the peer taking turns; the load average is shown before and after.
# Usage: bench/search_vs_peers.sh [BUILD_DIR]   (SEARCH_BENCH=path overrides the executable;
# SEARCH_TREE=dir makes the tree there, or reuses the one made there before)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build}" && pwd)
BENCH=${SEARCH_BENCH:-$BUILD_DIR/bench/search_bench}
RUNS=${RUNS:-5}
if [[ -z ${SEARCH_BENCH:-} ]]; then ninja -C "$BUILD_DIR" search_bench >/dev/null; fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/orvik-search-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE=${SEARCH_TREE:-$WORK/tree}
mkdir -p "$WORK/out"
if [[ ! -e $TREE/gen ]]; then
mkdir -p "$TREE"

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
fi
rm -rf "$TREE/.orvik"  # the code index of an earlier run

FILES=$(find "$TREE" -type f | wc -l)
BYTES=$(du -sb "$TREE" | cut -f1)
echo "tree: $FILES files, $((BYTES / 1000000)) MB"

# Warm the page cache.
find "$TREE" -type f -exec cat {} + >/dev/null

# alternate OUT_DIR NAME=CMD... : runs the commands in turn, RUNS rounds (so a
# change in the shared machine's load touches each alike), and prints each
# NAME's fastest time. A CMD starting with "ours " is search_bench, which
# reports the best of three warm runs in its process; any other is timed from start to exit, or to its
# LINES-th output line when LINES is set (the peer is then stopped there).
alternate() {
    local dir=$1
    shift
    python3 - "$RUNS" "$dir" "$TREE" "$BENCH" "${LINES_CAP:-0}" "$@" <<'PY'
import shlex, subprocess, sys, time
runs, out_dir, cwd, bench, cap = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
cmds = [a.split("=", 1) for a in sys.argv[6:]]
best = {name: None for name, _ in cmds}
for _ in range(runs):
    for name, cmd in cmds:
        args = shlex.split(cmd)
        out = f"{out_dir}/{name}"
        if args[0] == "ours":
            p = subprocess.run([bench, "3", out] + args[1:], cwd=cwd, stdout=subprocess.PIPE, check=True)
            took = float(p.stdout)
        else:
            start = time.perf_counter()
            p = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            lines = []
            for line in p.stdout:
                lines.append(line)
                if cap and len(lines) >= cap:
                    break
            took = time.perf_counter() - start
            p.kill()
            p.wait()
            open(out, "wb").write(b"".join(lines))
        best[name] = took if best[name] is None else min(best[name], took)
print(" ".join(f"{best[name]:.4f}" for name, _ in cmds))
PY
}

ratio() { python3 -c "print(f'{float($1) / float($2):.2f}')"; }

load() { cut -d' ' -f1-3 /proc/loadavg; }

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

echo "cores: $(nproc), load average before: $(load)"
O=$WORK/out
NEEDLE=ORVIK_RARE_NEEDLE_7f3a
echo "Grep for a rare literal"
read -r g_ours g_rg1 g_rg < <(alternate "$O" \
    "grep_ours=ours grep $TREE $NEEDLE" \
    "grep_rg1=rg -F -uuu -j1 -n --no-heading $NEEDLE ." \
    "grep_rg=rg -F -uuu -n --no-heading $NEEDLE .")
sed -E 's|^\./||; s|^([^:]*:[0-9]+):.*|\1|' "$O/grep_rg1" >"$O/grep_rg1.keys"
echo "  ours ${g_ours}s, rg -j1 ${g_rg1}s (ratio $(ratio "$g_ours" "$g_rg1")), rg ${g_rg}s (ratio $(ratio "$g_ours" "$g_rg"))"
compare Grep "$O/grep_ours" "$O/grep_rg1.keys"

COMMON=return
echo "Grep for a common word, stopping at the default 200 hits"
read -r c_ours c_one c_rg < <(LINES_CAP=200 alternate "$O" \
    "common_ours=ours grep $TREE $COMMON 200" \
    "common_one=ours grep-one-by-one $TREE $COMMON 200" \
    "common_rg=rg -F -uuu -n --no-heading $COMMON .")
echo "  ours ${c_ours}s, ours one file at a time ${c_one}s (ratio $(ratio "$c_ours" "$c_one")), rg to its 200th line ${c_rg}s (ratio $(ratio "$c_ours" "$c_rg"))"
if diff -q "$O/common_ours" "$O/common_one" >/dev/null; then echo "  results: identical to one file at a time"; else echo "  results: DIFFER from one file at a time"; fi

glob_row() {  # glob_row NAME PATTERN FD_ARGS...
    local name=$1 pattern=$2 ours fd1 fd
    shift 2
    echo "Glob $pattern"
    read -r ours fd1 fd < <(alternate "$O" \
        "${name}_ours=ours glob $TREE $pattern" \
        "${name}_fd1=fdfind -u -j1 $*" \
        "${name}_fd=fdfind -u $*")
    sed -E 's|^\./||; s|/$||' "$O/${name}_fd1" >"$O/${name}_fd.keys"
    echo "  ours ${ours}s, fd -j1 ${fd1}s (ratio $(ratio "$ours" "$fd1")), fd ${fd}s (ratio $(ratio "$ours" "$fd"))"
    compare "Glob $pattern" "$O/${name}_ours" "$O/${name}_fd.keys"
}
glob_row glob_all '**/*' .
glob_row glob_h '**/*.h' -g '*.h'

echo "Code index"
r_ours=$("$BENCH" 1 "$O/refresh" refresh "$TREE")
echo "  CodeIndexRefresh ${r_ours}s, $(python3 -c "import json,sys; print(json.load(open('$WORK/out/refresh'))['files'])") files, index $(( $(stat -c %s "$TREE/.orvik/index/code_index.json") / 1000000 )) MB"
read -r s_ours < <(alternate "$O" "search_ours=ours search $TREE $NEEDLE")
echo "  CodeSearch ${s_ours}s ($(wc -l <"$O/search_ours") hits)"
read -r s_common < <(alternate "$O" "search_common=ours search $TREE uint32_t")
echo "  CodeSearch for a common word (500 hits cap) ${s_common}s"
echo "load average after: $(load)"
