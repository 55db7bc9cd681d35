// A hard link made from a source that is a symbolic link: the new name is
// one more name of the file the link leads to, wherever the target lies.
#include "support/installed.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TEST(LinkedSource, HardLinkNamesTheFileTheLinkLeadsTo)
{
    struct Case {
        const char *what;
        bool absolute;                   // the source link holds a full path
        std::vector<std::string> extra;  // -S: made beside the target and renamed
    };
    const Case cases[] = {
        {"a relative link", false, {}},
        {"a relative link, -S over a target", false, {"-S"}},
        {"an absolute link", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
        write_file(dir / "src/real", "the file itself\n");
        std::string leadsTo = c.absolute ? dir / "src/real" : "real";
        ASSERT_EQ(symlink(leadsTo.c_str(), (dir / "src/link").c_str()), 0);
        if (!c.extra.empty())
            write_file(dir / "dest/target", "old");
        std::vector<std::string> args = c.extra;
        args.insert(args.end(), {"-l", "h", "src/link", "dest/target"});
        RunResult r = run_install(dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat real = status_of(dir / "src/real");
        struct stat target = status_of(dir / "dest/target");
        EXPECT_TRUE(S_ISREG(target.st_mode)) << std::oct << target.st_mode;
        EXPECT_EQ(target.st_ino, real.st_ino);
        EXPECT_EQ(real.st_nlink, 2u);
        EXPECT_EQ(read_file(dir / "dest/target"), "the file itself\n");
    }
}
