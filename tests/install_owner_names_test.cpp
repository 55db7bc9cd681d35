// Owner and group names as long as the name cache remembers and longer:
// an unknown one ends the installer with its message, whatever its length,
// and leaves no file behind.
#include "support/installed.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(OwnerNames, UnknownLongNamesGiveTheirMessage)
{
    TempDir dir;
    write_file(dir / "src", "x");
    for (size_t length : {255u, 256u, 257u}) {
        const std::string name(length, 'n');
        struct Case {
            const char *what;
            std::vector<std::string> options;
            std::string message;
        };
        // The group is resolved first.
        const Case cases[] = {
            {"an owner", {"-o", name}, "install: unknown user " + name + "\n"},
            {"a group", {"-g", name}, "install: unknown group " + name + "\n"},
            {"both", {"-o", name, "-g", name}, "install: unknown group " + name + "\n"},
            {"an owner, a known group", {"-o", name, "-g", "0"}, "install: unknown user " + name + "\n"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(length) + " bytes, " + c.what);
            RunResult r = run_install(dir, joined(c.options, {"src", "target"}));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.message);
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(exists(dir / "target"));
        }
    }
}
