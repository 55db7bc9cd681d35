#!/bin/sh
# Every example README.md and the EXAMPLES sections of install.1 and daemon.8
# print, taken from the documents as printed and run with each absolute path
# moved under a scratch folder, checked against what the text beside it says.
# `web --serve` and /usr/local/bin/app are stand-ins of this test. Commands
# that another script test runs (the manifest recipe and the verifier, the
# rotation stanza, make install) are left to it; any other install, daemon,
# kill, bsdtar or cat line of the documents that this test does not run
# fails it, so a new example gets a check.
# $1: the folder of the built programs, $2: the source tree. Exit 77: skipped.
set -eu
bin=$(cd "${1:?usage: documented_examples_test.sh BINDIR SOURCE}" && pwd)
src=$(cd "${2:?usage: documented_examples_test.sh BINDIR SOURCE}" && pwd)
. "$src/tests/scripts/lib/common.sh"
command -v bsdtar >/dev/null 2>&1 || { echo "SKIP: bsdtar is not installed (tools/deps.sh check installs it)"; exit 77; }
root=false
[ "$(id -u)" -ne 0 ] || root=true

umask 022
# In /tmp, open to all: the service of the -u example runs as www-data, and
# the clone may sit in a home folder nobody else can enter.
work=$(mktemp -d /tmp/documented-examples.XXXXXX)
chmod 755 "$work"
# Every supervisor an example starts leads its own process group, which holds
# its service too; each one's pid goes into "started" as soon as it is known.
# The system log listener writes its pid into "syslog.ready".
cleanup() {
    if [ -s "$work/started" ]; then
        while read -r pid; do
            kill -KILL "-$pid" 2>/dev/null || true
        done <"$work/started"
    fi
    if [ -s "$work/syslog.ready" ]; then
        kill -KILL "$(cat "$work/syslog.ready")" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The examples run with these programs first on the PATH: copies of the
# built ones, which nobody and www-data can reach, and the stand-in service.
mkdir "$work/path"
cp "$bin/install" "$bin/daemon" "$work/path/"
PATH=$work/path:$PATH
export PATH
# The stand-in service says when it starts, with its arguments, records its
# pid and its parent's (the supervisor, also put among those to stop), and
# ends when "web.end" appears, taking it away so that the next one started
# runs on.
cat >"$work/path/web" <<EOF
#!/bin/sh
echo "web \$\$ serving \$*"
echo "\$\$ \$PPID" >>"$work/web.started"
echo "\$PPID" >>"$work/started"
while ! rm "$work/web.end" 2>/dev/null; do sleep 0.05; done
echo "web \$\$ ending"
EOF
chmod 755 "$work/path/web"

# --- the examples, as the documents print them

# Code blocks of the README: its lines indented by four spaces, without the
# indent, a blank line after each block.
readme_blocks() {
    awk '/^    / { print substr($0, 5); inside = 1; next }
         inside && !/^$/ { print ""; inside = 0 }' "$src/README.md"
}
# The .Dl lines and literal displays of a page's EXAMPLES and CAVEATS, as
# the reader sees them, a blank line after each.
page_blocks() {
    awk '/^\.Sh / { keep = ($2 == "EXAMPLES" || $2 == "CAVEATS"); next }
         !keep { next }
         /^\.Dl / { print substr($0, 5); print ""; next }
         /^\.Bd -literal/ { literal = 1; next }
         /^\.Ed/ { literal = 0; print ""; next }
         literal { print }' "$1" |
        sed -e 's/\\e/\\/g' -e 's/\\&//g' -e 's/\\-/-/g'
}
# One command a line: continued lines joined, a trailing "  # comment" cut.
commands() {
    awk '{ line = pending $0; if (sub(/\\$/, "", line)) { pending = line; next }
           pending = ""; sub(/  +# .*$/, "", line); print line }'
}
readme_blocks >"$work/readme.blocks"
page_blocks "$src/man/man1/install.1" >"$work/install.blocks"
page_blocks "$src/man/man8/daemon.8" >"$work/daemon.blocks"
for doc in readme install daemon; do
    commands <"$work/$doc.blocks" >"$work/$doc.commands"
done

# Sets ex to the first command of a document that begins with the given
# text, and marks it as run.
example() { # document, beginning
    ex=$(awk -v b="$2" 'index($0, b) == 1 { print; exit }' "$work/$1.commands")
    [ -n "$ex" ] || fail "$1 gives no example beginning with: $2"
    printf '%s\n' "$ex" >>"$work/run.$1"
}
# A document's lines from the one that begins with the given text to the
# end of its block.
block_of() { # document, beginning
    awk -v b="$2" 'index($0, b) == 1 { found = 1 } found && /^$/ { exit } found { print }' \
        "$work/$1.blocks"
}
# A command with every absolute path moved under the scratch folder.
moved() { printf '%s\n' "$1" | sed "s#\\([ (=]\\)/#\\1$work/#g"; }
# Runs a command of a document, moved, in the current folder, with its
# output in "out"; its status is the result.
run_moved() { # command
    sh -c "$(moved "$1")" >out 2>&1 </dev/null
}
as_builder=""
! $root || as_builder="setpriv --reuid=65534 --regid=65534 --clear-groups --"
# The same as an ordinary user: as root, nobody, in a folder of its own.
run_moved_unprivileged() { # command
    $as_builder sh -c "$(moved "$1")" >out 2>&1 </dev/null
}
fresh() { # folder: made if missing, nobody's when root, and entered
    mkdir -p "$1"
    ! $root || chown 65534:65534 "$1"
    cd "$1"
}
expect_mode() { # path, mode
    [ "$(stat -c %a "$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$1"), not $2"
}
expect_line() { # file, line
    grep -qxF -- "$2" "$1" || fail "no line \"$2\" in $1: $(cat "$1")"
}

echo "-- install: a document with owner, group and mode"
for doc in readme install; do
    if ! $root; then
        echo "(not root: -o root is not run)"
        example $doc "install -m 0644 -o root -g root README"
        continue
    fi
    fresh "$work/doc-$doc"
    mkdir -p "$work/usr/share/doc/tool"
    echo "read me" >README
    example $doc "install -m 0644 -o root -g root README"; run_moved "$ex" || fail "$(cat out)"
    target=$work/usr/share/doc/tool/README
    cmp -s README "$target" || fail "$target is not README"
    [ "$(stat -c '%a %U %G' "$target")" = "644 root root" ] || fail "$target: $(stat -c '%a %U %G' "$target")"
    rm -r "$work/usr"
done

echo "-- install -S -b: replaced through a temporary file, the old one kept as prog.old"
for doc in readme install; do
    fresh "$work/replace-$doc"
    mkdir -p "$work/usr/local/bin"
    echo "old" >"$work/usr/local/bin/prog"
    old=$(stat -c %i "$work/usr/local/bin/prog")
    echo "new" >prog
    example $doc "install -S -b prog"; run_moved "$ex" || fail "$(cat out)"
    [ "$(cat "$work/usr/local/bin/prog")" = new ] || fail "prog was not replaced"
    [ "$(stat -c %i "$work/usr/local/bin/prog.old")" = "$old" ] || fail "prog.old is not the old file"
    expect_mode "$work/usr/local/bin/prog" 755
    rm -r "$work/usr"
done

echo "-- install -d: a directory path"
for doc in readme install; do
    fresh "$work/dir-$doc"
    example $doc "install -d -m 0750"; run_moved "$ex" || fail "$(cat out)"
    expect_mode "$work/var/lib/tool" 750
    expect_mode "$work/var/lib" 755
    rm -r "$work/var"
done

echo "-- install -U: staged unprivileged, the log as README.md prints it"
prog() { printf '#!/bin/sh\necho hello\n' >prog; }
fresh "$work/stage-readme"
prog
block_of readme "install -U -M METALOG -D /stage -d" >block
awk '/^cat METALOG$/ { found = 1; next } found' block >printed
[ -s printed ] || fail "README.md shows no log after its staging commands"
mkdir "$work/stage"
! $root || chown 65534:65534 "$work/stage"
commands <block | sed '/^cat METALOG$/q' >staging
while read -r line; do
    case $line in
    "cat METALOG") example readme "$line" ;;
    *) example readme "$line"; run_moved_unprivileged "$ex" || fail "$line: $(cat out)" ;;
    esac
done <staging
# The printed log abbreviates the digest with "...".
paste -d '\n' printed METALOG | while read -r want && read -r got; do
    pattern=$(printf '%s\n' "$want" | sed 's/\.\.\./*/g')
    case $got in
    $pattern) ;;
    *) echo "README.md prints \"$want\", the log holds \"$got\""; exit 1 ;;
    esac
