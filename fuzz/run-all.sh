#!/usr/bin/env bash
# Runs every libFuzzer harness of a build for a bounded time on a copy of its seed corpus.
#   fuzz/run-all.sh BUILD_DIR SECONDS [HARNESS...]
# Prints the executions of each harness and fails on any finding; the input that found it is
# kept under BUILD_DIR/fuzz-findings/<harness>/ and reproduces with <harness> <file>.
set -euo pipefail

if [ $# -lt 2 ]; then
    sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
    for bin in "$build"/bin/*_fuzzer; do
        [ -x "$bin" ] && harnesses+=("$(basename "$bin")")
    done
fi
if [ ${#harnesses[@]} -eq 0 ]; then
    echo "no harnesses in $build/bin" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/../tests/lsan.supp}
export QT_QPA_PLATFORM=offscreen

failed=0
total=0
printf '%-28s %12s %8s %10s %8s  %s\n' harness executions seconds "exec/s" corpus result
for name in "${harnesses[@]}"; do
    bin="$build/bin/$name"
    seeds="$here/corpus/$name"
    if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
        echo "$name: missing harness or seed corpus $seeds" >&2
        failed=1
        continue
    fi
    corpus="$work/$name"
    findings="$build/fuzz-findings/$name"
    rm -rf "$findings"
    mkdir -p "$corpus" "$findings"
    cp -r "$seeds"/. "$corpus"/
    log="$work/$name.log"
    start=$(date +%s)
    # The malloc limit makes an allocation of more than 256 MB a finding by itself: no input
    # of these parsers justifies one. Value profiling turns the distance between compared
    # numbers into coverage, which is what leads to a reply whose count is one off.
    status=0
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=256 \
        -max_len=1024 -use_value_profile=1 -print_final_stats=1 -artifact_prefix="$findings/" \
        "$corpus" >"$log" 2>&1 || status=$?
    elapsed=$(($(date +%s) - start))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    runs=${runs:-0}
    units=$(find "$corpus" -type f | wc -l)
    rate=$((runs / (elapsed > 0 ? elapsed : 1)))
    result=ok
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
        result="FINDING (exit $status)"
        failed=1
    else
        rmdir "$findings"
    fi
    total=$((total + runs))
    printf '%-28s %12s %8s %10s %8s  %s\n' "$name" "$runs" "$elapsed" "$rate" "$units" "$result"
    if [ "$result" != ok ]; then
        echo "---- $name log (last 60 lines); inputs kept in $findings"
        tail -60 "$log"
        echo "----"
    fi
done
printf '%-28s %12s\n' total "$total"
exit $failed
