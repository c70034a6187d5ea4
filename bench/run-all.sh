#!/usr/bin/env bash
# Runs every benchmark program (bin/bench_*) of a build made with -DVYCORE_BUILD_BENCH=ON, one
# after the other in this one run, and ends with one table of all their figures: the machine,
# the date, the command, then a row per figure with its ratio or goal. The table is also
# written to BUILD_DIR/bench-summary.md.
#   bench/run-all.sh BUILD_DIR [--smoke] [ARGS...]   ARGS go to every benchmark
# --smoke sets VYCORE_BENCH_SMOKE for every program: a second-long run each, only to show that
# it still builds and works (QTest-based programs take no options of their own).
#
# A program reports a row by printing ":: benchmark | figure | value | remark". The output of
# a program that prints no such rows is taken line by line: "label   value" (two or more
# spaces, or a colon and a space, between them) is a row; an indented line belongs to the
# unindented line without a value before it. Of a QTest program, its QINFO and RESULT lines.
set -euo pipefail
dir=${1:?usage: bench/run-all.sh BUILD_DIR [--smoke] [ARGS...]}
shift
if [ "${1:-}" = "--smoke" ]; then
    export VYCORE_BENCH_SMOKE=1
    shift
fi
command_text=${VYCORE_BENCH_COMMAND:-bench/run-all.sh $dir${VYCORE_BENCH_SMOKE:+ --smoke}${*:+ $*}}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rows="$work/rows"
: >"$rows"

status=0
found=0
for bench in "$dir"/bin/bench_*; do
    [ -x "$bench" ] || continue
    found=1
    name=$(basename "$bench")
    echo "== $name"
    out="$work/$name.out"
    code=0
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$bench" "$@" >"$out" 2>&1 || code=$?
    cat "$out"
    if [ "$code" -ne 0 ]; then
        echo "== $name FAILED (exit status $code)"
        printf '%s\t%s\t%s\t%s\n' "${name#bench_}" "exit status" "$code" "FAILED" >>"$rows"
        status=$code
    fi
    if grep -q '^\*\*\*\*\*\*\*\*\* Start testing of' "$out"; then
        # A QTest benchmark: its QINFO lines ("label: value") and RESULT lines (the value on
        # the line after) are the figures; of a label repeated (QtTest's warm-up run) the last.
        awk -v bench="${name#bench_}" -v OFS='\t' '
            function put(label, value) {
                if (!(label in seen)) { seen[label] = 1; order[n++] = label }
                values[label] = value
            }
            result != "" { line = $0; sub(/^[[:space:]]+/, "", line); put(result, line); result = ""; next }
            /^QINFO *: / {
                # Drop the test function and its data tag, which may hold parentheses itself.
                line = $0
                at = index(line, "::")
                depth = 0
                for (i = at; i <= length(line); i++) {
                    c = substr(line, i, 1)
                    if (c == "(") depth++
                    else if (c == ")" && --depth == 0) break
                }
                line = substr(line, i + 2)
                if (match(line, /: /)) put(substr(line, 1, RSTART - 1), substr(line, RSTART + 2))
                else put(line, "")
            }
            /^RESULT *: / { result = $0; sub(/^RESULT *: [^:]+::/, "", result); sub(/:$/, "", result) }
            END { for (i = 0; i < n; i++) print bench, order[i], values[order[i]], "" }
        ' "$out" >>"$rows"
    elif grep -q '^:: ' "$out"; then
        sed -n 's/^:: //p' "$out" | awk -F ' [|] ' -v OFS='\t' '{ print $1, $2, $3, $4 }' >>"$rows"
    else
        awk -v bench="${name#bench_}" -v OFS='\t' '
            /^[[:space:]]*$/ { next }
            {
                indented = ($0 ~ /^[[:space:]]/)
                line = $0
                sub(/^[[:space:]]+/, "", line)
                sub(/[[:space:]]+$/, "", line)
                if (!indented) heading = ""
                if (match(line, /:?[[:space:]][[:space:]]+/) || match(line, /: /)) {
                    label = substr(line, 1, RSTART - 1)
                    value = substr(line, RSTART + RLENGTH)
                    if (indented && heading != "") label = heading ": " label
                    print bench, label, value, ""
                } else if (!indented) {
                    heading = line
                } else {
                    print bench, (heading != "" ? heading ": " : "") line, "", ""
                }
            }' "$out" >>"$rows"
    fi
done
if [ "$found" -eq 0 ]; then
    echo "no bench_* programs in $dir/bin (configure with -DVYCORE_BUILD_BENCH=ON)" >&2
    exit 1
fi

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
qt=$(pkg-config --modversion Qt5Core 2>/dev/null || echo unknown)
libmodbus=$(pkg-config --modversion libmodbus 2>/dev/null || echo "not installed")
summary="$work/summary.md"
{
    echo "## Summary"
    echo
    echo "- machine: ${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr), Qt $qt, libmodbus $libmodbus;" \
        "load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- command: \`$command_text\`"
    echo
    echo "| benchmark | figure | value | ratio, goal |"
    echo "|---|---|---|---|"
    awk -F '\t' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }' "$rows"
} >"$summary"
echo
cat "$summary"
cp "$summary" "$dir/bench-summary.md"
exit "$status"
