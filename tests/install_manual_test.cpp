// The manual page of install against the program: the synopsis is the usage
// text, every option has its entry, and the page renders without warnings.
#include "support/manual.h"

#include <gtest/gtest.h>

namespace {

const ManualCase PAGE = {INSTALL_PROGRAM, 64, TEST_SOURCE_DIR "/../man/man1/install.1"};

} // namespace

TEST(InstallManual, SynopsisIsTheUsageText) { expect_synopsis_is_the_usage_text(PAGE); }
TEST(InstallManual, EveryOptionIsDocumented) { expect_every_option_documented(PAGE); }
TEST(InstallManual, RendersWithoutWarnings) { expect_page_renders_cleanly(PAGE); }
