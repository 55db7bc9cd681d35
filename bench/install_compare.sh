#!/bin/sh
# What -C saves and what it costs. Re-installing an identical tree of 1,000
# small files with -C against installing it the first time, in one install
# each: wall time (medians of several runs, page cache warm) and
# instructions per file (callgrind, the process alone). Then the extra
# instructions of install -C on one identical small file against install
# of it, onto a fresh name and over an existing target, and what -C costs
# when the target turns out different.
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"

mkdir "$work/src" "$work/dst"
i=0
while [ "$i" -lt 1000 ]; do
    head -c 2048 /dev/urandom >"$work/src/file$i"
    i=$((i + 1))
done
sources=$(for f in "$work"/src/*; do printf '%s ' "$f"; done)

# hyperfine without a shell: the 1,000 names are spelled out.
hyperfine -N --style none --warmup 2 --runs 21 \
    --prepare "sh -c 'rm -rf $work/dst && mkdir $work/dst'" --prepare "true" \
    --export-json "$work/times.json" \
    "$program $sources $work/dst" "$program -C $sources $work/dst" >/dev/null
medians=$(awk -F: '/"median"/ { gsub(/[ ,]/, "", $2); print $2 }' "$work/times.json")
first=$(echo "$medians" | sed -n 1p)
again=$(echo "$medians" | sed -n 2p)
echo "install of 1,000 files of 2 KiB: first $(millis "$first") ms, again with -C $(millis "$again") ms" \
    "(medians of 21); ratio $(ratio "$again" "$first") x (aim <= 0.5)"

rm -rf "$work/dst" && mkdir "$work/dst"
# shellcheck disable=SC2086 # the names hold no blanks
first_count=$(instructions "$program" $sources "$work/dst")
# shellcheck disable=SC2086
again_count=$(instructions "$program" -C $sources "$work/dst")
echo "  instructions per file: first $((first_count / 1000)), again with -C $((again_count / 1000));" \
    "ratio $(ratio "$again_count" "$first_count") x"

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
