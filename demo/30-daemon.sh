#!/bin/sh
# daemon at work: a small service runs detached under a supervisor that keeps
# both pidfiles, appends the service's output to a log file, starts it again
# when it ends, reopens the log on SIGHUP (log rotation) and stops it on
# SIGTERM. $1 is the folder holding the built programs.
set -eu
bin=$(cd "${1:?usage: demo/30-daemon.sh BINDIR}" && pwd)
daemon="$bin/daemon"
work=$(mktemp -d "${TMPDIR:-/tmp}/daemon-demo.XXXXXX")

# Whatever happens, nothing started here outlives the demo: the supervisor
# leads its own process group, which also holds the service.
cleanup() {
    if [ -s "$work/sup.pid" ]; then
        kill -KILL "-$(cat "$work/sup.pid")" 2>/dev/null || true
    fi
    if [ -s "$work/svc.pid" ]; then
        kill -KILL "$(cat "$work/svc.pid")" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Polls a shell condition every 0.1 s for at most 10 s.
wait_for() {
    tries=0
    until eval "$1"; do
        tries=$((tries + 1))
        if [ "$tries" -ge 100 ]; then
            echo "demo: timed out waiting for: $1" >&2
            exit 1
        fi
        sleep 0.1
    done
}
lines() { grep -c "$1" "$2" 2>/dev/null || true; }
show_processes() {
    ps -o pid=,ppid=,args= -p "$(cat sup.pid)" -p "$(cat svc.pid)" | sed 's/^ */   /'
}

cd "$work"
# The service: five ticks, then it ends; -r starts it again a second later.
service='echo "service $$ started"; i=0; while [ $i -lt 5 ]; do i=$((i+1)); echo "tick $i"; sleep 0.2; done'

echo "== daemon: a service under supervision"
echo "\$ daemon -P sup.pid -p svc.pid -o svc.log -H -r -t ticker sh -c '...'"
"$daemon" -P sup.pid -p svc.pid -o svc.log -H -r -t ticker sh -c "$service"
echo "-- the invoking command returned $? at once; the supervisor runs detached"
wait_for '[ -s sup.pid ] && [ -s svc.pid ] && [ "$(lines started svc.log)" -ge 1 ]'
echo "-- sup.pid holds $(cat sup.pid) (the supervisor), svc.pid holds $(cat svc.pid) (the service)"
ls -l sup.pid svc.pid svc.log | awk '{ print "   " $1, $NF }'
echo "-- the supervisor's title names its child:"
show_processes

first=$(cat svc.pid)
echo "-- waiting for the service to end and be started again"
wait_for '[ "$(lines started svc.log)" -ge 2 ] && [ "$(cat svc.pid)" != "$first" ]'
echo "-- svc.pid now holds $(cat svc.pid):"
show_processes
echo "-- svc.log so far:"
sed 's/^/   /' svc.log

echo "-- rotating the log: mv svc.log svc.log.1; kill -HUP supervisor"
mv svc.log svc.log.1
kill -HUP "$(cat sup.pid)"
wait_for '[ -s svc.log ]'
wait_for '[ "$(lines tick svc.log)" -ge 2 ]'
echo "-- svc.log is a new file, mode $(ls -l svc.log | cut -c1-10):"
sed 's/^/   /' svc.log
echo "-- svc.log.1 ends with: $(tail -n 1 svc.log.1)"

echo "-- stopping: kill -TERM supervisor (forwarded to the service)"
supervisor=$(cat sup.pid)
service_pid=$(cat svc.pid)
kill -TERM "$supervisor"
wait_for '[ ! -e sup.pid ] && [ ! -e svc.pid ]'
wait_for '! kill -0 "$supervisor" 2>/dev/null && ! kill -0 "$service_pid" 2>/dev/null'
echo "-- supervisor and service are gone, and both pidfiles with them:"
ls
