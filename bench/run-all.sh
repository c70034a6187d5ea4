#!/usr/bin/env bash
# Runs every benchmark program built in the given build directory.
set -euo pipefail
build=${1:?usage: run-all.sh BUILD_DIR}
for program in "$build"/bin/bench_*; do
    [ -x "$program" ] || continue
    echo "== $(basename "$program")"
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$program"
done
