#!/bin/sh
# install at work: a few files placed into a staging folder with owner,
# group and mode, then one of them replaced with a backup kept.
# $1 is the folder holding the built programs.
set -eu
bin=$(cd "${1:?usage: demo/10-install.sh BINDIR}" && pwd)
install="$bin/install"
work=$(mktemp -d "${TMPDIR:-/tmp}/install-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
stage="$work/stage"
# The caller's own names work unprivileged too.
owner=$(id -un)
group=$(id -gn)
# Runs a command that must end with the given status, and says so; any other
# status stops the demonstration.
expect_status() { # status command...
    want=$1; shift
    got=0
    "$@" || got=$?
    if [ "$got" -ne "$want" ]; then
        echo "demo: expected exit status $want, got $got" >&2
        exit 1
    fi
    echo "exit status $got, as expected"
}

echo "== install: files into a staging folder"
mkdir -p "$work/src" "$stage/bin" "$stage/etc"
printf '#!/bin/sh\necho hello\n' >"$work/src/hello"
printf 'greeting=hello\n' >"$work/src/hello.conf"
printf 'first edition\n' >"$work/src/README"

cd "$work"
"$install" -v -o "$owner" -g "$group" -m 0755 src/hello stage/bin
"$install" -v -o "$owner" -g "$group" -m 0644 src/hello.conf src/README stage/etc
echo "-- replacing stage/etc/README, keeping the old one (-b), through a temporary file (-S)"
printf 'second edition\n' >"$work/src/README"
"$install" -v -b -S -m u=rw,go=r src/README stage/etc
echo "-- the staging folder"
ls -l stage/bin stage/etc | sed 's/  */ /g'
echo "-- stage/etc/README now:     $(cat stage/etc/README)"
echo "-- stage/etc/README.old kept: $(cat stage/etc/README.old)"
echo "-- a target name held by a directory is skipped with a warning; the rest goes on,"
echo "   and the run ends with status 1"
printf 'welcome\n' >"$work/src/motd"
mkdir stage/etc/motd
expect_status 1 "$install" -v -m 0644 src/motd src/hello.conf stage/etc
