#!/bin/sh
# make install: puts both programs and both manual pages in place with the
# install that was just built.
# Usage: tools/install.sh BUILD_BIN_DIR, with DESTDIR, BINDIR, MANDIR,
# PROGRAM_PREFIX and METALOG in the environment (as the Makefile passes them).
set -eu
bin=$(cd "${1:?usage: tools/install.sh BUILD_BIN_DIR}" && pwd)
here=$(cd "$(dirname "$0")/.." && pwd)
: "${DESTDIR=}" "${PROGRAM_PREFIX=}" "${METALOG=}"
: "${BINDIR:?}" "${MANDIR:?}"

# A package build (METALOG given) changes no owner: the log records root
# for the archiver, with paths relative to DESTDIR.
put() {
    if [ -n "$METALOG" ]; then
        "$bin/install" -v -U -M "$METALOG" -D "$DESTDIR" -o root -g root "$@"
    else
        "$bin/install" -v "$@"
    fi
}

# Outside a package build a folder that exists keeps its owner and mode,
# which -d would reset.
folder() {
    if [ -n "$METALOG" ]; then
        record_folders "$1"
    elif [ ! -d "$DESTDIR$1" ]; then
        put -d -m 0755 "$DESTDIR$1"
    fi
}

# A package build logs every folder of the path, from the top of the prefix
# down, each once: an archive packed from the log has an entry for each, with
# root as owner, and none is left to the archiver's defaults.
recorded="
"
record_folders() {
    set -- "$(printf '%s' "$1" | sed 's|/*$||')"
    [ -n "$1" ] || return 0
    case "$recorded" in *"
$1
"*) return 0 ;; esac
    case "$1" in */*) record_folders "${1%/*}" ;; esac
    put -d -m 0755 "$DESTDIR$1"
    recorded="$recorded$1
"
}

folder "$BINDIR"
folder "$MANDIR/man1"
folder "$MANDIR/man8"
bindir=$DESTDIR$BINDIR
man1=$DESTDIR$MANDIR/man1
man8=$DESTDIR$MANDIR/man8
put -S -m 0755 -h sha256 "$bin/install" "$bindir/${PROGRAM_PREFIX}install"
put -S -m 0755 -h sha256 "$bin/daemon" "$bindir/${PROGRAM_PREFIX}daemon"
put -S -m 0444 -h sha256 "$here/man/man1/install.1" "$man1/${PROGRAM_PREFIX}install.1"
put -S -m 0444 -h sha256 "$here/man/man8/daemon.8" "$man8/${PROGRAM_PREFIX}daemon.8"
