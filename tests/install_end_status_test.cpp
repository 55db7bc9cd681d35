// The end status of a run that went on past failures: the first of them
// decides it.
#include "support/installed.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

// Into a folder where one name is a FIFO (skipped with a warning: status 1)
// and with a metadata log that cannot grow (the line of the other file is
// lost: status 71), the status is that of whichever came first.
TEST(EndStatus, TheFirstDeferredFailureDecides)
{
    TempDir dir;
    write_file(dir / "skipped", "s\n");
    write_file(dir / "logged", "l\n");
    ASSERT_EQ(mkdir((dir / "into").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir / "into/skipped").c_str(), 0644), 0);
    std::string full = std::string(200, '#') + "\n";
    constexpr rlim_t LOG_LIMIT = 100;
    auto logCannotGrow = [] {
        struct rlimit limit = {LOG_LIMIT, LOG_LIMIT};
        return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
    const std::string skippedLine = "install: into/skipped: Inappropriate file type or format\n";
    const std::string lostLine = "install: can't write log: File too large\n";
    struct Case {
        std::vector<std::string> sources;
        int status;
        std::string err;
    } const cases[] = {
        {{"skipped", "logged"}, 1, skippedLine + lostLine},
        {{"logged", "skipped"}, 71, lostLine + skippedLine},
    };
    for (const Case &c : cases) {
        write_file(dir / "log", full);
        unlink((dir / "into/logged").c_str());
        RunResult r = run_install_prepared(dir, joined(joined({"-M", "log"}, c.sources), {"into"}),
                                           logCannotGrow);
        EXPECT_EQ(r.status, c.status) << c.sources[0];
        EXPECT_EQ(r.err, c.err) << c.sources[0];
        EXPECT_EQ(read_file(dir / "into/logged"), "l\n") << c.sources[0];
        EXPECT_EQ(read_file(dir / "log"), full) << c.sources[0];
    }
}
