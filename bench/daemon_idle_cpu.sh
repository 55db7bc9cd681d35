#!/bin/sh
# CPU time the supervisor uses while its child sits idle for 5 s: it never
# polls, so utime + stime (clock ticks, /proc/PID/stat fields 14 and 15)
# should not move. $1 is the folder holding the built programs.
set -eu
bin=$(cd "${1:?usage: bench/daemon_idle_cpu.sh BINDIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/daemon-bench.XXXXXX")
cleanup() {
    [ -s "$work/sup.pid" ] && kill -KILL "-$(cat "$work/sup.pid")" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {
    tries=0
    until eval "$1"; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || { echo "daemon_idle_cpu.sh: timed out: $1" >&2; exit 1; }
        sleep 0.05
    done
}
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