done >mismatch || fail "$(cat mismatch)"
[ "$(wc -l <METALOG)" -eq "$(wc -l <printed)" ] || fail "the log holds other lines: $(cat METALOG)"
[ "$(stat -c %a "$work/stage/usr/bin/prog")" = 555 ] || fail "the staged prog has mode $(stat -c %a "$work/stage/usr/bin/prog")"
echo "-- bsdtar packs the stage from the log, with its owners and modes"
example readme "(echo '#mtree'; cat METALOG)"; run_moved_unprivileged "$ex" || fail "$(cat out)"
example readme "bsdtar -tvf pkg.tar"; run_moved_unprivileged "$ex" || fail "$(cat out)"
awk '{ print $1, $3, $4, $NF }' out >listing
printf '%s\n' "drwxr-xr-x root wheel ./usr/bin/" "-r-xr-xr-x root wheel ./usr/bin/prog" | diff - listing ||
    fail "the archive lists other entries"

echo "-- install -U, the Examples line of README.md and the three of install.1"
rm -r "$work/stage"
fresh "$work/stage"
fresh "$work/stage-examples"
prog
example install "install -U -M METALOG -D /stage -d"; run_moved_unprivileged "$ex" || fail "$(cat out)"
for doc in readme install; do
    example $doc "install -U -M METALOG -D /stage -o root -g wheel -h sha256"; run_moved_unprivileged "$ex" ||
        fail "$(cat out)"
