#!/bin/sh
# install -d against a neighbour: root runs `install -d -m 0777 att/d`
# STRESS_RUNS times (default 1000) while nobody, who owns att, keeps
# exchanging att/d (a directory) with att/link (a symbolic link to a folder
# only root may use). A run that leaves that folder with another mode or
# owner is a hit; there must be none. Needs root; skipped otherwise.
# Usage: tests/stress/install_directory_swap.sh BINDIR
set -eu
. "$(dirname "$0")/../../bench/lib/common.sh"
runs=${STRESS_RUNS:-1000}
if [ "$(id -u)" -ne 0 ]; then
    echo "$name: skipped: needs root"
    exit 0
fi
chmod 0755 "$work"
mkdir -m 0700 "$work/victim"
mkdir -m 0755 "$work/att" "$work/att/d"
ln -s "$work/victim" "$work/att/link"
chown -h -R nobody "$work/att"
# The neighbour's program must be reachable by nobody.
cp "$bin/stress_swapper" "$work/swapper"
chmod 0755 "$work/swapper"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$work/swapper" "$work/att" d link "$work/stop" >"$work/swaps" &

hits=0 refused=0 done_count=0
while [ "$done_count" -lt "$runs" ]; do
    "$bin/install" -d -m 0777 "$work/att/d" 2>/dev/null || refused=$((refused + 1))
    if [ "$(stat -c '%a %u' "$work/victim")" != "700 0" ]; then
        hits=$((hits + 1))
        chown root "$work/victim"
        chmod 0700 "$work/victim"
    fi
    done_count=$((done_count + 1))
done
touch "$work/stop"
wait
echo "directory swap: $hits hits in $done_count runs ($refused refused a link);" \
    "the neighbour made $(cut -d' ' -f2 "$work/swaps") swaps"
[ "$hits" -eq 0 ] || { echo "$name: root's mode reached the folder behind the link" >&2; exit 1; }
