#!/bin/sh
# CPU time the supervisor uses while its child sits idle for 5 s: it never
# polls, so utime + stime (clock ticks, /proc/PID/stat fields 14 and 15)
# should not move. $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
# Fields after the command name, so a title with blanks cannot shift them.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }

"$bin/daemon" -P "$work/sup.pid" -p "$work/child.pid" -o "$work/out" sleep 30
wait_for '[ -s "$work/sup.pid" ] && [ -s "$work/child.pid" ]'
supervisor=$(cat "$work/sup.pid")
before=$(cpu_ticks "$supervisor")
sleep 5
after=$(cpu_ticks "$supervisor")
echo "supervisor CPU over 5 s of an idle child: $((after - before)) ticks" \
    "(utime+stime, $(getconf CLK_TCK)/s; aim 0), $before ticks spent starting"
