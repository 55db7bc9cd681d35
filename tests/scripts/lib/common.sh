# Shared by the script tests: source it after `set -eu`, once $src (the
# source tree) is set.

fail() { printf "FAIL: %s\n" "$*" >&2; exit 1; }

# Polls a shell condition every 0.05 s for at most 20 s.
wait_for() {
    tries=0
    until eval "$1"; do
        tries=$((tries + 1))
        [ "$tries" -lt 400 ] || fail "timed out waiting for: $1"
        sleep 0.05
    done
}
