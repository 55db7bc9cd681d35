#!/bin/sh
# The README's manifest recipe, packing and verifier commands, taken from the
# README itself (install.1 must give the same ones) and run on a tree that an
# unprivileged packager staged: bsdtar packs every entry, the folders the
# recipe adds included, with the owner, group and mode of the log or of the
# recipe, whatever the packager's umask, and the verifier reports exactly
# the differences the README names.
# $1: the folder of the built programs, $2: the source tree. Exit 77: skipped.
set -eu
bin=$(cd "${1:?usage: staged_manifest_test.sh BINDIR SOURCE}" && pwd)
src=$(cd "${2:?usage: staged_manifest_test.sh BINDIR SOURCE}" && pwd)
. "$src/tests/scripts/lib/common.sh"
skip() { echo "SKIP: $*"; exit 77; }
command -v bsdtar >/dev/null 2>&1 || skip "bsdtar is not installed (tools/deps.sh check installs it)"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (tools/deps.sh check installs it)"

# What this script writes the packager must read, whatever umask it got.
umask 022
# As root the packager is nobody, working in a folder of /tmp with its own
# copy of the program: the clone may sit in a home folder nobody can enter.
as_user=""
base=${TMPDIR:-/tmp}
if [ "$(id -u)" -eq 0 ]; then
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups --"
    base=/tmp
