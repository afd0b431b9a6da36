#!/usr/bin/env bash
# Long runs of the fuzz targets, one after the other, each until 10 million executions or 30 minutes (whichever comes
# first), at the lowest CPU priority. New inputs and findings stay in BUILD_DIR/fuzz/long/<target>/.
# Usage: fuzz/long_run.sh BUILD_DIR TARGET...
set -uo pipefail
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
for t in "$@"; do
  out=$build/fuzz/long/$t
  mkdir -p "$out/corpus" "$out/findings"
  (
    cd "$out" || exit 1
    nice -n 19 "$build/fuzz/$t" -runs=10000000 -max_total_time=1800 -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/findings/" "$out/corpus" "$here/corpus/$t" >"$out/log" 2>&1
    echo "$t exit $? $(grep -E '^stat::number_of_executed_units' "$out/log")" >>"$build/fuzz/long/summary"
  )
done
