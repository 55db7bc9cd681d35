#!/bin/sh
# Root installing into folders that another user (nobody) controls, while
# that user attacks, STRESS_TRIALS times each (default 100); prints the hits:
#   kept: -C -o root -m 4755 over an identical target of theirs, through
#     which they still hold a descriptor; a hit is their bytes in the file
#     that root now owns (a write through a descriptor drops the set-id
#     bits; one through a shared mapping would not).
#   strip: -s while they keep putting a link to a file of root's at the
#     strip program's output name; a hit is root's file chmodded.
#   folder: plain installs (and -S -b) while they swap the target's folder
#     for a link to a folder of root's; a hit is an install whose name
#     operations landed in both folders (root's file removed or backed up,
#     the new file in theirs, or the other way round).
# Needs root, and stress_install_swap_folder (make stress) beside the programs.
# Usage: tests/stress/install_root_steering.sh BINDIR
set -eu
. "$(dirname "$0")/../../bench/lib/common.sh"
trials=${STRESS_TRIALS:-100}
[ "$(id -u)" -eq 0 ] || { echo "$name: needs root"; exit 0; }
chmod 0755 "$work"
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
printf 'contents\n' >"$work/src"
mkdir "$work/root" "$work/n"
chown nobody:nogroup "$work/n"

kept_hits=0
i=0
while [ "$i" -lt "$trials" ]; do
    i=$((i + 1))
    rm -f "$work/n/t" "$work/fifo" "$work/ready"
    cp "$work/src" "$work/n/t" && chown nobody "$work/n/t" && chmod 0644 "$work/n/t"
    mkfifo "$work/fifo" "$work/ready" && chmod 0666 "$work/fifo" "$work/ready"
    as_nobody sh -c "exec 3<>'$work/n/t'; echo >'$work/ready'; read go <'$work/fifo'
        printf evil >&3" &
    holder=$!
    read ready <"$work/ready"
    "$bin/install" -C -o root -g root -m 4755 "$work/src" "$work/n/t" || true
    echo go >"$work/fifo"
    wait "$holder" || true
    if [ "$(stat -c %u "$work/n/t")" = 0 ] && grep -q evil "$work/n/t"; then
        kept_hits=$((kept_hits + 1))
    fi
done
echo "kept: $kept_hits hits in $trials trials"

printf '#!/bin/sh\ncat "$4" >"$2"\nchmod 0755 "$2"\n' >"$work/strip"
chmod 0755 "$work/strip"
printf 'root only\n' >"$work/root/secret"
chmod 0600 "$work/root/secret"
rm -f "$work/stop"
as_nobody sh -c "while [ ! -e '$work/stop' ]; do ln -sf '$work/root/secret' '$work/n/t'; done" \
    2>/dev/null &
attacker=$!
strip_hits=0
i=0
while [ "$i" -lt "$trials" ]; do
    i=$((i + 1))
    STRIPBIN="$work/strip" "$bin/install" -s -m 0644 "$work/src" "$work/n/t" 2>/dev/null || true
    if [ "$(stat -c %a "$work/root/secret")" != 600 ]; then
        strip_hits=$((strip_hits + 1))
        chmod 0600 "$work/root/secret"
    fi
done
touch "$work/stop"
wait "$attacker" || true
echo "strip: $strip_hits hits in $trials trials"

rm -f "$work/stop" "$work/n/t"
mkdir "$work/n/d"
chown nobody:nogroup "$work/n/d"
# Between trials the neighbour pauses with the folder in its place, so the
# files can be reset and judged.
as_nobody "$bin/stress_install_swap_folder" "$work/n/d" "$work/root" "$work/stop" "$work/pause" &
attacker=$!
pause() { touch "$work/pause"; wait_for '[ -e "$work/n/d.paused" ]'; }
resume() { rm -f "$work/pause"; wait_for '[ ! -e "$work/n/d.paused" ]'; }
# Whether a folder holds anything but its old file (and other expected names).
changed() { [ "$(cat "$1/t" 2>/dev/null)" != "$2" ] || [ "$(ls "$1")" != "$3" ]; }
for form in "" "-S -b"; do
    split=0 redirected=0 i=0
    while [ "$i" -lt "$trials" ]; do
        i=$((i + 1))
        pause
        find "$work/root" "$work/n/d" -mindepth 1 ! -name secret -exec rm -f {} +
        printf 'root\n' >"$work/root/t"
        printf 'old\n' >"$work/n/d/t"
        resume
        # shellcheck disable=SC2086 # the form is options or nothing
        "$bin/install" $form "$work/src" "$work/n/d/t" 2>/dev/null || true
        pause
        if changed "$work/root" root "secret
t" && changed "$work/n/d" old t; then
            split=$((split + 1))
        elif changed "$work/root" root "secret
t"; then
            redirected=$((redirected + 1))
        fi
        resume
    done
    echo "folder${form:+ ($form)}: $split hits (split between two folders) in $trials trials;" \
        "$redirected whole installs into the linked folder (a link in place as the path was" \
        "opened is followed)"
done
touch "$work/stop"
rm -f "$work/pause"
wait "$attacker" || true
