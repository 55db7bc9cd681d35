#!/bin/sh
# Resident memory of the supervisor while its child writes 1 GB of 100-byte
# lines through it (to -o /dev/null, so the disk plays no part): VmRSS from
# /proc/PID/status sampled every 0.1 s. Aim: under 1.5 MiB, flat.
# $1 is the folder holding the built programs; DAEMON_BENCH_BYTES changes
# the amount.
set -eu
. "$(dirname "$0")/lib/common.sh"
bytes=${DAEMON_BENCH_BYTES:-1000000000}

line=$(printf '%099d' 0)
"$bin/daemon" -P "$work/sup.pid" -o /dev/null sh -c "yes '$line' | head -c $bytes"
wait_for '[ -s "$work/sup.pid" ]'
supervisor=$(cat "$work/sup.pid")
: >"$work/samples"
# The supervisor removes its pidfile once the stream has ended; give up
# after 10 minutes.
tries=0
while [ -e "$work/sup.pid" ] && [ "$tries" -lt 6000 ]; do
    awk '/^VmRSS:/ { print $2 }' "/proc/$supervisor/status" 2>/dev/null >>"$work/samples" || true
    tries=$((tries + 1))
    sleep 0.1
done
[ ! -e "$work/sup.pid" ] || { echo "daemon_memory.sh: the supervisor did not end" >&2; exit 1; }
awk -v bytes="$bytes" '
    NF { n++; if (n == 1) first = $1; last = $1; if ($1 > max) max = $1; if (min == "" || $1 < min) min = $1 }
    END {
        if (n == 0) { print "daemon_memory.sh: no samples" > "/dev/stderr"; exit 1 }
        printf "supervisor VmRSS relaying %d bytes: %d samples, first %d KiB, last %d KiB, min %d KiB, max %d KiB (aim < 1536 KiB, flat)\n", bytes, n, first, last, min, max
    }' "$work/samples"
