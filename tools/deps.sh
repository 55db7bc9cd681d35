#!/bin/sh
# Checks the Debian packages that a job needs and installs the missing ones
# when running as root; unprivileged, prints the apt-get line and stops.
# Usage: tools/deps.sh build|demo|check|bench|fuzz|stress
set -eu

build="g++ cmake make nettle-dev"
demo="$build libarchive-tools procps"
fuzz="$build clang libclang-rt-14-dev"
check="$demo libgtest-dev rhash e2fsprogs bsdutils util-linux coreutils binutils"
# The strip cases also run over a FUSE mount of bindfs.
check="$check bindfs"
# The manual pages are linted and rendered; the README's rotation stanza is run.
check="$check mandoc man-db logrotate"
# Python's tarfile reads back the names an archive packed from the log holds.
check="$check python3"
# make check also runs each fuzz target for a few seconds.
check="$check clang libclang-rt-14-dev"
# callgrind counts the digest work of one installer run.
check="$check valgrind"
# strace counts the installer's system calls per file.
bench="$build valgrind hyperfine openssl strace"
stress="$demo"

case "${1:-build}" in
build) wanted=$build ;;
demo) wanted=$demo ;;
check) wanted=$check ;;
bench) wanted=$bench ;;
fuzz) wanted=$fuzz ;;
stress) wanted=$stress ;;
*) echo "usage: $0 build|demo|check|bench|fuzz|stress" >&2; exit 64 ;;
esac

missing_of() {
    for pkg in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
        case "$status" in
        *"install ok installed"*) ;;
        *) printf ' %s' "$pkg" ;;
        esac
    done
}
missing=$(missing_of $wanted)
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; as root, run:" >&2
    echo "  apt-get update && apt-get install -y$missing" >&2
    exit 1
fi
echo "installing:$missing"
# A fresh machine's package lists may be empty: update once before installing.
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq $missing
