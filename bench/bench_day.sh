#!/bin/bash
# A day of mission files through roedp-batch: the whole batch (events and day file), a resume
# of the finished batch, and the disk per event, for one build or two side by side.
#
#   bench/bench_day.sh [EVENTS]              report: batch, resume and disk of each build
#   bench/bench_day.sh batch BUILD ROOT [OPTIONS...]  one batch into a new directory in ROOT
#                                            (left there: nothing is deleted while timed)
#   bench/bench_day.sh resume BUILD OUT      a resume of the batch in OUT
#   bench/bench_day.sh files                 only make the mission files
#
# The mission files (tools/make_ti.py --format netcdf, 150 to 900 epochs, classic, 64-bit
# offset and NetCDF-4 files, mixed seeds, peaks and places) are made once in BENCH_DAY_CACHE
# (default $ROEDP_BUILD_DIR/bench-day-cache); the batch runs one job per core. BUILD is a
# build directory (its run/roedp-batch is used). The report times ROEDP_BUILD_DIR (default
# build/release) and, when BENCH_BASE_BUILD names another build (an older checkout's
# build/release), that one too, in turn, BENCH_REPEAT rounds (default 3, the median
# counts); BENCH_KEEP gives the new build's --keep (default all).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
mode=report
case "${1:-}" in batch | resume | files) mode=$1; shift ;; esac
events=3000
[ "$mode" != report ] || events="${1:-3000}"
build="${ROEDP_BUILD_DIR:-$repo/build/release}"
cache="${BENCH_DAY_CACHE:-$build/bench-day-cache}"
repeat="${BENCH_REPEAT:-3}"
mkdir -p "$cache"
if [ "$(find "$cache" -name '*_nc' | wc -l)" -lt "$events" ]; then
  echo "generating $events mission files in $cache" >&2
  formats=(classic 64bit netcdf4)
  for ((i = 1; i <= events; i++)); do
    f="$cache/podTc2_L$((i % 6 + 1)).2026.100.$(printf %05d "$i").G$((i % 31 + 1))_nc"
    [ ! -e "$f" ] || continue
    printf '%q ' "$repo/tools/make_ti.py" "$f" \
      --format netcdf --nc-format "${formats[i % 3]}" --epochs $((150 + (i * 97) % 751)) \
      --seed "$i" --noise 0.003 --hmf2 $((250 + i % 100)) --nmf2 "$((i % 7 + 3))e11" \
      --leo-lat $((i % 100 - 50)) --gps-inc 89 --leo-lon $((i * 37 % 360)) \
      --hour $(((i - 1) * 24 / events)).$((i % 10)) --prn $((i % 31 + 1))
    echo
  done | nice parallel --will-cite -j "${BENCH_GEN_JOBS:-6}"
fi
find "$cache" -name '*_nc' | sort | head -n "$events" >"$cache/list.txt"
list="$cache/list.txt"

one_batch() {  # BUILD OUT [OPTIONS...]: a fresh batch over the list (OUT must not exist)
  local build=$1 out=$2
  shift 2
  "$build/run/roedp-batch" --output "$out" --no-bar --files-from "$list" "$@" 2>/dev/null || true
}
resume_batch() {  # BUILD OUT: a resume (its exit status says the batch had failed events)
  "$1/run/roedp-batch" --output "$2" --no-bar --resume 2>/dev/null || true
}
case "$mode" in
  files) exit 0 ;;
  batch)
    mkdir -p -- "$2"
    d=$(mktemp -d "$2/batch.XXXXXX")
    b=$1
    shift 2
    "$b/run/roedp-batch" --output "$d" --no-bar --files-from "$list" "$@" 2>/dev/null || true
    exit 0
    ;;
  resume) resume_batch "$1" "$2"; exit 0 ;;
esac

# Wall seconds of a command, in REPLY.
timed() {
  local t0=${EPOCHREALTIME/[.,]/}
  "$@"
  REPLY=$(awk -v a="$t0" -v b="${EPOCHREALTIME/[.,]/}" 'BEGIN { printf "%.2f", (b - a) / 1e6 }')
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
kib_per_event() {  # of the event directories of a batch
  du -sk "$1/events" | awk -v n="$events" '{ printf "%.0f", $1 / n }'
}

scratch="$(mktemp -d "${TMPDIR:-/tmp}/bench-day.XXXXXX")"
trap 'rm -rf -- "$scratch"' EXIT
builds=("$build")
[ -z "${BENCH_BASE_BUILD:-}" ] || builds+=("$BENCH_BASE_BUILD")
declare -A walls=() resumes=() disk=()
for ((r = 0; r < repeat; r++)); do
  for b in "${builds[@]}"; do
    opts=()
    [ "$b" != "$build" ] || [ -z "${BENCH_KEEP:-}" ] || opts=(--keep "$BENCH_KEEP")
    rm -rf -- "$scratch/out"
    sync
    timed one_batch "$b" "$scratch/out" "${opts[@]}"
    walls[$b]+="$REPLY "
    timed resume_batch "$b" "$scratch/out"
    resumes[$b]+="$REPLY "
    disk[$b]=$(kib_per_event "$scratch/out")
  done
done
printf '%d mission files, %d cores, median of %d rounds\n' "$events" "$(nproc)" "$repeat"
printf '%-40s %8s %9s %13s\n' build batch_s resume_s KiB_per_event
for b in "${builds[@]}"; do
  # shellcheck disable=SC2086  # lists of numbers
  printf '%-40s %8s %9s %13s\n' "$b" "$(median ${walls[$b]})" "$(median ${resumes[$b]})" "${disk[$b]}"
done
for b in "${builds[@]}"; do printf 'batch_s of each round, %s: %s\n' "$b" "${walls[$b]}"; done
