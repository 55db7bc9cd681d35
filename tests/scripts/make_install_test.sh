#!/bin/sh
# make install into scratch folders, with the programs already built: the
# layout and modes, the names BINDIR, MANDIR and PROGRAM_PREFIX give, and an
# unprivileged run with METALOG whose log bsdtar packs with root as owner.
# $1: the folder of the built programs ($(BUILD)/bin), $2: the source tree.
set -eu
bin=$(cd "${1:?usage: make_install_test.sh BINDIR SOURCE}" && pwd)
src=$(cd "${2:?usage: make_install_test.sh BINDIR SOURCE}" && pwd)
build=$(dirname "$bin")
work=$(mktemp -d "${TMPDIR:-/tmp}/make-install.XXXXXX")
copy=""
cleanup() { rm -rf "$work" ${copy:+"$copy"}; }
trap cleanup EXIT

. "$src/tests/scripts/lib/common.sh"
expect_file() { # path mode original
    [ -f "$1" ] || fail "$1 missing"
    [ "$(stat -c %a "$1")" = "$2" ] || fail "$1: mode $(stat -c %a "$1"), not $2"
    cmp -s "$1" "$3" || fail "$1 differs from $3"
}
expect_folder() {
    [ -d "$1" ] || fail "$1 missing"
    [ "$(stat -c %a "$1")" = 755 ] || fail "$1: mode $(stat -c %a "$1"), not 755"
}

echo "-- make install DESTDIR=scratch"
make -s -C "$src" install-files BUILD="$build" DESTDIR="$work/root" >"$work/out"
root=$work/root/usr/local
expect_folder "$root/bin"
expect_folder "$root/share/man/man1"
expect_folder "$root/share/man/man8"
expect_file "$root/bin/install" 755 "$bin/install"
expect_file "$root/bin/daemon" 755 "$bin/daemon"
expect_file "$root/share/man/man1/install.1" 444 "$src/man/man1/install.1"
expect_file "$root/share/man/man8/daemon.8" 444 "$src/man/man8/daemon.8"
[ "$(find "$work/root" -type f | wc -l)" -eq 4 ] || fail "more than the four files: $(find "$work/root")"
grep -q "^install: $bin/install -> $root/bin/install\$" "$work/out" || fail "no verbose line: $(cat "$work/out")"

echo "-- make install PROGRAM_PREFIX=my- BINDIR=/opt/t/bin MANDIR=/opt/t/man, then again over it"
for round in 1 2; do
    make -s -C "$src" install-files BUILD="$build" DESTDIR="$work/prefixed" PROGRAM_PREFIX=my- \
        BINDIR=/opt/t/bin MANDIR=/opt/t/man >/dev/null
done
t=$work/prefixed/opt/t
expect_file "$t/bin/my-install" 755 "$bin/install"
expect_file "$t/bin/my-daemon" 755 "$bin/daemon"
expect_file "$t/man/man1/my-install.1" 444 "$src/man/man1/install.1"
expect_file "$t/man/man8/my-daemon.8" 444 "$src/man/man8/daemon.8"
[ "$(find "$work/prefixed" -type f | wc -l)" -eq 4 ] || fail "left over: $(find "$work/prefixed" -type f)"

echo "-- make install METALOG=log DESTDIR=stage, unprivileged"
# As root, the run drops to nobody, from a copy of what it needs in a folder
# nobody can enter: the clone itself may sit in a private home folder.
as_user=""
tree=$src
builddir=$build
out=$work/meta
if [ "$(id -u)" -eq 0 ]; then
    copy=$(mktemp -d /tmp/make-install-copy.XXXXXX)
    chmod 755 "$copy"
    cp -R "$src/Makefile" "$src/tools" "$src/man" "$copy/"
    mkdir -p "$copy/b/bin" "$copy/out"
    cp "$bin/install" "$bin/daemon" "$copy/b/bin/"
    chown 65534:65534 "$copy/out"
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups --"
    tree=$copy
    builddir=$copy/b
    out=$copy/out
fi
mkdir -p "$out"
$as_user make -s -C "$tree" install-files BUILD="$builddir" DESTDIR="$out/stage" METALOG="$out/METALOG" >/dev/null
log=$out/METALOG
[ "$(wc -l <"$log")" -eq 11 ] || fail "the log has not eleven lines: $(cat "$log")"
grep -v ' uname=root gname=root ' "$log" && fail "lines without root as owner"
grep -q '^\./usr/local/bin/install type=file uname=root gname=root mode=0755 size=[0-9]* sha256=[0-9a-f]\{64\}$' "$log" ||
    fail "no line for the program: $(cat "$log")"
grep -q '^\./usr/local/share/man/man8/daemon.8 type=file uname=root gname=root mode=0444 ' "$log" ||
    fail "no line for the page: $(cat "$log")"
# Every folder from the top of the prefix down, once each, before what it holds.
folders=$(grep ' type=dir ' "$log" | cut -d' ' -f1 | tr '\n' ' ')
[ "$folders" = "./usr ./usr/local ./usr/local/bin ./usr/local/share ./usr/local/share/man ./usr/local/share/man/man1 ./usr/local/share/man/man8 " ] ||
    fail "not every folder, or out of order: $folders"
grep -q '^\./usr/local/share/man/man1 type=dir uname=root gname=root mode=0755$' "$log" ||
    fail "no line for the folder: $(cat "$log")"
owner=$(stat -c %u "$out/stage/usr/local/bin/install")
[ "$owner" = "$(${as_user:-env} id -u)" ] || fail "the staged file was given to $owner"

(echo '#mtree'; cat "$log") | bsdtar -cf "$work/pkg.tar" -C "$out/stage" @-
listing=$(bsdtar -cf - --format=mtree --options='!all,uname,gname,mode,type' "@$work/pkg.tar" | grep -v '^#')
[ "$(echo "$listing" | wc -l)" -eq 11 ] || fail "the archive has not eleven entries: $listing"
echo "$listing" | grep -v 'uname=root' && fail "entries not owned by root"
echo "$listing" | grep -q '^\./usr/local/bin/install .*mode=755' || fail "program mode: $listing"
echo "$listing" | grep -q '^\./usr/local/share/man/man1/install.1 .*mode=444' || fail "page mode: $listing"
echo "$listing" | grep -q '^\./usr .*uname=root.*type=dir' || fail "no entry for the top folder: $listing"

echo "ok"
