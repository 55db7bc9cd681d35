#!/bin/sh
# Installing one file against cp of the same file: instructions for a small
# file (callgrind, the process alone) beside its wall time, and wall time
# for a 256 MiB file (medians of several runs, both written to the same
# file system, page cache warm). Then 1,000 small files in one call against
# cp of them: instructions beside wall time, and the system calls each file
# costs (strace -c -f).
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"
copy=$(command -v cp)

head -c 4096 /dev/urandom >"$work/small"
small_install=$(instructions "$program" "$work/small" "$work/out")
small_copy=$(instructions "$copy" "$work/small" "$work/out")
median_pair "rm -f $work/out" "$program $work/small $work/out" "$copy $work/small $work/out"
echo "install one 4 KiB file: $small_install instructions, cp: $small_copy;" \
    "ratio $(ratio "$small_install" "$small_copy") x (aim <= 0.25);" \
    "wall time $(millis "$first") ms, cp: $(millis "$second") ms (medians of 11);" \
    "ratio $(ratio "$first" "$second") x"

head -c 268435456 /dev/urandom >"$work/big"
cat "$work/big" >/dev/null
median_pair "rm -f $work/out" "$program $work/big $work/out" "$copy $work/big $work/out"
echo "install one 256 MiB file: $(millis "$first") ms, cp: $(millis "$second") ms (medians of 11);" \
    "ratio $(ratio "$first" "$second") x (aim <= 1.0)"

# System calls of a command, its children included: the count of strace's
# total line.
system_calls() {
    strace -c -f -o "$work/strace" "$@" >/dev/null
    awk '$NF == "total" { print $4 }' "$work/strace"
}

# What each file of a call adds: the run of 1,000 files less the run of the
# first alone (the start, the folder's walk, the exit), over the other 999.
calls_per_file() {
    rm -rf "$work/many_out" && mkdir "$work/many_out"
    one=$(system_calls "$1" "$work/many/file0" "$work/many_out")
    rm -rf "$work/many_out" && mkdir "$work/many_out"
    # shellcheck disable=SC2086 # the names hold no blanks
    all=$(system_calls "$1" $many "$work/many_out")
    awk -v a="$all" -v o="$one" 'BEGIN { printf "%.1f", (a - o) / 999 }'
}

# 1,000 small files in one call against cp of them into the same folder:
# instructions (callgrind), system calls, and wall time (medians, page cache
# warm).
many=$(small_files "$work/many")
mkdir "$work/many_out"
# shellcheck disable=SC2086 # the names hold no blanks
many_install=$(instructions "$program" $many "$work/many_out")
rm -rf "$work/many_out" && mkdir "$work/many_out"
# shellcheck disable=SC2086
many_copy=$(instructions "$copy" $many "$work/many_out")
median_pair "sh -c 'rm -rf $work/many_out && mkdir $work/many_out'" \
    "$program $many $work/many_out" "$copy $many $work/many_out"
echo "install 1,000 files of 2 KiB in one call: $many_install instructions, cp: $many_copy;" \
    "ratio $(ratio "$many_install" "$many_copy") x (aim <= 0.4);" \
    "wall time $(millis "$first") ms, cp: $(millis "$second") ms (medians of 11);" \
    "ratio $(ratio "$first" "$second") x"
echo "install 1,000 files of 2 KiB in one call: $(calls_per_file "$program") system calls per file," \
    "cp: $(calls_per_file "$copy") (aim <= 12)"