fi
work=$(mktemp -d "$base/staged-manifest.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$bin/install" "$work/install"
$as_user test -x "$work/install" || skip "the packager cannot reach $work"

echo "-- the commands as README.md and install.1 print them"
# The first block of the document from a line that begins with first to one
# that ends with last, or the first such line alone when last is empty.
block() { # first, last
    if [ -z "$2" ]; then
        sed -n "\\%^$1%{p;q}"
    else
        sed -n "\\%^$1%,\\%$2\$%{p;\\%$2\$%q}"
    fi
}
extract() { # name, first, last
    sed -n 's/^    //p' "$src/README.md" | block "$2" "$3" >"$work/$1"
    sed -e 's/^\.Dl //' -e 's/\\e/\\/g' -e 's/\\&//g' "$src/man/man1/install.1" |
        block "$2" "$3" >"$work/$1.page"
    [ -s "$work/$1" ] || fail "README.md gives no $1"
    cmp -s "$work/$1" "$work/$1.page" ||
        fail "README.md and install.1 give other $1 commands: $(diff "$work/$1" "$work/$1.page")"
    # The commands name the stage /stage; here it is the folder beside the log.
    sed -i 's| /stage| stage|g' "$work/$1"
}
extract recipe "awk -v added=" ">manifest"
extract pack "(echo '#mtree'; cat manifest)" ""
extract check-root "mtree -f manifest -p /stage" ""
extract check-unprivileged "sed -e 's/ uname=" ""
[ "$(wc -l <"$work/recipe")" -eq 6 ] || fail "the recipe is not the six lines of the README: $(cat "$work/recipe")"

# Every member of an archive: name, type, mode, owner and group names.
list_archive() {
    python3 -c '
import sys, tarfile
with tarfile.open(sys.argv[1]) as archive:
    for m in sorted(archive.getmembers(), key=lambda m: m.name):
        kind = "link" if m.issym() else "dir" if m.isdir() else "file" if m.isfile() else "other"
        print(m.name, kind, "%04o" % m.mode, m.uname, m.gname, sep=" | ")
' "$1"
}

# The verifier's report as "path: difference" lines, sorted: it walks the
# disk in no fixed order, and puts a short name's first difference on the
# name's own line.
differences() {
    awk '/^\t/ { sub(/^\t+/, ""); print path ": " $0; next }
         { path = $0; sub(/:.*/, "", path); rest = substr($0, length(path) + 2)
           gsub(/^[ \t]+|[ \t]+$/, "", rest); if (rest != "") print path ": " rest }' "$1" | LC_ALL=C sort
}

# A packager's stage: folders made with -d and -m, files with a digest and
# a set-user-id bit, a symbolic link, a name with a space, folders that only
# -d's path creation made and the log does not record, a file logged twice
# (the last line counts) and a folder logged after what it holds.
stage_tree() { # folder, umask, install options
    out=$1
    mkdir "$out"
    [ -z "$as_user" ] || chown 65534:65534 "$out"
    $as_user sh -c '
        set -eu
        umask "$2"
        cd "$1"
        printf "#!/bin/sh\necho hi\n" >prog
        echo doc >README
        i=$3 o=$4
        put() { "$i" $o -M METALOG -D stage -o root -g root "$@"; }
        put -d -m 0750 stage/usr/libexec/tool
        put -m 0555 -h sha256 prog stage/usr/libexec/tool/
        put -m 04755 prog stage/usr/libexec/tool/suid
        put -d -m 0755 stage/usr/share/doc/tool
        put -m 0444 README "stage/usr/share/doc/tool/read me"
        put -l s tool/prog stage/usr/libexec/prog-link
        put -d -m 0700 "stage/opt/my pkg/lib"
        put -m 0440 README "stage/usr/share/doc/tool/read me"
        put -d -m 0711 stage/usr/share
    ' sh "$out" "$2" "$work/install" "$3"
}

# The folder lines the recipe adds are root's with mode 0755; everything
# else is as logged.
expected_archive='. | dir | 0755 | root | root
./opt | dir | 0755 | root | root
./opt/my pkg | dir | 0755 | root | root
./opt/my pkg/lib | dir | 0700 | root | root
./usr | dir | 0755 | root | root
./usr/libexec | dir | 0755 | root | root
./usr/libexec/prog-link | link | 0755 | root | root
./usr/libexec/tool | dir | 0750 | root | root
./usr/libexec/tool/prog | file | 0555 | root | root
./usr/libexec/tool/suid | file | 4755 | root | root
./usr/share | dir | 0711 | root | root
./usr/share/doc | dir | 0755 | root | root
./usr/share/doc/tool | dir | 0755 | root | root
./usr/share/doc/tool/read me | file | 0440 | root | root'

# What the verifier cannot find on an unprivileged stage, by umask.
expected_022='opt/my pkg/lib: permissions (0700, 0755)
usr/libexec/prog-link: permissions (0755, 0777)
usr/libexec/tool/suid: permissions (04755, 0755)
usr/libexec/tool: permissions (0750, 0755)
usr/share: permissions (0711, 0755)'
expected_077='.: permissions (0755, 0700)
opt/my pkg: permissions (0755, 0700)
opt: permissions (0755, 0700)
usr/libexec/prog-link: permissions (0755, 0777)
usr/libexec/tool/suid: permissions (04755, 0755)
usr/libexec/tool: permissions (0750, 0700)
usr/libexec: permissions (0755, 0700)
usr/share/doc/tool: permissions (0755, 0700)
usr/share/doc: permissions (0755, 0700)
usr/share: permissions (0711, 0700)
usr: permissions (0755, 0700)'

for mask in 022 077; do
    echo "-- staged unprivileged under umask $mask, packed from the manifest"
    out=$work/stage-$mask
    stage_tree "$out" "$mask" -U
    [ "$(stat -c %u "$out/stage/usr/libexec/tool/prog")" = "$(${as_user:-env} id -u)" ] ||
        fail "the staged file is not the packager's"
    $as_user sh -c 'cd "$1" && sh "$2" && sh "$3"' sh "$out" "$work/recipe" "$work/pack" ||
        fail "the recipe or the packing failed"
    listing=$(list_archive "$out/pkg.tar")
    [ "$listing" = "$expected_archive" ] ||
        fail "the archive holds other entries:$(printf '\n%s\n-- wanted:\n%s' "$listing" "$expected_archive")"

    if ! command -v mtree >/dev/null 2>&1; then
        echo "(no mtree program: the verifier is not run)"
        continue
    fi
    status=0
    $as_user sh -c 'cd "$1" && sh "$2"' sh "$out" "$work/check-unprivileged" >"$out/verified" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "the verifier ended with $status: $(cat "$out/verified")"
    eval "want=\$expected_$mask"
    found=$(differences "$out/verified")
    [ "$found" = "$want" ] ||
        fail "the verifier found other differences:$(printf '\n%s\n-- wanted:\n%s' "$found" "$want")"
done

command -v mtree >/dev/null 2>&1 || skip "no mtree program on the PATH; packing passed"
echo "-- staged by root, owners applied, checked with the manifest as it is"
if [ -n "$as_user" ]; then
    out=$work/stage-root
    as_user=""
    stage_tree "$out" 022 ""
    (cd "$out" && sh "$work/recipe")
    status=0
    (cd "$out" && sh "$work/check-root") >"$out/verified" 2>&1 || status=$?
    [ "$status" -eq 2 ] || fail "the verifier ended with $status: $(cat "$out/verified")"
    found=$(differences "$out/verified")
    [ "$found" = "usr/libexec/prog-link: permissions (0755, 0777)" ] ||
        fail "the verifier found more than the link's mode: $found"
else
    echo "(not root: no stage with owners applied)"
fi
echo "ok"
