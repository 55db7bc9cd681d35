# Shared by the benchmark scripts: source it after `set -eu`, with $1 the
# folder holding the built programs. Sets bin (that folder, absolute) and
# work (a scratch folder removed on exit, together with any supervisor whose
# pid a script left in $work/sup.pid).
name=${0##*/}
bin=$(cd "${1:?usage: bench/$name BINDIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")
cleanup() {
    if [ -s "$work/sup.pid" ]; then
        kill -KILL "-$(cat "$work/sup.pid")" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Polls a shell condition every 0.05 s for at most 10 s.
wait_for() {
    tries=0
    until eval "$1"; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || { echo "$name: timed out: $1" >&2; exit 1; }
        sleep 0.05
    done
}

# small_files DIR: makes DIR with 1,000 files of 2 KiB of random bytes,
# file0 to file999, and prints their paths separated by blanks.
small_files() {
    mkdir "$1"
    i=0
    while [ "$i" -lt 1000 ]; do
        head -c 2048 /dev/urandom >"$1/file$i"
        i=$((i + 1))
    done
    for f in "$1"/*; do printf '%s ' "$f"; done
}

# Instructions a command executes, the process alone (callgrind).
instructions() {
    rm -f "$work/out" "$work/log"
    valgrind --tool=callgrind --trace-children=no --callgrind-out-file=/dev/null \
        "$@" 2>&1 | awk '/Collected :/ { print $NF }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

millis() {
    awk -v t="$1" 'BEGIN { printf "%.1f", t * 1000 }'
}

# median_pair PREPARE FIRST SECOND [SECOND_PREPARE]
# Median wall times (seconds) of two commands over RUNS runs each (11 by
# default), page cache warm, with PREPARE run before every run (SECOND_PREPARE,
# when given, before each run of the second instead): sets first
# and second, and first_cpu and second_cpu, the mean processor time of a
# run, user and system together.
median_pair() {
    hyperfine -N --style none --warmup 2 --runs "${RUNS:-11}" \
        --prepare "$1" --prepare "${4:-$1}" \
        --export-json "$work/times.json" "$2" "$3" >/dev/null
    medians=$(awk -F: '/"median"/ { gsub(/[ ,]/, "", $2); print $2 }' "$work/times.json")
    first=$(echo "$medians" | sed -n 1p)
    second=$(echo "$medians" | sed -n 2p)
    cpu=$(awk -F: '/"user"|"system"/ { gsub(/[ ,]/, "", $2); sum += $2 }
                   /"system"/ { print sum; sum = 0 }' "$work/times.json")
    first_cpu=$(echo "$cpu" | sed -n 1p)
    second_cpu=$(echo "$cpu" | sed -n 2p)
}
