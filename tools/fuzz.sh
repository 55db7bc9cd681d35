#!/bin/sh
# Runs every fuzz target built in BUILD for SECONDS each, one after the
# other, starting from the seeds of fuzz/corpus/<lib>_<name>/. What a run adds to
# its corpus is kept in BUILD/fuzz-corpus/<target>/ for the next run; an
# input that fails is saved as BUILD/fuzz-findings/<target>-crash-... and
# the script ends with status 1 once every target has run.
# Usage: tools/fuzz.sh BUILD SECONDS
set -eu
build=${1:?usage: tools/fuzz.sh BUILD SECONDS}
seconds=${2:?usage: tools/fuzz.sh BUILD SECONDS}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$build/fuzz-corpus" "$build/fuzz-findings" "$build/fuzz-logs"
failed=""
found=0
for target in "$build"/bin/*_fuzz; do
    [ -x "$target" ] || continue
    found=$((found + 1))
    name=${target##*/}
    corpus="$build/fuzz-corpus/$name"
    seeds="$source_dir/fuzz/corpus/${name%_fuzz}"
    log="$build/fuzz-logs/$name.log"
    mkdir -p "$corpus"
    set -- "$corpus"
    [ -d "$seeds" ] && set -- "$@" "$seeds"
    if "$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
        -artifact_prefix="$build/fuzz-findings/$name-" "$@" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        failed="$failed $name"
    fi
    runs=$(awk '/^stat::number_of_executed_units:/ { print $2 }' "$log")
    echo "fuzz $name: ${runs:-?} executions in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs: $result"
    if [ "$result" = FAILED ]; then
        grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20 >&2 || true
        echo "full log: $log" >&2
    fi
done
if [ "$found" -eq 0 ]; then
    echo "tools/fuzz.sh: no fuzz targets in $build/bin" >&2
    exit 1
fi
[ -z "$failed" ] || { echo "fuzz targets that failed:$failed" >&2; exit 1; }
