#!/usr/bin/env bash
# Every row of pipeshard_engine_bench runs to its end with tiny settings and
# writes the line bench/report reads, with a figure for the pool. A row whose
# contender failed (a put not taken, a value not found, a batch refused, a
# thread's lookup failed) is skipped with an error and writes no line.
# The server's contenders run where redis-server is installed.
#
# Usage: bash bench/engine_bench_test.sh PIPESHARD_ENGINE_BENCH
set -euo pipefail
binary=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
server=()
if command -v redis-server >/dev/null; then server=(--server="$(command -v redis-server)"); fi
"$binary" "${server[@]}" --blocks=1 --thread_seconds=0.02 --results_tsv="$out/rows.tsv" >"$out/log" 2>&1 ||
  { cat "$out/log"; exit 1; }
rows=(single/default single/indexed_coalesced)
for size in 4KiB 64KiB 256KiB 1MiB 16MiB; do
  for operation in put get; do rows+=("value/$size/$operation/single" "value/$size/$operation/batch"); done
done
rows+=(threads/1 threads/2 threads/4 threads/8)
status=0
for row in "${rows[@]}"; do
  # The pool's figure: a number above 0 (µs, MB/s or lookups a second).
  if ! awk -F'\t' -v row="$row" '$1 == row && $4 + 0 > 0 { found = 1 } END { exit !found }' "$out/rows.tsv"; then
    echo "no figure for $row" >&2
    status=1
  fi
done
if ((status)); then grep -i error "$out/log" >&2 || cat "$out/log" >&2; fi
exit "$status"