done
example install "(echo '#mtree'; cat METALOG)"; run_moved_unprivileged "$ex" || fail "$(cat out)"
expect_line METALOG "./usr/bin type=dir uname=root gname=wheel mode=0755"
grep -c '^\./usr/bin/prog type=file uname=root gname=wheel mode=0755 size=21 sha256=bfde[0-9a-f]*288b$' METALOG |
    grep -qx 2 || fail "the log does not hold prog twice, as -h sha256 logs it: $(cat METALOG)"
TZ=UTC bsdtar -tvf pkg.tar | awk '{ print $1, $3, $4, $NF }' >listing
printf '%s\n' "drwxr-xr-x root wheel ./usr/bin/" "-rwxr-xr-x root wheel ./usr/bin/prog" | diff - listing ||
    fail "the archive lists other entries"

echo "-- entries the build made without install, recorded afterwards"
rm -r "$work/stage"
fresh "$work/stage-links"
mkdir -p "$work/stage/usr/lib" "$work/stage/usr/bin"
echo "library" >"$work/stage/usr/lib/libfoo.so.1"
ln -s libfoo.so.1 "$work/stage/usr/lib/libfoo.so"
prog
install -m 0755 prog "$work/stage/usr/bin/gzip"
ln "$work/stage/usr/bin/gzip" "$work/stage/usr/bin/uncompress"
! $root || chown -R 65534:65534 "$work/stage"
example readme "install -U -M METALOG -D /stage -o root -g root -l s"; run_moved_unprivileged "$ex" || fail "$(cat out)"
example readme "install -U -M METALOG -D /stage -o root -g root -m 0755 -l h"; run_moved_unprivileged "$ex" ||
    fail "$(cat out)"
expect_line METALOG "./usr/lib/libfoo.so type=link uname=root gname=root mode=0755 link=libfoo.so.1"
expect_line METALOG "./usr/bin/uncompress type=file uname=root gname=root mode=0755 size=21"
[ "$(readlink "$work/stage/usr/lib/libfoo.so")" = libfoo.so.1 ] || fail "the library link changed"
[ "$(stat -c %i "$work/stage/usr/bin/uncompress")" = "$(stat -c %i "$work/stage/usr/bin/gzip")" ] ||
    fail "uncompress is no longer a name of gzip"
rm -r "$work/stage"

echo "-- a link in a group-writable /usr/local is refused (install.1, CAVEATS)"
if $root; then
    fresh "$work/caveat"
    mkdir -p "$work/usr/local/share/man/man1"
    chgrp 50 "$work/usr/local"
    chmod 2775 "$work/usr/local"
    ln -s share/man "$work/usr/local/man"
    echo ".TH FOO 1" >foo.1
    example install "install -m 0644 foo.1 /usr/local/man/man1/"
    status=0
    run_moved "$ex" || status=$?
    [ "$status" -eq 71 ] || fail "ended with $status, not 71: $(cat out)"
    expect_line out "install: $work/usr/local/man: not following a symbolic link in a folder other users can write"
    [ ! -e "$work/usr/local/share/man/man1/foo.1" ] || fail "installed through the link"
    run_moved "$(printf '%s\n' "$ex" | sed 's|/usr/local/man/|/usr/local/share/man/|')" ||
        fail "the real path is refused too: $(cat out)"
    rm -r "$work/usr"
