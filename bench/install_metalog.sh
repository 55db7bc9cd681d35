#!/bin/sh
# What recording costs: installing with a metadata log and a SHA-256 digest
# against the same install without a log. Wall time for a 256 MiB file
# (medians of several runs, page cache warm, same file system), and
# instructions for one small file (callgrind, the process alone).
# $1 is the folder holding the built programs.
set -eu
bin=$(cd "${1:?usage: bench/install_metalog.sh BINDIR}" && pwd)
program="$bin/install"
work=$(mktemp -d "${TMPDIR:-/tmp}/metalog-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

instructions() {
    rm -f "$work/out" "$work/log"
    valgrind --tool=callgrind --trace-children=no --callgrind-out-file=/dev/null \
        "$@" 2>&1 | awk '/Collected :/ { print $NF }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

millis() {
    awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'
}

head -c 268435456 /dev/urandom >"$work/big"
cat "$work/big" >/dev/null
hyperfine -N --style none --warmup 2 --runs 11 --prepare "rm -f $work/out $work/log" \
    --export-json "$work/times.json" \
    "$program -M $work/log -h sha256 $work/big $work/out" "$program $work/big $work/out" >/dev/null
medians=$(awk -F: '/"median"/ { gsub(/[ ,]/, "", $2); print $2 }' "$work/times.json")
logged=$(echo "$medians" | sed -n 1p)
plain=$(echo "$medians" | sed -n 2p)
echo "install -M log -h sha256 of a 256 MiB file: $(millis "$logged") ms," \
    "without -M: $(millis "$plain") ms (medians of 11); ratio $(ratio "$logged" "$plain") x (aim <= 1.3)"

head -c 4096 /dev/urandom >"$work/small"
small_logged=$(instructions "$program" -M "$work/log" -h sha256 "$work/small" "$work/out")
small_plain=$(instructions "$program" "$work/small" "$work/out")
echo "install one 4 KiB file with -M -h sha256: $small_logged instructions, without: $small_plain;" \
    "ratio $(ratio "$small_logged" "$small_plain") x"
# valgrind's virtual CPU offers no SHA extensions, so nettle falls back to its
# generic code there: the count overstates what the digest costs natively.
echo "  (under valgrind SHA-256 runs without the CPU's SHA instructions)"
