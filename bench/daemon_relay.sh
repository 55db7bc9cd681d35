#!/bin/sh
# Lines per second the relay carries for 100-byte lines into a file, and the
# same stream copied by cat. $1: the folder of the built programs, where the
# benchmark executable is built too. RELAY_LINES changes the stream length.
set -e
bin=${1:?usage: daemon_relay.sh BUILD/bin}
bench="$bin/daemon_relay_bench"
if [ ! -x "$bench" ]; then
    echo "daemon_relay.sh: $bench is not built" >&2
    exit 1
fi
"$bench" "${RELAY_LINES:-1000000}"
