#!/bin/sh
# What -C costs when the target is already there. Re-installing an
# identical tree of 1,000 small files with -C against installing it the
# first time, in one install each: instructions (callgrind, the process
# alone), beside installing again without -C; then the system calls each
# file costs (strace -c -f), processor time (the kernel's share included,
# which callgrind does not see) and wall time (several runs, page cache
# warm). Then the extra instructions of install -C
# on one identical small file against install of it, onto a fresh name and
# over an existing target, and what -C costs when the target turns out
# different. Last, -C onto a tree that differs in every file: system calls
# per file beside cp's onto the same tree, and wall time.
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"

sources=$(small_files "$work/src")
mkdir "$work/dst"

# shellcheck disable=SC2086 # the names hold no blanks
first_count=$(instructions "$program" $sources "$work/dst")
# shellcheck disable=SC2086
again_count=$(instructions "$program" -C $sources "$work/dst")
echo "install -C of 1,000 identical files of 2 KiB onto the tree it installed:" \
    "$again_count instructions, the first install: $first_count;" \
    "ratio $(ratio "$again_count" "$first_count") x (aim <= 0.5)"
# shellcheck disable=SC2086
over_count=$(instructions "$program" $sources "$work/dst")
echo "  instructions per file: first $((first_count / 1000)), again with -C $((again_count / 1000))," \
    "again without -C over the same tree $((over_count / 1000))"

# System calls of a command: the count of strace's total line.
system_calls() {
    strace -c -f -o "$work/strace" "$@" >/dev/null
    awk '$NF == "total" { print $4 }' "$work/strace"
}

# What each file adds: the run of all 1,000 less the run of the first alone
# (the start, the folder's walk, the exit), over the other 999. The first
# install starts from an empty folder each time, -C from the whole tree.
rm -rf "$work/dst" && mkdir "$work/dst"
first_one=$(system_calls "$program" "$work/src/file0" "$work/dst")
rm -rf "$work/dst" && mkdir "$work/dst"
# shellcheck disable=SC2086
first_all=$(system_calls "$program" $sources "$work/dst")
again_one=$(system_calls "$program" -C "$work/src/file0" "$work/dst")
# shellcheck disable=SC2086
again_all=$(system_calls "$program" -C $sources "$work/dst")
per_file() {
    awk -v a="$1" -v o="$2" 'BEGIN { printf "%.1f", (a - o) / 999 }'
}
echo "  system calls per file: first $(per_file "$first_all" "$first_one")," \
    "again with -C $(per_file "$again_all" "$again_one")"

# The 1,000 names are spelled out (hyperfine runs no shell). The -C runs
# come after all first installs, onto the tree the last one left. Processor
# time, the kernel's share included, is what leaving a file alone saves:
# callgrind sees none of the copy that the kernel does for the first
# install, but all of the comparison, which -C must do in the process.
RUNS=21 median_pair "sh -c 'rm -rf $work/dst && mkdir $work/dst'" \
    "$program $sources $work/dst" "$program -C $sources $work/dst" true
echo "  processor time (user and system): first $(millis "$first_cpu") ms, again with -C" \
    "$(millis "$second_cpu") ms (means of 21); ratio $(ratio "$second_cpu" "$first_cpu") x (aim <= 0.5)"
echo "  wall time: first $(millis "$first") ms, again with -C $(millis "$second") ms" \
    "(medians of 21); ratio $(ratio "$second" "$first") x"

head -c 4096 /dev/urandom >"$work/small"
fresh=$(instructions "$program" "$work/small" "$work/out")
cp "$work/small" "$work/existing"
replace=$(instructions "$program" "$work/small" "$work/existing")
cp "$work/small" "$work/same"
compare=$(instructions "$program" -C "$work/small" "$work/same")
# Same size, other bytes: -C reads both and then copies after all.
head -c 4096 /dev/urandom >"$work/other"
differ=$(instructions "$program" -C "$work/small" "$work/other")
echo "install -C of one identical 4 KiB file: $compare instructions; install of it onto a fresh" \
    "name: $fresh (-C minus that: $((compare - fresh))), over an existing target: $replace" \
    "(-C minus that: $((compare - replace)))"
echo "install -C over a different 4 KiB file: $differ instructions" \
    "(minus install over an existing target: $((differ - replace)))"

# A tree of the same names and sizes, other bytes in every file: -C reads
# both, then replaces each target. cp writes over the same tree.
others=$(small_files "$work/other_src")
# Each run starts from the first tree installed, so every file differs.
fresh_tree() {
    rm -rf "$work/dst" && mkdir "$work/dst"
    # shellcheck disable=SC2086
    "$program" $sources "$work/dst"
}
fresh_tree
differ_one=$(system_calls "$program" -C "$work/other_src/file0" "$work/dst")
fresh_tree
# shellcheck disable=SC2086
differ_all=$(system_calls "$program" -C $others "$work/dst")
fresh_tree
copy=$(command -v cp)
copy_one=$(system_calls "$copy" "$work/other_src/file0" "$work/dst")
fresh_tree
# shellcheck disable=SC2086
copy_all=$(system_calls "$copy" $others "$work/dst")
echo "install -C of 1,000 files of 2 KiB onto a tree that differs in every file:" \
    "$(per_file "$differ_all" "$differ_one") system calls per file," \
    "cp: $(per_file "$copy_all" "$copy_one") (aim <= 22)"
fresh_tree
# shellcheck disable=SC2086
differ_count=$(instructions "$program" -C $others "$work/dst")
RUNS=21 median_pair "sh -c 'rm -rf $work/dst && mkdir $work/dst && $program $sources $work/dst'" \
    "$program -C $others $work/dst" "$copy $others $work/dst"
echo "  $differ_count instructions; wall time $(millis "$first") ms, cp: $(millis "$second") ms" \
    "(medians of 21); ratio $(ratio "$first" "$second") x"
