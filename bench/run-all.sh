#!/usr/bin/env bash
# Runs every benchmark program (bin/bench_*) of a build made with -DVYCORE_BUILD_BENCH=ON, one
# after the other in this one run, and ends with one table of all their figures: the machine,
# the date, the command, then a row per figure with its ratio or goal. The table is also
# written to BUILD_DIR/bench-summary.md.
#   bench/run-all.sh BUILD_DIR [--beside OTHER_DIR] [--smoke] [ARGS...]   ARGS go to every benchmark
# --beside runs the benchmarks of a second build in the same run, taking turns program by
# program (BUILD_DIR's bench_x, then OTHER_DIR's bench_x) so that a change in the machine's
# load meets both alike, and ends with one table of both side by side: each build's value and
# its ratio or goal, and OTHER_DIR's value over BUILD_DIR's where the two read alike but for
# their numbers. Made for one tree built against Qt 5 and against Qt 6; the columns are named
# after each build's Qt.
# --smoke sets VYCORE_BENCH_SMOKE for every program: a second-long run each, only to show that
# it still builds and works (QTest-based programs take no options of their own).
#
# A program reports a row by printing ":: benchmark | figure | value | remark". The output of
# a program that prints no such rows is taken line by line: "label   value" (two or more
# spaces, or a colon and a space, between them) is a row; an indented line belongs to the
# unindented line without a value before it. Of a QTest program, its QINFO and RESULT lines.
set -euo pipefail
usage="usage: bench/run-all.sh BUILD_DIR [--beside OTHER_DIR] [--smoke] [ARGS...]"
dir=${1:?$usage}
shift
other=
if [ "${1:-}" = "--beside" ]; then
    other=${2:?$usage}
    shift 2
fi
if [ "${1:-}" = "--smoke" ]; then
    export VYCORE_BENCH_SMOKE=1
    shift
fi
command_text=${VYCORE_BENCH_COMMAND:-bench/run-all.sh $dir${other:+ --beside $other}${VYCORE_BENCH_SMOKE:+ --smoke}${*:+ $*}}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The rows of one program's output, tab-separated: benchmark, figure, value, remark.
extract_rows() { # program name, output file
    local name=$1 out=$2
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
        ' "$out"
    elif grep -q '^:: ' "$out"; then
        sed -n 's/^:: //p' "$out" | awk -F ' [|] ' -v OFS='\t' '{ print $1, $2, $3, $4 }'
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
            }' "$out"
    fi
}

# Runs one program, shows its output and appends its rows to the rows file; a failure is a
# row of its own and the run's exit status.
status=0
run_bench() { # program, rows file, heading
    local bench=$1 rows=$2 heading=$3 name code=0
    name=$(basename "$bench")
    echo "== $heading"
    local out="$work/out"
    QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$bench" "${bench_args[@]}" >"$out" 2>&1 || code=$?
    cat "$out"
    if [ "$code" -ne 0 ]; then
        echo "== $heading FAILED (exit status $code)"
        printf '%s\t%s\t%s\t%s\n' "${name#bench_}" "exit status" "$code" "FAILED" >>"$rows"
        status=$code
    fi
    extract_rows "$name" "$out" >>"$rows"
}
bench_args=("$@")

programs() { # build dirs...: the names of their benchmark programs, each once
    local d bench
    for d in "$@"; do
        for bench in "$d"/bin/bench_*; do
            [ -x "$bench" ] && basename "$bench"
        done
    done | awk '!seen[$0]++'
}

