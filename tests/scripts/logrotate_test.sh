#!/bin/sh
# The log rotation stanza of the README (and of daemon.8, which must show the
# same one), run by logrotate against a supervised service that writes
# numbered lines: over three rotations no line is lost or written twice.
# $1: the folder of the built programs, $2: the source tree. Exit 77: skipped.
set -eu
bin=$(cd "${1:?usage: logrotate_test.sh BINDIR SOURCE}" && pwd)
src=$(cd "${2:?usage: logrotate_test.sh BINDIR SOURCE}" && pwd)
logrotate=$(command -v logrotate || echo /usr/sbin/logrotate)
if [ ! -x "$logrotate" ]; then
    echo "SKIP: logrotate is not installed (tools/deps.sh check installs it)"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/logrotate.XXXXXX")
cleanup() {
    if [ -s "$work/web-supervisor.pid" ]; then
        kill -KILL "-$(cat "$work/web-supervisor.pid")" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
. "$src/tests/scripts/lib/common.sh"

sed -n '/^    \/var\/log\/web.log {$/,/^    }$/p' "$src/README.md" | sed 's/^    //' >"$work/readme.stanza"
sed -n '/^\/var\/log\/web.log {$/,/^}$/p' "$src/man/man8/daemon.8" >"$work/page.stanza"
[ -s "$work/readme.stanza" ] || fail "no stanza for /var/log/web.log in README.md"
cmp -s "$work/readme.stanza" "$work/page.stanza" ||
    fail "the stanzas of README.md and daemon.8 differ: $(diff "$work/readme.stanza" "$work/page.stanza")"
grep -q 'kill -HUP' "$work/readme.stanza" || fail "the stanza sends no SIGHUP"
# The same stanza with the paths of this scratch folder; logrotate wants its
# configuration writable by its owner alone.
sed -e "s|/var/log/web.log|$work/web.log|" -e "s|/run/web-supervisor.pid|$work/web-supervisor.pid|" \
    "$work/readme.stanza" >"$work/web.conf"
chmod 0644 "$work/web.conf"

# The service numbers its lines until it is told to stop, then ends; without
# -r the supervisor relays what is left and exits.
service='i=0; while [ ! -e stop ]; do i=$((i+1)); echo "$i"; [ $((i % 100)) -ne 0 ] || sleep 0.01; done; echo end'
cd "$work"
"$bin/daemon" -f -H -P "$work/web-supervisor.pid" -o "$work/web.log" sh -c "cd '$work' && $service"
wait_for '[ -s web-supervisor.pid ] && [ "$(wc -l <web.log)" -ge 500 ]'
for round in 1 2 3; do
    "$logrotate" -f -s "$work/state" "$work/web.conf" || fail "logrotate failed in round $round"
    [ -e web.log.1 ] || fail "round $round rotated nothing"
    # The reopen makes a new file; more lines in it show the service went on.
    wait_for '[ -e web.log ] && [ "$(wc -l <web.log 2>/dev/null || echo 0)" -ge 500 ]'
done
touch stop
wait_for '[ ! -e web-supervisor.pid ]'

[ -e web.log.3.gz ] && [ -e web.log.2.gz ] && [ -e web.log.1 ] ||
    fail "not the files three rotations with delaycompress leave: $(ls)"
[ ! -e web.log.4.gz ] || fail "a fourth rotation: $(ls)"
[ "$(stat -c %a web.log)" = 600 ] || fail "the reopened file has mode $(stat -c %a web.log)"
{ gzip -dc web.log.3.gz web.log.2.gz; cat web.log.1 web.log; } >all
last=$(grep -c '^[0-9]*$' all)
[ "$(tail -n 1 all)" = end ] || fail "the last line is not the service's end: $(tail -n 2 all)"
awk -v last="$last" '
    $0 == "end" { next }
    $0 != NR { printf "line %d holds %s\n", NR, $0; bad = 1; exit }
    END { if (!bad && NR != last + 1) { print "lines counted twice"; bad = 1 } exit bad }
' all || fail "lines lost or duplicated across the rotations"
echo "ok: $last numbered lines over four files, none lost or repeated"
