#!/bin/bash
# Speed of roedp-batch: events per second against the number of jobs, and the cost of the
# batch machinery against running roedp-event in a plain loop.
#
#   bench/bench_batch.sh [EVENTS [EPOCHS]]     (default 200 events of 300 epochs)
#
# ROEDP_BUILD_DIR: the build to time (default build/release). The generated ti files are
# kept in $ROEDP_BUILD_DIR/bench-batch-cache for later runs; BENCH_JOBS overrides the list
# of job counts (default "1 2 4 8 <cores>"), BENCH_PER_JOB the --events-per-job values
# timed besides 1 (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
events="${1:-200}"
epochs="${2:-300}"
build="${ROEDP_BUILD_DIR:-$repo/build/release}"
event_bin="$build/run/roedp-event"
batch="$repo/tools/roedp-batch"
[ -x "$event_bin" ] || { echo "no roedp-event at $event_bin (scripts/build release)" >&2; exit 2; }
cores=$(nproc)
per_job_list="${BENCH_PER_JOB:-10}"
declare -A j1_wall=()
jobs_list="${BENCH_JOBS:-$(printf '%s\n' 1 2 4 8 "$cores" | awk '!seen[$0]++' | tr '\n' ' ')}"

now() { date +%s.%N; }

# Events vary in seed, peak and position so that the runs are not all alike.
cache="$build/bench-batch-cache/e${epochs}"
mkdir -p "$cache"
if [ "$(find "$cache" -name '*.ti' | wc -l)" -lt "$events" ]; then
  echo "generating $events events of $epochs epochs in $cache" >&2
  for i in $(seq 1 "$events"); do
    printf '%q ' "$repo/tools/make_ti.py" "$cache/ev$i.ti" --epochs "$epochs" --seed "$i" \
      --noise 0.003 --hmf2 $((250 + i % 100)) --nmf2 "$((i % 7 + 3))e11" \
      --leo-lat $((22 + i % 38)) --leo-lon $((i * 37 % 360))
    echo
  done | parallel --will-cite
fi
list="$(mktemp)"
scratch="$(mktemp -d)"
trap 'rm -rf -- "$scratch" "$list"' EXIT
for i in $(seq 1 "$events"); do echo "$cache/ev$i.ti"; done >"$list"

# A plain sequential loop: the reference for the batch's own cost.
t0=$(now)
while IFS= read -r ti; do
  d="$scratch/loop/$(basename "$ti")"
  mkdir -p "$d"
  "$event_bin" --output-dir "$d" "$ti" >"$d/stdout.txt" 2>"$d/stderr.txt" || true
done <"$list"
t1=$(now)
loop=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
rm -rf -- "$scratch/loop"

printf '%d events of %d epochs, %d cores; sequential loop of roedp-event: %.2f s (%.1f ms/event)\n' \
  "$events" "$epochs" "$cores" "$loop" "$(awk -v l="$loop" -v n="$events" 'BEGIN { print 1000 * l / n }')"
printf '%9s %5s %9s %9s %11s %13s\n' per_job jobs wall_s events/s sum_run_s machinery_%
for k in 1 $per_job_list; do
  for j in $jobs_list; do
    out="$scratch/b$k-$j"
    t0=$(now)
    "$batch" --output "$out" --jobs "$j" --events-per-job "$k" --no-bar \
      --roedp-event "$event_bin" --files-from "$list" 2>/dev/null || true
    t1=$(now)
    # machinery: the share of jobs x wall time not spent inside the jobs themselves
    # (start-up of parallel, its per-job cost, directory set-up, the summary).
    awk -F '\t' -v a="$t0" -v b="$t1" -v j="$j" -v k="$k" -v n="$events" '
      NR > 1 { run += $4; njobs++ }
      END {
        wall = b - a; slots = (j < njobs ? j : njobs)
        printf "%9d %5d %9.2f %9.1f %11.2f %13.1f\n", k, j, wall, n / wall, run,
               100 * (wall * slots - run) / (wall * slots)
      }' "$out/joblog"
    [ "$j" != 1 ] || j1_wall[$k]=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    rm -rf -- "$out"
  done
done
for k in "${!j1_wall[@]}"; do
  awk -v w="${j1_wall[$k]}" -v l="$loop" -v k="$k" 'BEGIN {
    printf "batch --jobs 1 --events-per-job %d against the loop: %.2f s vs %.2f s, overhead %.1f %%\n",
           k, w, l, 100 * (w - l) / l }'
done