# The Qt a build was configured with, e.g. "Qt 5.15.8".
qt_of() { # build dir
    local major
    major=$(sed -n 's/^VYCORE_QT_MAJOR:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null)
    major=${major:-5}
    echo "Qt $(pkg-config --modversion "Qt${major}Core" 2>/dev/null || echo "$major (version unknown)")"
}

header() { # Qt text
    local cpu libmodbus
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
    libmodbus=$(pkg-config --modversion libmodbus 2>/dev/null || echo "not installed")
    echo "## Summary"
    echo
    echo "- machine: ${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr), $1, libmodbus $libmodbus;" \
        "load average $(cut -d ' ' -f 1-3 /proc/loadavg) at the end"
    echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "- command: \`$command_text\`"
    echo
}

mapfile -t names < <(programs "$dir" ${other:+"$other"})
if [ "${#names[@]}" -eq 0 ]; then
    echo "no bench_* programs in $dir/bin${other:+ or $other/bin} (configure with -DVYCORE_BUILD_BENCH=ON)" >&2
    exit 1
fi
summary="$work/summary.md"

if [ -z "$other" ]; then
    rows="$work/rows"
    : >"$rows"
    for name in "${names[@]}"; do
        run_bench "$dir/bin/$name" "$rows" "$name"
    done
    {
        header "$(qt_of "$dir")"
        echo "| benchmark | figure | value | ratio, goal |"
        echo "|---|---|---|---|"
        awk -F '\t' '{ printf "| %s | %s | %s | %s |\n", $1, $2, $3, $4 }' "$rows"
    } >"$summary"
    echo
    cat "$summary"
    cp "$summary" "$dir/bench-summary.md"
    exit "$status"
fi

qt_a=$(qt_of "$dir")
qt_b=$(qt_of "$other")
# Named by generation ("Qt 5", "Qt 6"), or by directory when both builds use the same Qt.
label_a=${qt_a%%.*}
label_b=${qt_b%%.*}
if [ "$label_a" = "$label_b" ]; then
    label_a=$(basename "$dir")
    label_b=$(basename "$other")
fi
joined="$work/joined"
: >"$joined"
for name in "${names[@]}"; do
    for side in a b; do
        if [ "$side" = a ]; then d=$dir label=$label_a; else d=$other label=$label_b; fi
        : >"$work/rows.$side"
        if [ -x "$d/bin/$name" ]; then
            run_bench "$d/bin/$name" "$work/rows.$side" "$label: $name"
        else
            echo "== $label: $name not built"
            printf '%s\t%s\t%s\t%s\n' "${name#bench_}" "program" "not built" "" >>"$work/rows.$side"
        fi
    done
    # One row per figure: the first build's rows in their order, then those only the second
    # has. A figure named twice by one program is matched by its count. A figure without a
    # value that ends in a measure ("index made in 279 ms") is that measure's label.
    awk -F '\t' -v OFS='\t' '
        function key(    k) {
            if ($3 == "" && match($2, / [0-9][0-9,.]*( [^0-9]*)?$/)) {
                $3 = substr($2, RSTART + 1)
                $2 = substr($2, 1, RSTART - 1)
            }
            k = $1 SUBSEP $2
            return k SUBSEP (++count[FILENAME, k])
        }
        FILENAME == ARGV[1] { k = key(); b[k] = $3; bremark[k] = $4; border[nb++] = k; next }
        {
            k = key()
            print $1, $2, $3, $4, (k in b ? b[k] : ""), (k in b ? bremark[k] : "")
            done[k] = 1
        }
        END {
            for (i = 0; i < nb; i++) {
                k = border[i]
                if (k in done) continue
                split(k, part, SUBSEP)
                print part[1], part[2], "", "", b[k], bremark[k]
            }
        }' "$work/rows.b" "$work/rows.a" >>"$joined"
done

{
    header "$qt_a and $qt_b"
    echo "Each figure of $label_a and of $label_b, with each one's ratio or goal; \"$label_b / $label_a\"" \
        "is $label_b's number over $label_a's, for each number where the two values read alike" \
        "but for their numbers (a number the same in both, such as a count, is kept)."
    echo
    echo "| benchmark | figure | $label_a | $label_b | $label_b / $label_a | $label_a ratio, goal | $label_b ratio, goal |"
    echo "|---|---|---|---|---|---|---|"
    awk -F '\t' '
        # A number: digits with optional thousands commas and decimals, not inside a word
        # (the 99 of "p99") unless glued to an "x" ("x0.51").
        function nextnum(s,    pre) {
            while (match(s, /[0-9]+(,[0-9][0-9][0-9])*(\.[0-9]+)?/)) {
                pre = RSTART > 1 ? substr(s, RSTART - 1, 1) : ""
                if (pre !~ /[A-Za-wyz_.]/) return 1
                # Skip this one: move past it and keep its place.
                skip += RSTART + RLENGTH - 1
                s = substr(s, RSTART + RLENGTH)
            }
            return 0
        }
        # Splits a value into its numbers (num[1..n]) and the text around them (text[0..n]).
        function parse(s, num, text,    n, rest) {
            n = 0
            rest = s
            text[0] = ""
            while (1) {
                skip = 0
                if (!nextnum(rest)) break
                text[n] = text[n] substr(rest, 1, skip + RSTART - 1)
                num[++n] = substr(rest, skip + RSTART, RLENGTH)
                rest = substr(rest, skip + RSTART + RLENGTH)
                text[n] = ""
            }
            text[n] = text[n] rest
            return n
        }
        # The length of the unit right after a number, which a ratio drops: a time, a rate,
        # a size, a percentage, a factor ("1.25x"). A number with such a unit is a measure.
        # A spaced " x" is a factor only after a number that differs ("1.28 x floor"); after
        # one the same in both it is a product ("200 x 50").
        function unit(s, spacedX) {
            if (match(s, /^(\/s|x| ?(ns|us|µs|ms|msecs|s|MB|kB|bytes|%|[A-Za-z]+\/s))([^A-Za-z]|$)/) \
                || (spacedX && match(s, /^ x([^A-Za-z]|$)/)))
                return RLENGTH - (substr(s, RLENGTH, 1) ~ /[^A-Za-z\/%]/ ? 1 : 0)
            return 0
        }
        function squeezed(s) { gsub(/  +/, " ", s); gsub(/\( /, "(", s); return s }
        function bare(s) { gsub(/ +/, "", s); return s }
        function ratio(a, b,    na, nb, i, out, x, y, u, t, changed) {
            if (a == "" || b == "") return ""
            na = parse(a, anum, atext)
            nb = parse(b, bnum, btext)
            if (na == 0 || na != nb) return ""
            # Padding to a width is not a difference.
            for (i = 0; i <= na; i++) if (bare(atext[i]) != bare(btext[i])) return ""
            out = squeezed(atext[0])
            for (i = 1; i <= na; i++) {
                t = squeezed(atext[i])
                if (anum[i] == bnum[i] && unit(t, 0) == 0) {
                    out = out anum[i] t
                    continue
                }
                u = unit(t, 1)
                x = anum[i]; gsub(/,/, "", x)
                y = bnum[i]; gsub(/,/, "", y)
                out = out (x + 0 == 0 ? "-" : sprintf("%.2f", y / x)) substr(t, u + 1)
                changed = 1
            }
            return changed ? out : ""
        }
        { printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $5, ratio($3, $5), $4, $6 }
    ' "$joined"
} >"$summary"
echo
cat "$summary"
cp "$summary" "$dir/bench-summary.md"
exit "$status"
