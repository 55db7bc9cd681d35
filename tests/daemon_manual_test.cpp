// The manual page of daemon against the program: the synopsis is the usage
// text, every option has its entry, and the page renders without warnings.
#include "support/manual.h"

#include <gtest/gtest.h>

namespace {

const ManualCase PAGE = {DAEMON_PROGRAM, 1, TEST_SOURCE_DIR "/../man/man8/daemon.8"};

} // namespace

TEST(DaemonManual, SynopsisIsTheUsageText) { expect_synopsis_is_the_usage_text(PAGE); }
TEST(DaemonManual, EveryOptionIsDocumented) { expect_every_option_documented(PAGE); }
TEST(DaemonManual, RendersWithoutWarnings) { expect_page_renders_cleanly(PAGE); }
