#!/bin/sh
# What recording costs: installing with a metadata log and a SHA-256 digest
# against the same install without a log. Wall time for a 256 MiB file
# (medians of several runs, page cache warm, same file system), and
# instructions for one small file (callgrind, the process alone).
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"

head -c 268435456 /dev/urandom >"$work/big"
cat "$work/big" >/dev/null
median_pair "rm -f $work/out $work/log" \
    "$program -M $work/log -h sha256 $work/big $work/out" "$program $work/big $work/out"
echo "install -M log -h sha256 of a 256 MiB file: $(millis "$first") ms," \
    "without -M: $(millis "$second") ms (medians of 11); ratio $(ratio "$first" "$second") x (aim <= 1.3)"

head -c 4096 /dev/urandom >"$work/small"
small_logged=$(instructions "$program" -M "$work/log" -h sha256 "$work/small" "$work/out")
small_plain=$(instructions "$program" "$work/small" "$work/out")
echo "install one 4 KiB file with -M -h sha256: $small_logged instructions, without: $small_plain;" \
    "ratio $(ratio "$small_logged" "$small_plain") x"
# valgrind's virtual CPU offers no SHA extensions, so nettle falls back to its
# generic code there: the count overstates what the digest costs natively.
echo "  (under valgrind SHA-256 runs without the CPU's SHA instructions)"
