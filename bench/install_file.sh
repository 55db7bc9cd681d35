#!/bin/sh
# Installing one file against cp of the same file: instructions for a small
# file (callgrind, the process alone), wall time for a 256 MiB file (median
# of several runs, both written to the same file system, page cache warm).
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"
copy=$(command -v cp)

head -c 4096 /dev/urandom >"$work/small"
small_install=$(instructions "$program" "$work/small" "$work/out")
small_copy=$(instructions "$copy" "$work/small" "$work/out")
echo "install one 4 KiB file: $small_install instructions, cp: $small_copy;" \
    "ratio $(ratio "$small_install" "$small_copy") x (aim <= 0.5)"

head -c 268435456 /dev/urandom >"$work/big"
cat "$work/big" >/dev/null
median_pair "rm -f $work/out" "$program $work/big $work/out" "$copy $work/big $work/out"
echo "install one 256 MiB file: $(millis "$first") ms, cp: $(millis "$second") ms (medians of 11);" \
    "ratio $(ratio "$first" "$second") x (aim <= 1.2)"
