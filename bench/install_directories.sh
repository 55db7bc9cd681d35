#!/bin/sh
# install -d of a path of four new folders against mkdir -p of it:
# instructions (callgrind, the process alone), and the system calls each
# makes (strace -c), once for the new path and once more for the path that
# now exists. The walk opens, examines and closes each component.
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"
mkdir_p="$(command -v mkdir) -p"

# System calls a command makes, the process alone.
calls() {
    strace -c -o "$work/calls" "$@" >/dev/null
    awk '$NF == "total" { print $4 }' "$work/calls"
}

cd "$work"
by_install=$(instructions "$program" -d a/b/c/d)
rm -rf a
# shellcheck disable=SC2086 # the form is a command and its option
by_mkdir=$(instructions $mkdir_p a/b/c/d)
rm -rf a
echo "install -d a/b/c/d (four new folders): $by_install instructions, mkdir -p: $by_mkdir;" \
    "ratio $(ratio "$by_install" "$by_mkdir") x (aim <= 0.5)"
if command -v strace >/dev/null; then
    new_install=$(calls "$program" -d a/b/c/d)
    old_install=$(calls "$program" -d a/b/c/d)
    rm -rf a
    # shellcheck disable=SC2086
    new_mkdir=$(calls $mkdir_p a/b/c/d)
    # shellcheck disable=SC2086
    old_mkdir=$(calls $mkdir_p a/b/c/d)
    echo "install -d a/b/c/d system calls: $new_install new, $old_install existing;" \
        "mkdir -p: $new_mkdir new, $old_mkdir existing"
fi
