#!/bin/sh
# -S under fire: a target replaced STRESS_INSTALLS times (default 2000) by
# three versions of 1.5, 3 and 9 MiB in turn while STRESS_READERS readers
# (default 3) read it in a loop; every tenth install is killed with SIGKILL
# after a random few milliseconds. Every read must be one whole version and
# the name never missing; the only leftovers allowed are the killed runs'
# temporary files, INS@XXXXXX beside the target. At most STRESS_SECONDS
# (default 240) of installing.
# Usage: tests/stress/install_safe_copy.sh BINDIR
set -eu
. "$(dirname "$0")/../../bench/lib/common.sh"
installs=${STRESS_INSTALLS:-2000}
readers=${STRESS_READERS:-3}
limit=${STRESS_SECONDS:-240}

random() { od -An -N2 -tu2 /dev/urandom | tr -d ' '; }

head -c 1572864 /dev/urandom >"$work/v1"
head -c 3145728 /dev/urandom >"$work/v2"
head -c 9437184 /dev/urandom >"$work/v3"
mkdir "$work/dest"
cp "$work/v1" "$work/dest/target"
r=0
while [ "$r" -lt "$readers" ]; do
    r=$((r + 1))
    "$bin/stress_reader" "$work/dest/target" "$work/stop" "$work/v1" "$work/v2" "$work/v3" \
        >"$work/reader.$r" &
done

started=$(date +%s)
done_count=0
killed=0
while [ "$done_count" -lt "$installs" ]; do
    version=$((done_count % 3 + 1))
    if [ $((done_count % 10)) -eq 9 ]; then
        "$bin/install" -S "$work/v$version" "$work/dest/target" 2>/dev/null &
        victim=$!
        sleep "$(printf '0.%03d' $(($(random) % 40)))"
        kill -KILL "$victim" 2>/dev/null || true
        status=0
        wait "$victim" 2>/dev/null || status=$?
        [ "$status" -eq 137 ] && killed=$((killed + 1))
    else
        "$bin/install" -S "$work/v$version" "$work/dest/target"
    fi
    done_count=$((done_count + 1))
    if [ $((done_count % 50)) -eq 0 ] && [ $(($(date +%s) - started)) -ge "$limit" ]; then
        echo "$name: stopped at the time limit of $limit s"
        break
    fi
done
elapsed=$(($(date +%s) - started))
touch "$work/stop"
wait

reads=0 whole=0 torn=0 missing=0
for f in "$work"/reader.*; do
    set -- $(cat "$f")
    reads=$((reads + $2)) whole=$((whole + $4)) torn=$((torn + $6)) missing=$((missing + $8))
done
leftovers=$(ls "$work/dest" | grep -c '^INS@......$' || true)
others=$(ls "$work/dest" | grep -v -e '^INS@......$' -e '^target$' || true)
final=bad
for v in 1 2 3; do
    cmp -s "$work/v$v" "$work/dest/target" && final=ok
done

echo "safe copy: $done_count installs in $elapsed s, $killed killed by SIGKILL;" \
    "$reads reads: $whole whole versions, $torn torn, $missing missing;" \
    "leftovers: $leftovers INS@XXXXXX files beside the target"
fail=0
[ "$torn" -eq 0 ] || { echo "$name: torn reads" >&2; fail=1; }
[ "$missing" -eq 0 ] || { echo "$name: the target name went missing" >&2; fail=1; }
[ "$reads" -gt 0 ] || { echo "$name: the readers read nothing" >&2; fail=1; }
[ "$leftovers" -le "$killed" ] || { echo "$name: more leftovers than killed runs" >&2; fail=1; }
[ -z "$others" ] || { echo "$name: unexpected files: $others" >&2; fail=1; }
[ "$final" = ok ] || { echo "$name: the final target is no version" >&2; fail=1; }
exit "$fail"
