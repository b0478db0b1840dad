#!/bin/bash
# A day of mission files through roedp-batch: the whole batch (events and day file), a resume
# of the finished batch, and the disk per event, for one build or two side by side.
#
#   bench/bench_day.sh [EVENTS]          (default 3000)
#
# The mission files (tools/make_ti.py --format netcdf, 150 to 900 epochs, classic, 64-bit
# offset and NetCDF-4 files, mixed seeds, peaks and places) are kept in BENCH_DAY_CACHE
# (default $ROEDP_BUILD_DIR/bench-day-cache) for later runs. ROEDP_BUILD_DIR: the build to
# time (default build/release); BENCH_BASE_BUILD: a second build (another checkout's
# build/release) timed against it, one run of each in turn, BENCH_REPEAT rounds (default 3).
# BENCH_KEEP: --keep value for the new build (default all; "products" for the disk figure).
# Prints per run: wall seconds of the batch and of its resume, and KiB per event directory.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
events="${1:-3000}"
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
      --leo-lat $((i % 120 - 60)) --leo-lon $((i * 37 % 360)) \
      --hour $(((i - 1) * 24 / events)).$((i % 10)) --prn $((i % 31 + 1))
    echo
  done | nice parallel --will-cite -j "${BENCH_GEN_JOBS:-6}"
fi
find "$cache" -name '*_nc' | sort | head -n "$events" >"$cache/list.txt"
