#!/bin/sh
# cmake --install of the build $1 into a fresh prefix, then a batch of one event with the
# installed roedp-batch alone on PATH: it finds roedp-event, roedp-books and roedp-collect
# beside itself.
set -eu
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/roedp bin/roedp-event bin/roedp-convert bin/roedp-collect bin/roedp-books \
  bin/roedp-batch share/roedp/tools/make_ti.py share/roedp/tools/plot_profile.py \
  share/roedp/examples/roedp-batch.sbatch; do
  [ -x "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
cp "$source/examples/ti_small.txt" "$prefix/a.ti"
PATH="$prefix/bin:/usr/bin:/bin" roedp-batch --no-bar --output "$prefix/out" "$prefix/a.ti"
awk -F, 'NR == 2 && $1 == "a.ti" && $3 == "0" { ok = 1 } END { exit !ok }' "$prefix/out/summary.csv"
[ -s "$prefix/out/profiles.nc" ]
