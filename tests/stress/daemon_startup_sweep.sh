#!/bin/sh
# Every system call the supervisor makes from its start until its first
# child runs the command, failed once, one run per call (stress_startup_sweep
# says what each run must show). make check runs every third one.
# Usage: tests/stress/daemon_startup_sweep.sh BINDIR
set -eu
bin=$(cd "${1:?usage: daemon_startup_sweep.sh BINDIR}" && pwd)
library="$bin/../tests/libdaemon_faults.so"
if [ ! -f "$library" ]; then
    echo "daemon_startup_sweep.sh: $library is not built" >&2
    exit 1
fi
"$bin/stress_startup_sweep" "$bin/daemon" "$library"
