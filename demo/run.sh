#!/bin/sh
# Runs every demonstration in order; $1 is the folder holding the programs.
set -eu
bin=$(cd "${1:?usage: demo/run.sh BINDIR}" && pwd)
here=$(dirname "$0")
for part in "$here"/[0-9]*.sh; do
    [ -e "$part" ] || continue
    sh "$part" "$bin"
done
