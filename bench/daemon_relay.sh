#!/bin/sh
# Lines per second that `daemon -o FILE` carries from a child writing as fast
# as it can, beside s6-log (the reference; left out when it is not
# installed) and cat (the limit) reading the same stream, for 100-, 10- and
# 4000-byte lines; every file must hold exactly the stream. Then the relay
# alone, in-process, against cat. The files are on tmpfs (/dev/shm), so the
# disk is not what is measured.
# $1: the folder of the built programs, where the benchmark executable is
# built too. RELAY_BYTES: the size of each stream (default 100000000).
set -eu
TMPDIR=${TMPDIR:-/dev/shm}
export TMPDIR
. "$(dirname "$0")/lib/common.sh"
bench="$bin/daemon_relay_bench"
bytes=${RELAY_BYTES:-100000000}
if [ ! -x "$bench" ]; then
    echo "$name: $bench is not built" >&2
    exit 1
fi
fs=$(stat -f -c %T "$work")
[ "$fs" = tmpfs ] || echo "$name: $work is on $fs, not tmpfs"
command -v s6-log >/dev/null || echo "$name: s6-log is not installed (tools/deps.sh bench)"

for length in 100 10 4000; do
    "$bench" --programs "$bin/daemon" "$work" "$length" $((bytes / length))
    echo
done
"$bench" 100 $((bytes / 100))
