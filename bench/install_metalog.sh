#!/bin/sh
# What recording costs. Instructions (callgrind, the process alone) of
# installing 1,000 small files in one call with a metadata log, against the
# same call without one, each into a fresh folder and with a fresh log (the
# log does not exist before the run), and what the log adds per entry,
# opening it included, and the same pair in processor time; wall time of a
# 256 MiB file installed with a log and a SHA-256 digest, against OpenSSL's
# SHA-256 of the same file alone (medians of several runs, page cache warm):
# a digest cannot cost less than the digest itself, and the copy should
# ride on it.
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"

mkdir "$work/src"
i=1
while [ "$i" -le 1000 ]; do
    head -c 100 /dev/urandom >"$work/src/f$i"
    i=$((i + 1))
done
# Every run into a fresh folder, so each installs new files.
into_fresh_folder() {
    rm -rf "$work/dst" "$work/log"
    mkdir "$work/dst"
    instructions "$@" "$work"/src/* "$work/dst"
}
many_logged=$(into_fresh_folder "$program" -M "$work/log")
many_plain=$(into_fresh_folder "$program")
echo "install 1,000 small files in one call with -M (fresh log): $many_logged instructions," \
    "without: $many_plain; $(((many_logged - many_plain) / 1000)) more per entry;" \
    "ratio $(ratio "$many_logged" "$many_plain") x (aim <= 1.1)"
# The same pair in processor time, the kernel's share included: the lock,
# the check of the log's end and the write are four system calls a line.
sources=$(for f in "$work"/src/*; do printf '%s ' "$f"; done)
# shellcheck disable=SC2086 # the names hold no blanks
RUNS=21 median_pair "sh -c 'rm -rf $work/dst $work/log && mkdir $work/dst'" \
    "$program -M $work/log $sources $work/dst" "$program $sources $work/dst"
echo "  processor time (user and system): with -M $(millis "$first_cpu") ms, without" \
    "$(millis "$second_cpu") ms (means of 21); ratio $(ratio "$first_cpu" "$second_cpu") x;" \
    "wall time ratio $(ratio "$first" "$second") x"

head -c 268435456 /dev/urandom >"$work/big"
cat "$work/big" >/dev/null
median_pair "rm -f $work/out $work/log" \
    "$program -M $work/log -h sha256 $work/big $work/out" "openssl dgst -sha256 $work/big"
echo "install -M log -h sha256 of a 256 MiB file: $(millis "$first") ms," \
    "openssl dgst -sha256 of it: $(millis "$second") ms (medians of 11);" \
    "ratio $(ratio "$first" "$second") x (aim <= 1.45)"
