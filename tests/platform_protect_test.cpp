/*
 * Checks that a process can lower its out-of-memory score to -1000 and that the value it had
 * before can be put back, by reading and writing /proc/self/oom_score_adj. Each change is made in
 * a forked child, so the test process keeps its own score. The value saved by protect_process is
 * carried across a fork, which lets a child undo what it inherited.
 */
#include "platform/protect.h"
#include "support/checked_child.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

std::string score() { return read_file("/proc/self/oom_score_adj"); }

void set_score(const char *text)
{
    FILE *f = fopen("/proc/self/oom_score_adj", "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
}

bool write_score_succeeds(const char *text)
{
    FILE *f = fopen("/proc/self/oom_score_adj", "w");
    if (f == nullptr)
        return false;
    fputs(text, f);
    // The text sits in the stdio buffer until fclose writes it, so a refusal by the kernel shows
    // up here and not at fputs.
    return fclose(f) == 0;
}

} // namespace

TEST(Protect, TheProcessIsSparedAndItsChildrenGetTheFormerValueBack)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    if (checked_in_child([] { _exit(write_score_succeeds("-1000\n") ? 0 : 1); }) != 0)
        GTEST_SKIP() << "needs CAP_SYS_RESOURCE to lower the score";
    EXPECT_EQ(checked_in_child([] {
                  set_score("123\n");
                  protect_process();
                  EXPECT_EQ(checked_in_child([] {
                                EXPECT_EQ(score(), "-1000\n") << "inherited";
                                unprotect_process();
                                EXPECT_EQ(score(), "123\n");
                            }),
                            0);
                  EXPECT_EQ(score(), "-1000\n") << "the supervisor keeps it";
              }),
              0);
}

TEST(Protect, UnprotectPutsBackTheValueFoundAtProtect)
{
    // Raising the score needs no privilege, so this part runs everywhere.
    EXPECT_EQ(checked_in_child([] {
                  set_score("123\n");
                  protect_process();
                  // Differs from both other values, so ending at 123 shows that the value was
                  // saved at protect.
                  set_score("456\n");
                  unprotect_process();
                  EXPECT_EQ(score(), "123\n");
              }),
              0);
}

TEST(Protect, UnprotectWithoutProtectChangesNothing)
{
    EXPECT_EQ(checked_in_child([] {
                  set_score("77\n");
                  unprotect_process();
                  EXPECT_EQ(score(), "77\n");
              }),
              0);
}
