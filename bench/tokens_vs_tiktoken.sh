#!/usr/bin/env bash
# Token-counting throughput of orvik and of the tiktoken npm package under node
# on the same corpus (C headers from /usr/include and Debian copyright prose,
# about 12 MB), plus orvik's first count with the vocabulary load.
# Usage: bench/tokens_vs_tiktoken.sh   (ORVIK_BUILD_DIR picks the build folder)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVIK_BUILD_DIR:-$root/build}"
bench="$build/bench/tokens_bench"
cmake --build "$build" --target tokens_bench >&2

work="$(mktemp -d "${TMPDIR:-/tmp}/orvik-tokens.XXXXXX")"
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus.txt"
# head closes the pipe early on purpose.
set +o pipefail
find /usr/include -name '*.h' -print0 | sort -z | xargs -0 cat 2>/dev/null | head -c 8000000 >"$corpus"
find /usr/share/doc -name copyright -print0 | sort -z | xargs -0 cat 2>/dev/null | head -c 4000000 >>"$corpus"
set -o pipefail
bytes=$(stat -c %s "$corpus")

# A fresh process per figure: the first count must include the vocabulary load.
first=$("$bench" --benchmark_filter='^$' 2>/dev/null | sed -n 's/^first count (vocabulary load included): \([0-9.]*\) ms.*/\1/p')
ORVIK_TOKENS_CORPUS="$corpus" "$bench" --benchmark_filter=BM_CountCorpus --benchmark_format=json \
  --benchmark_out="$work/orvik.json" --benchmark_out_format=json >/dev/null

node - "$corpus" "$work/orvik.json" "$bytes" "$first" "$root" <<'JS'
const [corpus, orvikJson, bytes, first, root] = process.argv.slice(2);
const fs = require('fs');
const { get_encoding } = require(root + '/third_party/node_modules/tiktoken');
const text = fs.readFileSync(corpus, 'utf8');
const enc = get_encoding('cl100k_base');
let best = Infinity, count = 0;
for (let i = 0; i < 3; i++) {
  const t0 = process.hrtime.bigint();
  count = enc.encode_ordinary(text).length;
  best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
enc.free();
const run = JSON.parse(fs.readFileSync(orvikJson, 'utf8')).benchmarks[0];
const orvikMBs = run.bytes_per_second / 1e6;
const tiktokenMBs = Number(bytes) / 1e6 / best;
console.log(`corpus: ${(Number(bytes) / 1e6).toFixed(1)} MB`);
console.log(`orvik:    ${orvikMBs.toFixed(1)} MB/s, ${run.tokens} tokens`);
console.log(`tiktoken: ${tiktokenMBs.toFixed(1)} MB/s, ${count} tokens`);
console.log(`ratio:    ${(orvikMBs / tiktokenMBs).toFixed(2)}x`);
console.log(`orvik first count (vocabulary load included): ${first} ms`);
if (run.tokens !== count) console.log('WARNING: token counts differ');
JS
