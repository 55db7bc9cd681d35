#!/bin/sh
# Descriptors the supervisor holds while its child runs: after the first
# start and after 5 restarts (-r). They must be the same: each restart
# makes a new pipe and the old one is closed. $1 is the folder holding the
# built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
starts() { [ -e "$work/starts" ] && wc -l <"$work/starts" || echo 0; }
# Pipes are named without their inode, which is new at every start.
listing() {
    for fd in /proc/"$supervisor"/fd/*; do
        printf '%s %s\n' "${fd##*/}" "$(readlink "$fd" | sed 's/^pipe:.*/pipe/')"
    done | sort -n
}
# The ends of the relay pipe the supervisor holds: the child's standard
# output is the write end, so they share its name. The write end is closed
# right after each fork; until then there are two.
relay_ends() {
    relay=$(readlink "/proc/$(cat "$work/child.pid")/fd/1")
    for fd in /proc/"$supervisor"/fd/*; do
        [ "$(readlink "$fd")" = "$relay" ] && echo "$fd"
    done | wc -l
}

# Each child runs until it is let go through the FIFO.
mkfifo "$work/go"
"$bin/daemon" -r -P "$work/sup.pid" -p "$work/child.pid" -o "$work/out" \
    sh -c "echo x >>'$work/starts'; read line <'$work/go'"
wait_for '[ -s "$work/sup.pid" ] && [ "$(starts)" -eq 1 ]'
supervisor=$(cat "$work/sup.pid")
wait_for '[ "$(relay_ends)" -eq 1 ]'
first=$(listing)
round=1
while [ "$round" -le 5 ]; do
    echo >"$work/go"
    round=$((round + 1))
    wait_for '[ "$(starts)" -eq "$round" ]'
done
wait_for '[ "$(relay_ends)" -eq 1 ]'
last=$(listing)
echo "supervisor descriptors after the first start: $(echo "$first" | wc -l)," \
    "after 5 restarts: $(echo "$last" | wc -l)"
if [ "$first" != "$last" ]; then
    echo "daemon_descriptors.sh: they differ:" >&2
    printf 'first:\n%s\nlast:\n%s\n' "$first" "$last" >&2
    exit 1
fi
