// The ending signals a caller blocked stay blocked for the whole run: the
// installer holds them around the creation and the rename of its file and
// puts back the caller's mask, not an empty one, each time it releases them.
#include "support/installed.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Whether sig is in the blocked mask of process pid, from /proc.
bool blocked_in(pid_t pid, int sig)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nSigBlk:\t");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no SigBlk in the status of " << pid;
        return false;
    }
    unsigned long long mask = strtoull(status.c_str() + at + 9, nullptr, 16);
    return (mask >> (sig - 1)) & 1;
}

} // namespace

TEST(SignalMask, SignalBlockedByTheCallerStaysBlocked)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        for (bool replacing : {true, false}) {
            SCOPED_TRACE(replacing ? "replacing a target" : "a new target");
            TempDir dir;
            write_file(dir / "src", "new");
            if (replacing)
                write_file(dir / "target", "old");
            // Stopped at the sync of the written file: after its creation,
            // before the rename.
            pid_t pid = start_install_stopped(dir.path(), {"-S", "src", "target"}, "stop-at-fsync", {},
                                              {sig});
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(blocked_in(pid, sig));
            kill(pid, sig);
            EXPECT_EQ(continue_to_end(pid), 0);
            EXPECT_EQ(read_file(dir / "target"), "new");
            EXPECT_TRUE(leftovers(dir.path()).empty());
        }
    }
}
