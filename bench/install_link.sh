#!/bin/sh
# Linking one file with install -l against ln: instructions (callgrind, the
# process alone) of a symbolic link (-l s against ln -s) and of a hard link
# (-l h against ln), each made at a name that does not exist yet.
# $1 is the folder holding the built programs.
set -eu
. "$(dirname "$0")/lib/common.sh"
program="$bin/install"
ln=$(command -v ln)

head -c 4096 /dev/urandom >"$work/small"
for kind in s h; do
    if [ "$kind" = s ]; then what="symbolic" ln_form="$ln -s"; else what="hard" ln_form="$ln"; fi
    by_install=$(instructions "$program" -l "$kind" "$work/small" "$work/out")
    # shellcheck disable=SC2086 # the form is a command and its option
    by_ln=$(instructions $ln_form "$work/small" "$work/out")
    echo "install -l $kind (a $what link to one file): $by_install instructions," \
        "${ln_form##*/}: $by_ln; ratio $(ratio "$by_install" "$by_ln") x (aim <= 0.5)"
done
