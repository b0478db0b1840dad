#!/bin/bash
# Time and peak memory of roedp-collect writing the day file of a batch of EVENTS events.
#
#   bench/bench_collect.sh [EVENTS...]     (default 1000 3000)
#
# The batch is one real event (tools/make_ti.py, 200 epochs) whose outputs are copied into
# every event directory, with a summary naming them; ROEDP_BUILD_DIR: the build to time
# (default build/release). Prints events, wall time (s), peak resident memory (MB) and the
# day file's size (MB).
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
build="${ROEDP_BUILD_DIR:-$repo/build/release}"
[ -x "$build/run/roedp-collect" ] || { echo "no roedp-collect in $build/run" >&2; exit 2; }
[ $# -gt 0 ] || set -- 1000 3000
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tools/make_ti.py "$work/e.ti" --epochs 200 --noise 0.002 --seed 3 >/dev/null
"$build/run/roedp-event" --output-dir "$work/one" "$work/e.ti" >/dev/null
printf 'events\twall_s\tpeak_MB\tday_file_MB\n'
for n in "$@"; do
  dir="$work/b$n"
  mkdir -p "$dir/events"
  echo "event,exit_status,message" >"$dir/summary.csv"
  for ((i = 0; i < n; i++)); do
    mkdir "$dir/events/ev$i"
    cp "$work/one/profile.nc" "$dir/events/ev$i/"
    echo "ev$i,0,\"\"" >>"$dir/summary.csv"
  done
  /usr/bin/time -f '%e %M' -o "$work/time" "$build/run/roedp-collect" "$dir"
  read -r wall kb <"$work/time"
  size=$(stat -c %s "$dir/profiles.nc")
  awk -v n="$n" -v w="$wall" -v kb="$kb" -v s="$size" \
    'BEGIN { printf "%d\t%.2f\t%.0f\t%.1f\n", n, w, kb / 1024, s / 1048576 }'
  rm -rf "$dir"
done