else
    example install "install -m 0644 foo.1 /usr/local/man/man1/"
    echo "(not root: no folder of group staff to set up)"
fi

# --- daemon

mkdir -p "$work/run" "$work/var/log"
# A supervised web service as an example starts it: the pidfiles, the log,
# a second start refused, the restart, the reopen on SIGHUP, the stop.
supervised_web() { # the example, the stop example, whether it reopens its log
    cd "$work"
    rm -f web.started var/log/web.log*
    run_moved "$1" || fail "$1 returned $?: $(cat out)"
    wait_for '[ -s run/web-supervisor.pid ]'
    supervisor=$(cat run/web-supervisor.pid)
    echo "$supervisor" >>started
    wait_for '[ -s web.started ] && [ -s run/web.pid ]'
    read -r first parent <web.started
    [ "$parent" = "$supervisor" ] || fail "the service's parent is $parent, not the supervisor $supervisor"
    [ "$(cat run/web.pid)" = "$first" ] || fail "web.pid holds $(cat run/web.pid), not $first"
    wait_for 'grep -q "^web $first serving --serve\$" var/log/web.log 2>/dev/null'

    status=0
    run_moved "$1" || status=$?
    [ "$status" -eq 3 ] || fail "a second start ended with $status, not 3: $(cat out)"

    # With -H, the log moved away and SIGHUP make a new log file; then the
    # service ends and is started again a second later.
    if [ "$3" = yes ]; then
        mv var/log/web.log var/log/web.log.1
        kill -HUP "$supervisor"
        wait_for '[ -e var/log/web.log ]'
        expect_mode var/log/web.log 600
    fi
    touch web.end
    wait_for '[ "$(wc -l <web.started)" -eq 2 ]'
    second=$(sed -n '2s/ .*//p' web.started)
    wait_for '[ "$(cat run/web.pid)" = "$second" ]'
    wait_for 'grep -q "^web $second serving --serve\$" var/log/web.log 2>/dev/null'
    expect_line var/log/web.log "web $first ending"
    ! kill -0 "$first" 2>/dev/null || fail "the first service still runs"

    run_moved "$2" || fail "$2: $(cat out)"
    wait_for '[ ! -e run/web-supervisor.pid ] && [ ! -e run/web.pid ]'
    wait_for '! kill -0 "$supervisor" 2>/dev/null && ! kill -0 "$second" 2>/dev/null'
}
example daemon 'kill -TERM $(cat /run/web-supervisor.pid)'
stop=$ex
echo "-- daemon: the Examples line of README.md, which does not reopen its log"
example readme "daemon -f -p /run/web.pid"
supervised_web "$ex" "$stop" no
echo "-- daemon: README.md's service under daemon"
example readme "daemon -f -H -r -P /run/web-supervisor.pid"
supervised_web "$ex" "$stop" yes
echo "-- daemon: daemon.8's service, stopped as daemon.8 stops it"
example daemon "daemon -f -H -r -p /run/web.pid"
supervised_web "$ex" "$stop" yes

echo "-- daemon -S: the service's lines to the system log"
# Under a /dev of this test's own, in a mount namespace, with a listener at
# /dev/log; the stand-in's record gives the supervisor, which has no pidfile.
listen='
import os, socket, sys, time
log, ready, done = sys.argv[1:]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
os.chmod("/dev/log", 0o666)
with open(ready + ".new", "w") as f:
    f.write("%d\n" % os.getpid())
os.rename(ready + ".new", ready)
s.settimeout(0.1)
end = time.time() + 30
with open(log, "a") as out:
    while time.time() < end and not os.path.exists(done):
        try:
            out.write(s.recv(65536).decode(errors="replace") + "\n")
            out.flush()
        except socket.timeout:
            pass
