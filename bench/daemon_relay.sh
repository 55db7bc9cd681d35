#!/bin/sh
# Lines per second the relay carries for 100-byte lines into a file, beside
# cat copying the same stream: in-process first, then through the whole
# program (daemon -o file) against a pipe into cat. $1: the folder of the
# built programs, where the benchmark executable is built too. RELAY_LINES
# changes the stream length.
set -e
bin=${1:?usage: daemon_relay.sh BUILD/bin}
bench="$bin/daemon_relay_bench"
lines=${RELAY_LINES:-1000000}
if [ ! -x "$bench" ]; then
    echo "daemon_relay.sh: $bench is not built" >&2
    exit 1
fi
"$bench" "$lines"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
now() { date +%s.%N; }

start=$(now)
"$bin/daemon" -o "$dir/out" -P "$dir/pid" "$bench" --produce "$lines"
# The supervisor removes its pidfile on its way out, once the stream ended.
waited=0
while [ -e "$dir/pid" ]; do
    sleep 0.01
    waited=$((waited + 1))
    if [ "$waited" -gt 60000 ]; then
        echo "daemon_relay.sh: the supervisor did not end" >&2
        exit 1
    fi
done
end=$(now)
size=$(stat -c %s "$dir/out")
if [ "$size" -ne $((lines * 100)) ]; then
    echo "daemon_relay.sh: the output file holds $size bytes, not $((lines * 100))" >&2
    exit 1
fi
program=$(echo "$start $end" | awk -v n="$lines" '{ printf "%.0f", n / ($2 - $1) }')

start=$(now)
"$bench" --produce "$lines" | cat >"$dir/cat"
end=$(now)
cat=$(echo "$start $end" | awk -v n="$lines" '{ printf "%.0f", n / ($2 - $1) }')

echo "daemon -o file, the same stream: $program lines/s"
echo "producer | cat > file:           $cat lines/s"
echo "$program $cat" | awk '{ printf "ratio daemon/cat: %.2f\n", $1 / $2 }'
