#!/bin/sh
# The supervisor under abuse, in three runs:
# 1. STRESS_HUPS SIGHUPs (default 1000) with -H while the child writes
#    STRESS_LINES numbered lines (default 3000000) as fast as it can, the
#    output file moved away before every tenth one, and a grandchild holding
#    the pipe all along: every line must be in the files once, whole and in
#    order, and descriptors and resident memory the same after as before.
# 2. A command that exits at once, with -r, for 30 restarts: descriptors and
#    memory flat.
# 3. STRESS_TERMS runs (default 20) stopped by SIGTERM at a random moment
#    while the child writes or waits for its restart: no torn, lost or
#    repeated line.
# Each run ends with a SIGTERM that must remove both pidfiles and leave no
# process behind.
# Usage: tests/stress/daemon_supervisor.sh BINDIR
set -eu
. "$(dirname "$0")/../../bench/lib/common.sh"
lines=${STRESS_LINES:-3000000}
hups=${STRESS_HUPS:-1000}
terms=${STRESS_TERMS:-20}
fail=0

random() { od -An -N2 -tu2 /dev/urandom | tr -d ' '; }
alive() { [ -d "/proc/$1" ] && ! grep -q '^State:.*[ZX]' "/proc/$1/status" 2>/dev/null; }
descriptors() { ls "/proc/$1/fd" | wc -l; }
resident() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
problem() { echo "$name: $*" >&2; fail=1; }

# Lines of stress_lines, one file after the other: counts whole lines,
# torn ones, and lines lost or repeated against the numbering (which
# starts again at 1 after a restart when MODE is "restarts").
# Usage: check_lines MODE FILE...
check_lines() {
    mode=$1
    shift
    awk -v restarts="$mode" '
        {
            n = $2 + 0
            dots = ""
            for (i = n % 61; i > 0; i--) dots = dots "."
            if (NF > 3 || $1 != "L" || $0 != "L " n " " dots) { torn++; next }
            found++
            if (restarts == "restarts" && n == 1) { prev = 1; next }
            if (n <= prev) repeated++
            else if (n > prev + 1) lost += n - prev - 1
            prev = n
        }
        END { printf "%d %d %d %d %d\n", found, torn + 0, lost + 0, repeated + 0, prev }' "$@"
}

# SIGTERM to the supervisor: it must end, remove both pidfiles, and leave
# nothing in its session.
stop_and_check() {
    sup=$1 what=$2
    kill -TERM "$sup"
    wait_for "! alive $sup"
    [ ! -e "$work/sup.pid" ] || problem "$what: the supervisor pidfile stayed"
    [ ! -e "$work/child.pid" ] || problem "$what: the child pidfile stayed"
    # The child that got the forwarded SIGTERM may take a moment to go.
    living() { ps -s "$sup" -o stat= | grep -vc '^Z' || true; }
    tries=0
    while [ "$(living)" -gt 0 ] && [ "$tries" -lt 100 ]; do
        tries=$((tries + 1))
        sleep 0.05
    done
    [ "$(living)" -eq 0 ] || problem "$what: $(living) processes left in the session"
    rm -f "$work/sup.pid"
}

# 1. Hangups while the output flows.
cd "$work"
"$bin/daemon" -H -o "$work/out" -p "$work/child.pid" -P "$work/sup.pid" sh -c \
    "sleep 600 & echo \$! >$work/grandchild.pid; exec $bin/stress_lines $lines hold"
wait_for "[ -s $work/sup.pid ] && [ -s $work/out ] && [ -s $work/grandchild.pid ]"
sup=$(cat "$work/sup.pid")
fds_before=$(descriptors "$sup")
rss_before=$(resident "$sup")
i=0
moves=0
while [ "$i" -lt "$hups" ]; do
    i=$((i + 1))
    if [ $((i % 10)) -eq 0 ]; then
        mv "$work/out" "$work/out.$(printf %04d "$i")" 2>/dev/null && moves=$((moves + 1))
        sleep 0.002
    fi
    kill -HUP "$sup"
done
count_all() { cat "$work"/out.* "$work/out" 2>/dev/null | wc -l; }
tries=0
while [ "$(count_all)" -lt "$lines" ] && [ "$tries" -lt 1200 ]; do
    tries=$((tries + 1))
    sleep 0.1
