#!/bin/sh
# Installing one file against cp of the same file: instructions for a small
# file (callgrind, the process alone), wall time for a 256 MiB file (median
# of several runs, both written to the same file system, page cache warm).
# $1 is the folder holding the built programs.
set -eu
bin=$(cd "${1:?usage: bench/install_file.sh BINDIR}" && pwd)
program="$bin/install"
copy=$(command -v cp)
work=$(mktemp -d "${TMPDIR:-/tmp}/install-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

instructions() {
    rm -f "$work/out"
    valgrind --tool=callgrind --trace-children=no --callgrind-out-file=/dev/null \
        "$@" 2>&1 | awk '/Collected :/ { print $NF }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

head -c 4096 /dev/urandom >"$work/small"
small_install=$(instructions "$program" "$work/small" "$work/out")
small_copy=$(instructions "$copy" "$work/small" "$work/out")
echo "install one 4 KiB file: $small_install instructions, cp: $small_copy;" \
    "ratio $(ratio "$small_install" "$small_copy") x (aim <= 0.5)"

head -c 268435456 /dev/urandom >"$work/big"
cat "$work/big" >/dev/null
hyperfine -N --style none --warmup 2 --runs 11 --prepare "rm -f $work/out" \
    --export-json "$work/times.json" \
    "$program $work/big $work/out" "$copy $work/big $work/out" >/dev/null
medians=$(awk -F: '/"median"/ { gsub(/[ ,]/, "", $2); print $2 }' "$work/times.json")
big_install=$(echo "$medians" | sed -n 1p)
big_copy=$(echo "$medians" | sed -n 2p)
echo "install one 256 MiB file: $(awk -v t="$big_install" 'BEGIN { printf "%.1f", t * 1000 }') ms," \
    "cp: $(awk -v t="$big_copy" 'BEGIN { printf "%.1f", t * 1000 }') ms (medians of 11);" \
    "ratio $(ratio "$big_install" "$big_copy") x (aim <= 1.2)"
