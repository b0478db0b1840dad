#!/bin/bash
# Speed of roedp-batch: events per second against the number of jobs, and the cost of the
# batch machinery against running roedp-event in a plain loop.
#
#   bench/bench_batch.sh [EVENTS [EPOCHS]]     (default 200 events of 300 epochs)
#
# ROEDP_BUILD_DIR: the build to time (default build/release). The generated ti files are
# kept in $ROEDP_BUILD_DIR/bench-batch-cache for later runs. BENCH_JOBS: the job counts
# (default "1 2 4 8 <cores>"); BENCH_PER_JOB: the --events-per-job values timed besides 1
# (default 10); BENCH_REPEAT: runs of each setting, the fastest counts (default 3).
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

secs() {  # seconds from microsecond stamps $1 to $2
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'
}
usec() { echo "${EPOCHREALTIME//[!0-9]/}"; }

# The reference: roedp-event alone, in a plain loop over ready-made directories.
loop=""
for ((r = 0; r < repeat; r++)); do
  mkdir -p "$scratch/loop"
  (cd "$scratch/loop" && seq 1 "$events" | xargs mkdir -p)
  i=0
  t0=$(usec)
  while IFS= read -r ti; do
    i=$((i + 1))
    d="$scratch/loop/$i"
    "$event_bin" --output-dir "$d" "$ti" >"$d/stdout.txt" 2>"$d/stderr.txt" || true
  done <"$list"
  w=$(secs "$t0" "$(usec)")
  rm -rf -- "$scratch/loop"
  if [ -z "$loop" ] || awk -v a="$w" -v b="$loop" 'BEGIN { exit !(a < b) }'; then loop=$w; fi
done

printf '%d events of %d epochs, %d cores, fastest of %d runs\n' "$events" "$epochs" "$cores" "$repeat"
printf 'loop of roedp-event: %.2f s, %.1f ms/event\n' "$loop" \
  "$(awk -v l="$loop" -v n="$events" 'BEGIN { print 1000 * l / n }')"
printf '%7s %5s %8s %9s %10s %12s %10s\n' per_job jobs wall_s events/s sum_run_s machinery_% vs_loop_%
declare -A j1_wall=()
for k in 1 $per_job_list; do
  for j in $jobs_list; do
    best=""
    for ((r = 0; r < repeat; r++)); do
      out="$scratch/b"
      t0=$(usec)
      "$batch" --output "$out" --jobs "$j" --events-per-job "$k" --no-bar \
        --roedp-event "$event_bin" --files-from "$list" 2>/dev/null || true
      w=$(secs "$t0" "$(usec)")
      # machinery: the share of jobs x wall time not spent inside the jobs (start-up of
      # parallel, its per-job cost, the directories, the summary); vs_loop: the wall time
      # against the loop's divided by the jobs (for --jobs 1: the whole cost of the batch).
      row=$(awk -F '\t' -v w="$w" -v j="$j" -v k="$k" -v n="$events" -v l="$loop" '
        NR > 1 { run += $4; njobs++ }
        END {
          slots = (j < njobs ? j : njobs)
          printf "%7d %5d %8.2f %9.1f %10.2f %12.1f %10.1f\n", k, j, w, n / w, run,
                 100 * (w * slots - run) / (w * slots), 100 * (w * j - l) / l
        }' "$out/joblog")
      rm -rf -- "$out"
      if [ -z "$best" ] || awk -v a="$w" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
        best="$w $row"
      fi
    done
    echo "${best#* }"
  done
done
