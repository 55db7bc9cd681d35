#!/bin/sh
# A 2 GiB sparse file (a few KiB of data) installed against cp of it, into
# the scratch folder's file system and into a tmpfs (/dev/shm): wall time
# (medians) and the blocks the copy takes, for a plain install, -S and
# -h sha256 (which reads the holes as zeros into the digest, where cp has no
# digest to make: its figure is beside cp and sha256sum of the source).
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"
copy=$(command -v cp)

sparse="$work/sparse"
truncate -s 2G "$sparse"
printf 'head' | dd of="$sparse" conv=notrunc status=none
printf 'middle' | dd of="$sparse" bs=1 seek=1073741824 conv=notrunc status=none
printf 'tail' | dd of="$sparse" bs=1 seek=2147483640 conv=notrunc status=none

blocks_kib() {
    du -k "$1" | awk '{ print $1 }'
}

# measure LABEL FOLDER INSTALL-OPTIONS
measure() {
    out="$2/bench-sparse-out"
    median_pair "rm -f $out" "$program $3 $sparse $out" "$copy $sparse $out"
    "$program" $3 "$sparse" "$out"
    mine=$(blocks_kib "$out")
    rm -f "$out"
    "$copy" "$sparse" "$out"
    theirs=$(blocks_kib "$out")
    rm -f "$out"
    echo "install ${3:+$3 }2 GiB sparse file, $1: $(millis "$first") ms, $mine KiB of blocks;" \
        "cp: $(millis "$second") ms, $theirs KiB; ratio $(ratio "$first" "$second") x" \
        "(aim: blocks within 1024 KiB of cp's)"
}

RUNS=${RUNS:-5}
for place in "$work" /dev/shm; do
    [ -d "$place" ] && [ -w "$place" ] || continue
    label=$(df --output=fstype "$place" | tail -1)
    measure "$label" "$place" ""
    measure "$label" "$place" "-S"
done

median_pair "rm -f $work/out" "$program -h sha256 -M $work/log $sparse $work/out" \
    "sh -c 'sha256sum $sparse >/dev/null && $copy $sparse $work/out'"
echo "install -h sha256 2 GiB sparse file: $(millis "$first") ms;" \
    "sha256sum and cp: $(millis "$second") ms; ratio $(ratio "$first" "$second") x"
