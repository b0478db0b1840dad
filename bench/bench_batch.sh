#!/bin/bash
# Speed of roedp-batch: events per second against the number of jobs, and the cost of the
# batch machinery against running roedp-event in a plain loop.
#
#   bench/bench_batch.sh [EVENTS [EPOCHS]]     (default 200 events of 300 epochs)
#
# ROEDP_BUILD_DIR: the build to time (default build/release). The generated ti files are
# kept in $ROEDP_BUILD_DIR/bench-batch-cache for later runs. BENCH_JOBS: the job counts
# (default "1 2 4 8 <cores>"); BENCH_PER_JOB: the --events-per-job values timed besides 1
# (default 10); BENCH_REPEAT: rounds over all settings, the fastest run of each counts
# (default 3; the rounds interleave the settings so that a busy spell of the machine does
# not fall on one of them only).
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
jobs_list="${BENCH_JOBS:-$(printf '%s\n' 1 2 4 8 "$cores" | awk '!seen[$0]++' | tr '\n' ' ')}"
per_job_list="${BENCH_PER_JOB:-10}"
repeat="${BENCH_REPEAT:-3}"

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

usec() { echo "${EPOCHREALTIME//[!0-9]/}"; }

# One run of a setting; prints its wall time (s) and the sum of its job run times (s).
#   loop PROGRAM: the program alone in a plain loop over ready-made directories
#   batch PROGRAM K J: roedp-batch --events-per-job K --jobs J
run_setting() {
  local t0 w i d ti sum=0
  if [ "$1" = loop ]; then
    mkdir -p "$scratch/loop"
    (cd "$scratch/loop" && seq 1 "$events" | xargs mkdir -p)
    i=0
    t0=$(usec)
    while IFS= read -r ti; do
      i=$((i + 1))
      d="$scratch/loop/$i"
      "$2" --output-dir "$d" "$ti" >"$d/stdout.txt" 2>"$d/stderr.txt" || true
    done <"$list"
    w=$(($(usec) - t0))
  else
    t0=$(usec)
    "$batch" --output "$scratch/b" --events-per-job "$3" --jobs "$4" --no-bar \
      --roedp-event "$2" --files-from "$list" 2>/dev/null || true
    w=$(($(usec) - t0))
    sum=$(awk -F '\t' 'NR > 1 { s += $4 } END { print s + 0 }' "$scratch/b/joblog")
  fi
  rm -rf -- "$scratch/loop" "$scratch/b"
  awk -v w="$w" -v s="$sum" 'BEGIN { printf "%.3f %.3f\n", w / 1e6, s }'
}

settings=("loop $event_bin" "loop /bin/true")
for k in 1 $per_job_list; do
  for j in $jobs_list; do settings+=("batch $event_bin $k $j"); done
  for j in 1 "$cores"; do settings+=("batch /bin/true $k $j"); done
done
declare -A best=()
for ((r = 0; r < repeat; r++)); do
  for s in "${settings[@]}"; do
    # shellcheck disable=SC2086  # a setting is a list of words without blanks in them
    res=$(run_setting $s)
    if [ -z "${best[$s]:-}" ] || awk -v a="${res%% *}" -v b="${best[$s]%% *}" 'BEGIN { exit !(a < b) }'; then
      best[$s]=$res
    fi
  done
done

loop=${best["loop $event_bin"]%% *}
loop_true=${best["loop /bin/true"]%% *}
printf '%d events of %d epochs, %d cores, fastest of %d rounds\n' "$events" "$epochs" "$cores" "$repeat"
awk -v l="$loop" -v t="$loop_true" -v n="$events" 'BEGIN {
  printf "plain loop of roedp-event: %.2f s, %.1f ms/event (of /bin/true: %.2f ms/event)\n",
         l, 1000 * l / n, 1000 * t / n }'
# machinery: the share of jobs x wall time not spent inside the jobs (start-up of parallel,
# its cost per job, the directories, the summary); vs_loop (--jobs 1): the batch's wall
# time against the loop's.
printf '%7s %5s %8s %9s %10s %12s %10s\n' per_job jobs wall_s events/s sum_run_s machinery_% vs_loop_%
for k in 1 $per_job_list; do
  for j in $jobs_list; do
    read -r w sum <<<"${best["batch $event_bin $k $j"]}"
    awk -v w="$w" -v s="$sum" -v j="$j" -v k="$k" -v n="$events" -v l="$loop" 'BEGIN {
      njobs = int((n + k - 1) / k); slots = (j < njobs ? j : njobs)
      vs = j == 1 ? sprintf("%.1f", 100 * (w - l) / l) : "-"
      printf "%7d %5d %8.2f %9.1f %10.2f %12.1f %10s\n", k, j, w, n / w, s,
             100 * (w * slots - s) / (w * slots), vs }'
  done
done
# The machinery alone, with a program that does nothing, so that its cost does not drown in
# the spread of the event run times. extra (--jobs 1): the cost per event beyond that of a
# plain loop of the same program, as a share of an event; events/s_max: the ceiling the
# machinery sets on the rate.
echo "machinery alone (--roedp-event /bin/true):"
printf '%7s %5s %10s %13s %16s\n' per_job jobs ms/event events/s_max extra_of_event_%
for k in 1 $per_job_list; do
  for j in 1 "$cores"; do
    w=${best["batch /bin/true $k $j"]%% *}
    awk -v w="$w" -v n="$events" -v k="$k" -v j="$j" -v l="$loop" -v t="$loop_true" 'BEGIN {
      extra = j == 1 ? sprintf("%.1f", 100 * (w - t) / l) : "-"
      printf "%7d %5d %10.2f %13.0f %16s\n", k, j, 1000 * w / n, n / w, extra }'
  done
done
