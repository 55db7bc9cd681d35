#!/bin/sh
# An unprivileged package build: install stages a tree with -U, recording in
# a metadata log the owners, groups and modes it does not apply itself, and
# the archiver packs the tree from that log, so the package carries them.
# $1 is the folder holding the built programs.
set -eu
bin=$(cd "${1:?usage: demo/20-stage.sh BINDIR}" && pwd)
install="$bin/install"
work=$(mktemp -d "${TMPDIR:-/tmp}/stage-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
stage="$work/stage"
log="$work/METALOG"

# Run as root, the staging steps drop to an ordinary account, as a build
# would: nothing below can chown anything.
as_builder=""
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null 2>&1; then
    chown 65534:65534 "$work"
    as_builder="setpriv --reuid=65534 --regid=65534 --clear-groups --"
    # The clone may lie in a folder the builder cannot enter: it runs a copy.
    cp "$install" "$work/install"
    install="$work/install"
    if ! $as_builder test -x "$install"; then
        as_builder=""
    fi
fi
builder() { $as_builder "$@"; }

echo "== install -U: staging a package as $(builder id -un), recording what it cannot apply"
builder mkdir -p "$work/src" "$stage"
builder sh -c 'printf "#!/bin/sh\necho hello\n" >"$1/hello";
               printf "Read me first.\n" >"$1/read me.txt";
               printf "greeting=hello\n" >"$1/hello.conf";
               printf "hello library\n" >"$1/libhello.so.1"' sh "$work/src"
builder touch -d @1700000000 "$work/src/hello" "$work/src/read me.txt" "$work/src/hello.conf" \
    "$work/src/libhello.so.1"

cd "$work"
stageit() { builder "$install" -U -M "$log" -D "$stage" -h sha256 "$@"; }
stageit -v -d -o root -g wheel -m 0755 "$stage/usr/bin" "$stage/usr/lib" "$stage/usr/share/doc/hello"
stageit -v -d -o root -g games -m 0750 "$stage/var/games/hello"
stageit -v -o root -g wheel -m 0555 -p -T package=hello src/hello "$stage/usr/bin"
stageit -v -o root -g wheel -m 0444 -p -T package=hello-doc "src/read me.txt" "$stage/usr/share/doc/hello"
stageit -v -o games -g games -m 0640 -p -T package=hello src/hello.conf "$stage/var/games/hello"
stageit -v -o root -g wheel -m 0444 -p -T package=hello src/libhello.so.1 "$stage/usr/lib"
# The library's short name as a relative symbolic link, so the link still
# holds wherever the tree is unpacked.
stageit -v -o root -g wheel -T package=hello -l rs "$stage/usr/lib/libhello.so.1" "$stage/usr/lib/libhello.so"

echo "-- the metadata log"
cat "$log"
echo "-- on disk every staged file belongs to the builder"
(cd "$stage" && find . -mindepth 1 -printf '%M %u:%g %p\n' | sort -k3)

echo "-- packed from the log with bsdtar, listed: owners and modes as recorded"
# "#mtree" first: without it bsdtar guesses the format, and a path holding
# '=' defeats the guess.
echo "\$ (echo '#mtree'; cat METALOG) | bsdtar -cf hello.tar -C stage @-"
(echo '#mtree'; cat "$log") | bsdtar -cf "$work/hello.tar" -C "$stage" @-
TZ=UTC bsdtar -tvf "$work/hello.tar" | sed 's/  */ /g'