done
fds_after=$(descriptors "$sup")
rss_after=$(resident "$sup")
files=$(ls "$work"/out* | wc -l)
holding=$(find "$work" -name 'out*' -size +0 | wc -l)
set -- $(check_lines once "$work"/out.* "$work/out")
echo "hangups: $hups SIGHUPs, $moves moves, $files files ($holding with lines); $lines lines written, $1 found whole," \
    "$2 torn, $3 lost, $4 repeated; descriptors $fds_before -> $fds_after," \
    "VmRSS $rss_before -> $rss_after kB"
[ "$1" -eq "$lines" ] && [ "$2" -eq 0 ] && [ "$3" -eq 0 ] && [ "$4" -eq 0 ] && [ "$5" -eq "$lines" ] ||
    problem "lines torn, lost or repeated"
[ "$fds_after" -eq "$fds_before" ] || problem "descriptors changed"
[ "$rss_after" -le $((rss_before + 512)) ] || problem "resident memory grew"
alive "$(cat "$work/grandchild.pid")" || problem "the grandchild holding the pipe is gone"
alive "$sup" || problem "the supervisor is gone"
# The grandchild is the command's own: the supervisor leaves it be.
kill -KILL "$(cat "$work/grandchild.pid")"
stop_and_check "$sup" hangups
rm -f "$work"/out*

# 2. A command that ends at once, restarted every second.
"$bin/daemon" -r -o "$work/out" -p "$work/child.pid" -P "$work/sup.pid" sh -c 'echo "start $$"'
wait_for "[ -s $work/sup.pid ]"
sup=$(cat "$work/sup.pid")
starts() { grep -c '^start ' "$work/out" 2>/dev/null || true; }
# The pid in a pidfile, 0 when it is missing or empty (the child pidfile
# is emptied between children).
pid_in() { pid=$(cat "$1" 2>/dev/null || true); echo "${pid:-0}"; }
# Measured in the delay, when no child is running.
between() { wait_for "[ \$(starts) -ge $1 ]"; wait_for "! alive \$(pid_in $work/child.pid)"; }
between 2
fds_before=$(descriptors "$sup")
rss_before=$(resident "$sup")
tries=0
until [ "$(starts)" -ge 31 ] || [ "$tries" -ge 900 ]; do
    tries=$((tries + 1))
    sleep 0.1
done
between 31
fds_after=$(descriptors "$sup")
rss_after=$(resident "$sup")
pids=$(sort -u "$work/out" | wc -l)
echo "restarts: $(($(starts) - 1)) restarts, $pids distinct child pids; descriptors $fds_before -> $fds_after," \
    "VmRSS $rss_before -> $rss_after kB"
[ "$(starts)" -ge 31 ] || problem "fewer than 30 restarts"
[ "$fds_after" -eq "$fds_before" ] || problem "descriptors changed over the restarts"
[ "$rss_after" -le $((rss_before + 256)) ] || problem "resident memory grew over the restarts"
stop_and_check "$sup" restarts
rm -f "$work"/out*

# 3. SIGTERM at random moments: while the child writes, or during the
# restart delay after it has written everything.
t=0
torn_total=0 lost_total=0 repeated_total=0 found_total=0
while [ "$t" -lt "$terms" ]; do
    t=$((t + 1))
    "$bin/daemon" -r -H -o "$work/out" -p "$work/child.pid" -P "$work/sup.pid" \
        "$bin/stress_lines" 300000
    wait_for "[ -s $work/sup.pid ]"
    sup=$(cat "$work/sup.pid")
    sleep "$(printf '%d.%03d' $(($(random) % 2)) $(($(random) % 1000)))"
    stop_and_check "$sup" "SIGTERM run $t"
    set -- $(check_lines restarts "$work/out")
    found_total=$((found_total + $1)) torn_total=$((torn_total + $2))
    lost_total=$((lost_total + $3)) repeated_total=$((repeated_total + $4))
    rm -f "$work/out"
done
echo "SIGTERM: $terms runs stopped at random moments; $found_total lines found whole," \
    "$torn_total torn, $lost_total lost, $repeated_total repeated"
[ "$torn_total" -eq 0 ] && [ "$lost_total" -eq 0 ] && [ "$repeated_total" -eq 0 ] ||
    problem "lines torn, lost or repeated under SIGTERM"
exit "$fail"
