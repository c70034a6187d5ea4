#!/usr/bin/env bash
# Runs every benchmark program (bin/bench_*) of a build made with -DVYCORE_BUILD_BENCH=ON.
#   bench/run-all.sh BUILD_DIR [ARGS...]   ARGS go to every benchmark
set -euo pipefail
dir=${1:?usage: bench/run-all.sh BUILD_DIR [ARGS...]}
shift
status=0
found=0
for bench in "$dir"/bin/bench_*; do
    [ -x "$bench" ] || continue
    found=1
    echo "== $(basename "$bench")"
    "$bench" "$@" || status=$?
done
if [ "$found" -eq 0 ]; then
    echo "no bench_* programs in $dir/bin (configure with -DVYCORE_BUILD_BENCH=ON)" >&2
    exit 1
fi
exit "$status"
