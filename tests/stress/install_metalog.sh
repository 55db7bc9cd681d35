#!/bin/sh
# The metadata log under load: STRESS_WRITERS writers (default 32) each
# install STRESS_ENTRIES objects (default 100) into one log, directories or
# files; each entry's tags field names its writer and number and carries a
# padding of a stated length, up to nearly 64 KiB. Every third install is killed
# with SIGKILL after a random moment, and STRESS_WRITER_KILLS writers
# (default 4) are killed outright, install and all. Every line must be
# whole, every entry whose install finished must be there exactly once, and
# bsdtar must read the whole log.
# Usage: tests/stress/install_metalog.sh BINDIR
set -eu
. "$(dirname "$0")/../../bench/lib/common.sh"
writers=${STRESS_WRITERS:-32}
entries=${STRESS_ENTRIES:-100}
writer_kills=${STRESS_WRITER_KILLS:-4}

random() { od -An -N4 -tu4 /dev/urandom | tr -d ' '; }

mkdir "$work/stage" "$work/done"
echo "contents" >"$work/src"
started=$(date +%s)
w=0
while [ "$w" -lt "$writers" ]; do
    w=$((w + 1))
    # Lines stay under 64 KiB, the longest line bsdtar's reader takes ("Line
    # too long" and no entry read otherwise); the rest of a line is < 100 bytes.
    len=$(($(random) % 65400))
    tag="w$w.n{}.len$len.$(printf "%${len}s" | tr ' ' x).end"
    if [ $((w % 2)) -eq 0 ]; then
        set -- -d -M "$work/log" -D "$work/stage" -T "$tag" "$work/stage/d-w$w-n{}"
    else
        set -- -M "$work/log" -D "$work/stage" -T "$tag" "$work/src" "$work/stage/f-w$w-n{}"
    fi
    # A session each, so that one kill takes the writer and its install.
    setsid "$bin/stress_kill_runs" "$entries" 3 3000 "$bin/install" "$@" \
        >"$work/done/$w" 2>"$work/killed.$w" &
    echo $! >>"$work/writers"
done
k=0
while [ "$k" -lt "$writer_kills" ]; do
    k=$((k + 1))
    sleep "$(printf "0.%03d" $(($(random) % 100)))"
    victim=$(sed -n "$(($(random) % writers + 1))p" "$work/writers")
    kill -KILL "-$victim" 2>/dev/null || true
done
wait || true
elapsed=$(($(date +%s) - started))
# The installs' own warnings share these files: only the "killed N" line
# that a writer prints at its end counts, and a writer killed outright
# never prints it.
killed=$(cat "$work"/killed.* | awk '$1 == "killed" { n += $2 } END { print n + 0 }')
writers_ended=$(cat "$work"/killed.* | grep -c '^killed ' || true)
writers_killed=$((writers - writers_ended))

lines=$(wc -l <"$work/log")
# A whole line: its path names the writer and number its tags carry, and the
# padding is as long as stated.
bad=$(awk '
    {
        path = $1; tags = $NF
        ok = (NF == 4 || NF == 5) && match(tags, /^tags=w[0-9]+\.n[0-9]+\.len[0-9]+\.x*\.end$/)
        split(substr(tags, 6), part, ".")
        id = part[1] "-" part[2]
        ok = ok && (path == "./d-" id || path == "./f-" id)
        ok = ok && length(part[4]) == substr(part[3], 4) + 0
        if (!ok) { print "torn line " NR ": " substr($0, 1, 100); next }
        if (seen[id]++) print "line " NR " repeats " id
    }' "$work/log" | tee "$work/bad" | wc -l)
head -5 "$work/bad" >&2
# Every finished install is in the log.
lost=$(for f in "$work"/done/*; do sed "s/^done /w${f##*/}-n/" "$f"; done | awk -v logfile="$work/log" '
    BEGIN { while ((getline line < logfile) > 0) { split(line, f, " "); logged[substr(f[1], 5)] = 1 } }
    !($0 in logged) { print "lost: " $0 > "/dev/stderr"; n++ }
    END { print n + 0 }')
finished=$(cat "$work"/done/* | wc -l)
{ echo "#mtree"; cat "$work/log"; } >"$work/manifest"
read_back=$(cd "$work/stage" && bsdtar -tf "$work/manifest" | wc -l)

echo "metadata log: $writers writers ($writers_killed killed outright), $killed installs killed," \
    "$elapsed s; $lines lines, $finished finished installs, $bad torn or repeated, $lost lost;" \
    "bsdtar read $read_back entries"
fail=0
[ "$bad" -eq 0 ] || fail=1
[ "$lost" -eq 0 ] || fail=1
[ "$read_back" -eq "$lines" ] || { echo "$name: bsdtar read $read_back of $lines" >&2; fail=1; }
exit "$fail"