'
syslog_web() { # the example
    cd "$work"
    rm -f web.started syslog syslog.ready syslog.done
    printf '%s\n' "$listen" >listen.py
    unshare -m --propagation private sh -c '
        set -eu
        touch null
        mount --bind /dev/null null
        mount -t tmpfs -o mode=0755 tmpfs /dev
        touch /dev/null
        mount --bind null /dev/null
        "$2" listen.py syslog syslog.ready syslog.done &
        while [ ! -s syslog.ready ]; do sleep 0.05; done
        sh -c "$1" >out 2>&1 </dev/null
        wait
    ' sh "$(moved "$1")" "$python" &
    listener=$!
    wait_for '[ -s web.started ]'
    read -r service supervisor <web.started
    echo "$supervisor" >>started
    wait_for 'grep -q "web\[$supervisor\]: web $service serving --serve\$" syslog 2>/dev/null'
    # local0 (16) times 8, plus info (6)
    grep -q "^<134>.* web\[$supervisor\]: web $service serving --serve\$" syslog ||
        fail "not at local0.info under the tag web: $(cat syslog)"
    kill -TERM "$supervisor"
    wait_for '! kill -0 "$supervisor" 2>/dev/null && ! kill -0 "$service" 2>/dev/null'
    touch syslog.done
    wait "$listener" || fail "the namespace with the listener failed: $(cat out 2>/dev/null)"
}
example readme "daemon -S -l local0 -s info -T web"
command=$ex
example daemon "daemon -S -l local0 -s info -T web"
[ "$command" = "$ex" ] || fail "README.md and daemon.8 give other syslog examples"
python=$(command -v python3 || true)
if $root && [ -n "$python" ] && unshare -m true 2>/dev/null; then
    syslog_web "$command"
else
    echo "(needs root, unshare and python3: not run)"
fi

echo "-- daemon -u: the service as www-data, the supervisor root"
app_as_user() { # the example, supervisor pidfile, log
    cd "$work"
    mkdir -p usr/local/bin
    cat >usr/local/bin/app <<EOF
#!/bin/sh
echo "ids \$(id -u) \$(id -g) \$(id -G)"
grep '^Uid:' /proc/\$\$/status
echo "env \$USER \$LOGNAME \$HOME \$SHELL"
echo "PATH=\$PATH"
echo "umask \$(umask)"
echo ready
while [ ! -e "$work/app.end" ]; do sleep 0.05; done
EOF
    chmod 755 usr/local/bin/app
    rm -f app.end
    run_moved "$1" || fail "$1 returned $?: $(cat out)"
    wait_for "[ -s '$2' ]"
    supervisor=$(cat "$2")
    echo "$supervisor" >>started
    wait_for "grep -q '^ready\$' '$3' 2>/dev/null"
    [ "$(stat -c %u "/proc/$supervisor")" = 0 ] || fail "the supervisor is not root's"
    IFS=: read -r _ _ uid gid _ home shell <<EOF
$(getent passwd www-data)
EOF
    expect_line "$3" "ids $uid $gid $(id -G www-data)"
    expect_line "$3" "$(printf 'Uid:\t%s\t%s\t%s\t%s' "$uid" "$uid" "$uid" "$uid")"
    expect_line "$3" "env www-data www-data $home $shell"
    path=$(awk '$1 == "ENV_PATH" { sub(/^PATH=/, "", $2); print $2 }' /etc/login.defs 2>/dev/null)
    expect_line "$3" "PATH=${path:-/usr/local/bin:/usr/bin:/bin}"
    mask=$(awk '$1 == "UMASK" { print $2 }' /etc/login.defs 2>/dev/null)
    [ -z "$mask" ] || expect_line "$3" "umask $(printf '%04o' "$((0$mask))")"
    [ "$(stat -c '%U %a' "$3")" = "root 600" ] || fail "$3: $(stat -c '%U %a' "$3")"
    kill -TERM "$supervisor"
    wait_for "[ ! -e '$2' ] && ! kill -0 $supervisor 2>/dev/null"
    rm -r usr
}
if $root && getent passwd www-data >/dev/null; then
    example readme "daemon -u www-data"
    app_as_user "$ex" "$work/run/app-supervisor.pid" "$work/var/log/app.log"
    example daemon "daemon -u www-data"
    app_as_user "$ex" "$work/run/app.pid" "$work/var/log/app.log"
else
    example readme "daemon -u www-data"
    example daemon "daemon -u www-data"
    echo "(needs root and a www-data account: not run)"
fi

# --- every example of these kinds was run, here or by the test named
echo "-- every install, daemon, kill, bsdtar and cat example was run"
for doc in readme install daemon; do
    grep -E '^(install|daemon|kill|bsdtar|cat|\(echo) ' "$work/$doc.commands" |
        grep -vxF "(echo '#mtree'; cat manifest) | bsdtar -cf pkg.tar -C /stage @-" | # staged_manifest_test
        sort -u >"$work/all.$doc"
    touch "$work/run.$doc"
    sort -u "$work/run.$doc" | comm -23 "$work/all.$doc" - >"$work/left.$doc"
    [ ! -s "$work/left.$doc" ] || fail "$doc examples no test runs: $(cat "$work/left.$doc")"
done
echo "ok"
