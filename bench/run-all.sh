#!/usr/bin/env bash
# Runs every benchmark program found in BUILD_DIR/bin (named bench_*) and prints its figures.
#   bench/run-all.sh BUILD_DIR
set -uo pipefail

dir=${1:?usage: run-all.sh BUILD_DIR}
shopt -s nullglob

status=0
found=0
for program in "$dir"/bin/bench_*; do
    [ -f "$program" ] && [ -x "$program" ] || continue
    found=1
    echo "== $(basename "$program")"
    if ! QT_QPA_PLATFORM=offscreen "$program"; then
        echo "!! $(basename "$program") failed" >&2
        status=1
    fi
done

if [ "$found" -eq 0 ]; then
    echo "no bench_* programs in $dir/bin (configure with -DVYCORE_BUILD_BENCH=ON)" >&2
    exit 1
fi
exit "$status"
