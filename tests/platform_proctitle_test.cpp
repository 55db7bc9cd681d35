#include "platform/err.h"
#include "platform/proctitle.h"
#include "support/checked_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// The title is shown through the process's own argument area; these cases
// lay out an area the way the kernel does (arguments, then the environment,
// back to back) and look at what is written into it. The process test of
// the supervisor checks /proc/PID/cmdline of the real thing.

namespace {

// One block holding "daemon\0-t\0web\0" followed by "A=1\0HOME=/h\0".
struct FakeArea {
    char block[64] = {};
    char *argv[4] = {};
    char *env[3] = {};
    size_t argsEnd = 0;
    size_t envEnd = 0;

    FakeArea()
    {
        size_t at = 0;
        auto put = [&](const char *text) {
            char *start = block + at;
            memcpy(start, text, strlen(text) + 1);
            at += strlen(text) + 1;
            return start;
        };
        argv[0] = put("/bin/daemon");
        argv[1] = put("-t");
        argv[2] = put("web");
        argsEnd = at;
        env[0] = put("A=1");
        env[1] = put("HOME=/h");
        envEnd = at;
    }
    // What the program's start does with its area, first thing in main.
    void start()
    {
        environ = env;
        setproctitle_init(3, argv);
        set_program_name(argv[0]);
    }
    std::string shown() const
    {
        // What the kernel shows: up to the first zero when the last byte of
        // the arguments is not zero, the whole argument area otherwise.
        if (block[argsEnd - 1] != '\0')
            return std::string(block);
        return std::string(block, argsEnd);
    }
};

} // namespace

TEST(Proctitle, MovesStringsOutBeforeTheTitleOverwritesThem)
{
    EXPECT_EQ(checked_in_child([] {
                  FakeArea area;
                  area.start();
                  EXPECT_STREQ(area.argv[0], "/bin/daemon");
                  EXPECT_STREQ(area.argv[2], "web");
                  EXPECT_NE(area.argv[2], area.block + 15) << "points at a copy";
                  EXPECT_STREQ(getenv("HOME"), "/h");
                  EXPECT_NE(environ, area.env);

                  setproctitle("%s[%d]", "web", 77);
                  EXPECT_EQ(area.shown(), "daemon: web[77]");
                  // The copies are untouched by the title.
                  EXPECT_STREQ(area.argv[1], "-t");
                  EXPECT_STREQ(getenv("A"), "1");
              }),
              0);
}

TEST(Proctitle, TitleLongerThanTheArgumentsUsesTheEnvironmentArea)
{
    EXPECT_EQ(checked_in_child([] {
                  FakeArea area;
                  area.start();
                  setproctitle("%s[%d]", "a-rather-long-name", 4242);
                  // 31 bytes of area: the text is cut to 30 and ends in a zero.
                  std::string full = "daemon: a-rather-long-name[4242]";
                  EXPECT_EQ(area.shown(), full.substr(0, area.envEnd - 1));
                  EXPECT_EQ(area.block[area.envEnd - 1], '\0');
              }),
              0);
}

TEST(Proctitle, EachTitleReplacesThePreviousOne)
{
    EXPECT_EQ(checked_in_child([] {
                  FakeArea area;
                  area.start();
                  setproctitle("%s[%d]", "a-rather-long", 1);
                  setproctitle("%s[%d]", "w", 2);
                  EXPECT_EQ(area.shown(), "daemon: w[2]");
              }),
              0);
}

TEST(Proctitle, DoesNothingWithoutInit)
{
    EXPECT_EQ(checked_in_child([] { setproctitle("%s", "nothing to write into"); }), 0);
}
