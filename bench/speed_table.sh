#!/bin/sh
# The speed budget in one table: formatter lines per second, one inversion call at
# n = 300, 1000, 3000, and the whole run at those sizes (wall time, peak memory) beside the
# time cat takes to write the same output bytes; then the joint retrieval at those sizes and
# one roedp-event of each method. Usage: bench/speed_table.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
root="$(pwd)"
build="${1:-build/release}"
[ -x "$build/run/roedp" ] || scripts/build release >/dev/null
scratch="${SCRATCH:-$(mktemp -d)}"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

echo "== formatter (side-file layout, 18 fields per line)"
"$build/bench/bench_format" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  2>/dev/null | grep -E 'median' | sed 's/_median//'

if [ -x "$build/bench/bench_inversion" ]; then
  echo "== one inversion call (with its side file)"
  "$build/bench/bench_inversion" 2>/dev/null | grep -E '^BM_' || true
fi

echo "== whole run"
printf '%6s %10s %10s %12s %10s %8s\n' epochs run_s peak_MB output_MB cat_s ratio
for n in 300 1000 3000; do
  ti="$scratch/ti_$n.txt"
  # Every ray below -5 degrees, so all n records are usable.
  /usr/bin/python3 tools/make_ti.py "$ti" --epochs "$n" --start-ele -5.2 >/dev/null
  dir="$scratch/run_$n"
  rm -rf "$dir" && mkdir -p "$dir"
  t0=$(date +%s.%N)
  (cd "$dir" && /usr/bin/time -v -o time.txt "$root/$build/run/roedp" "$ti" > stdout.txt)
  t1=$(date +%s.%N)
  peak_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$dir/time.txt")
  cat "$dir"/stdout.txt "$dir"/*.log "$dir"/ti4vtecs.tmp "$dir"/neprof_iter9.test > "$scratch/all"
  bytes=$(stat -c %s "$scratch/all")
  c0=$(date +%s.%N)
  cat "$scratch/all" > "$scratch/copy"
  c1=$(date +%s.%N)
  rm -f "$scratch/copy" "$scratch/all"
  awk -v n="$n" -v t0="$t0" -v t1="$t1" -v kb="$peak_kb" -v b="$bytes" -v c0="$c0" -v c1="$c1" \
    'BEGIN { r = t1 - t0; c = c1 - c0; printf "%6d %10.3f %10.1f %12.1f %10.3f %8.2f\n",
             n, r, kb / 1024, b / 1e6, c, r / c }'
  rm -rf "$dir"
done

if [ -x "$build/bench/bench_joint" ]; then
  echo "== the joint retrieval itself"
  "$build/bench/bench_joint" 2>/dev/null | grep -E '^BM_' || true
fi

echo "== one event with roedp-event (no side file): classic and joint, best of 3 wall seconds"
printf '%6s %10s %10s\n' epochs classic_s joint_s
for n in 300 1000 3000; do
  ti="$scratch/ti_$n.txt"
  /usr/bin/python3 tools/make_ti.py "$ti" --epochs "$n" --start-ele -5.2 >/dev/null
  best() {  # best wall time (s) of 3 runs of roedp-event with the given options
    b=""
    for _ in 1 2 3; do
      rm -rf "$scratch/ev"
      t0=$(date +%s.%N)
      "$root/$build/run/roedp-event" "$@" --output-dir "$scratch/ev" "$ti" >/dev/null
      t1=$(date +%s.%N)
      b=$(awk -v b="$b" -v t="$(awk -v a="$t0" -v z="$t1" 'BEGIN { print z - a }')" \
        'BEGIN { print (b == "" || t < b) ? t : b }')
    done
    echo "$b"
  }
  printf '%6d %10.3f %10.3f\n' "$n" "$(best)" "$(best --method joint)"
done
