/*
 * Checks what setusercontext changes in a process, and what it leaves alone, for different sets of
 * flags. A successful call changes ids, groups, environment or umask for the whole process, so
 * those calls run inside checked_in_child and the test runner keeps its own state. The parent
 * looks up the account and works out the expected values first, and the child reads them by
 * reference. Cases that depend on privilege skip themselves when run as the wrong kind of user, so
 * a full check takes one run as root and one without.
 */
#include "platform/usercontext.h"
#include "support/checked_child.h"
#include "support/mount_namespace.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The first getgroups call, with size 0, only returns the count; the second fills the list.
// Sorting lets the result be compared with groups_of_account whatever order the system gives.
std::vector<gid_t> groups_of_process()
{
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    return groups;
}

std::vector<gid_t> groups_of_account(const passwd *pwd)
{
    // Goes in as the room available and comes back as the number of groups found, to which the
    // list is then trimmed. The account's primary group is part of the result.
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    getgrouplist(pwd->pw_name, pwd->pw_gid, groups.data(), &n);
    groups.resize(static_cast<size_t>(n));
    std::sort(groups.begin(), groups.end());
    return groups;
}

} // namespace

TEST(UserContext, SwitchesGroupsIdsAndEnvironmentForGood)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    const passwd *found = getpwnam("nobody");
    if (found == nullptr)
        GTEST_SKIP() << "no account named nobody";
    // Copies the ids and the pointers only: the name, home and shell strings stay in the C
    // library's storage.
    passwd pwd = *found;
    std::vector<gid_t> expected = groups_of_account(&pwd);
    EXPECT_EQ(checked_in_child([&] {
                  // A value that must be replaced, so that the USER check below cannot pass on
                  // what was inherited.
                  setenv("USER", "root", 1);
                  ASSERT_EQ(setusercontext(nullptr, &pwd, pwd.pw_uid, LOGIN_SETALL), 0);
                  // The saved ids matter as much as the other two: a saved uid of 0 would let
                  // seteuid(0) succeed later.
                  uid_t r, e, s;
                  getresuid(&r, &e, &s);
                  EXPECT_EQ(r, pwd.pw_uid);
                  EXPECT_EQ(e, pwd.pw_uid);
                  EXPECT_EQ(s, pwd.pw_uid);
                  gid_t gr, ge, gs;
                  getresgid(&gr, &ge, &gs);
                  EXPECT_EQ(gr, pwd.pw_gid);
                  EXPECT_EQ(ge, pwd.pw_gid);
                  EXPECT_EQ(gs, pwd.pw_gid);
                  EXPECT_EQ(groups_of_process(), expected) << "root's groups are gone";
                  EXPECT_NE(setuid(0), 0) << "root cannot be regained";
                  EXPECT_NE(seteuid(0), 0);
                  EXPECT_NE(setgid(0), 0);
                  EXPECT_STREQ(getenv("USER"), pwd.pw_name);
                  EXPECT_STREQ(getenv("LOGNAME"), pwd.pw_name);
                  EXPECT_STREQ(getenv("HOME"), pwd.pw_dir);
                  // An empty shell field in the account means /bin/sh.
                  EXPECT_STREQ(getenv("SHELL"), pwd.pw_shell[0] != '\0' ? pwd.pw_shell : "/bin/sh");
              }),
              0);
}

TEST(UserContext, RefusesALoginClassRecord)
{
    const passwd *pwd = getpwuid(getuid());
    ASSERT_NE(pwd, nullptr);
    // Only its address is used, as a login class pointer that is not null.
    int dummy = 0;
    errno = 0;
    EXPECT_EQ(setusercontext(reinterpret_cast<login_cap *>(&dummy), pwd, pwd->pw_uid, LOGIN_SETALL), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Asks for root's identity without privilege: the call must report EPERM and leave the uid as it
// was.
TEST(UserContext, UnprivilegedCallerFailsAtTheGroupList)
{
    if (running_as_root())
        GTEST_SKIP() << "needs an unprivileged user";
    const passwd *pwd = getpwnam("root");
    ASSERT_NE(pwd, nullptr);
    EXPECT_EQ(checked_in_child([&] {
                  EXPECT_EQ(setusercontext(nullptr, pwd, pwd->pw_uid, LOGIN_SETALL), -1);
                  EXPECT_EQ(errno, EPERM);
                  EXPECT_NE(getuid(), 0u);
              }),
              0);
}

TEST(UserContext, OnlyTheAskedPartsAreApplied)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    const passwd *found = getpwnam("nobody");
    if (found == nullptr)
        GTEST_SKIP() << "no account named nobody";
    passwd pwd = *found;
    EXPECT_EQ(checked_in_child([&] {
                  // Unset first, so that finding it still unset shows the environment part did not
                  // run.
                  unsetenv("LOGNAME");
                  ASSERT_EQ(setusercontext(nullptr, &pwd, pwd.pw_uid, LOGIN_SETGROUP), 0);
                  EXPECT_EQ(getgid(), pwd.pw_gid);
                  EXPECT_EQ(getuid(), 0u);
                  EXPECT_EQ(getenv("LOGNAME"), nullptr);
              }),
              0);
}

// The search path and umask that a login gives, from a login settings file
// of the test's own: each case runs in a child with a private mount
// namespace whose /etc is an empty tmpfs holding only that file. The
// process's ids are not touched.
TEST(UserContext, SearchPathAndUmaskFollowTheLoginSettings)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the login settings file is mounted in a private namespace";
    const std::string system = "# comment\n"
                               "ENV_SUPATH\tPATH=/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                               "ENV_PATH\tPATH=/usr/local/bin:/usr/bin:/bin:/usr/games\n"
                               "UMASK\t\t027\n";
    const std::string overlong = "ENV_PATH " + std::string(5000, 'x') + "\n";
    // Filler that fills the reader's line exactly, n times over, so that
    // what follows it on the same line is read as the start of a new piece.
    auto filler = [](int n) { return "ENV_PATH " + std::string(4095 * n - 9, 'x'); };
    // Expected for root as well as for users when no usable path entry is found.
    const std::string fallback = "/usr/local/bin:/usr/bin:/bin";
    // Differs from the contents of every case, so it can stand for a missing file.
    const std::string noFile = "\x01";
    struct Case {
        const char *what;
        std::string file; // noFile: there is none
        // Passed to setusercontext in place of the account's own uid; 0 selects root's search
        // path.
        uid_t uid;
        std::string path;
        mode_t umask;
    };
    // Umasks are read by their prefix: 0x3f is 63, or 077, and decimal 18 is 022. The filler is 9
    // characters of "ENV_PATH " plus 4086 of x, 4095 in all for one piece, so a reader that forgot
    // it was inside an overlong line would take the "UMASK 077" after it as an entry and give 077,
    // not 027.
    const Case cases[] = {
        {"a user, the system's form", system, 1000, "/usr/local/bin:/usr/bin:/bin:/usr/games", 027},
        {"root, the system's form", system, 0, "/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin", 027},
        {"without PATH=, hexadecimal umask", "ENV_PATH /opt/bin:/bin\nUMASK 0x3f\n", 1000, "/opt/bin:/bin", 077},
        {"root without ENV_SUPATH takes ENV_PATH", "ENV_PATH /opt/bin:/bin\n", 0, "/opt/bin:/bin", 022},
        {"the last entry wins, quotes and blanks go, decimal umask",
         "ENV_PATH /first\nENV_PATH \"/second:/bin\"  \nUMASK 18\n", 1000, "/second:/bin", 022},
        {"comments and other names are not entries",
         "#ENV_PATH PATH=/commented\n  # UMASK 077\nENV_PATHS /other\nUMASKS 077\n", 1000, fallback, 022},
        {"another variable, a umask beyond 0777", "ENV_PATH HOME=/tmp\nUMASK 01777\n", 1000, fallback, 022},
        {"a bad octal umask, an overlong line, an empty ENV_SUPATH", "UMASK 08\n" + overlong + "ENV_SUPATH\n",
         0, fallback, 022},
        {"an overlong last line is skipped, umask 0", "ENV_PATH PATH=/kept\nUMASK 0\n" + overlong, 1000,
         "/kept", 0},
        {"the tail of an overlong line is no entry", "UMASK 027\n" + filler(1) + "UMASK 077\n", 1000,
         fallback, 027},
        {"nor the tail after several pieces", "UMASK 027\n" + filler(2) + "UMASK 077\nENV_PATH /next\n",
         1000, "/next", 027},
        {"nor the tail of an overlong last line without its newline",
         "UMASK 027\n" + filler(1) + "UMASK 077", 1000, fallback, 027},
        {"a umask too long to keep replaces the earlier one all the same",
         "UMASK 077\nUMASK " + std::string(100, '0') + "77\n", 1000, fallback, 022},
        {"no file", noFile, 1000, fallback, 022},
    };
    // The same account serves every case; only the uid passed beside it varies.
    const passwd *pwd = getpwuid(getuid());
    ASSERT_NE(pwd, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checked_in_child([&] {
                      // Must come before the mount, or the tmpfs would cover the /etc of the whole
                      // system.
                      ASSERT_TRUE(enter_private_mount_namespace()) << strerror(errno);
                      ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                      if (c.file != noFile)
                          write_file("/etc/login.defs", c.file);
                      // This path and the umask below match no case's expected result, so a part
                      // that was not applied shows up. The umask is set after the file is written,
                      // so the file's mode is not affected by it.
                      setenv("PATH", "/invoker/bin:/usr/bin", 1);
                      umask(0777);
                      ASSERT_EQ(setusercontext(nullptr, pwd, c.uid, LOGIN_SETPATH | LOGIN_SETUMASK), 0);
                      EXPECT_EQ(std::string(getenv("PATH")), c.path);
                      // umask returns the previous mask, and setting a new one is the only way
                      // this call can read it.
                      EXPECT_EQ(umask(0), c.umask);
                  }),
                  0);
    }
}

// Needs no root: only the environment part is asked for, with the caller's own account.
TEST(UserContext, SearchPathAndUmaskOnlyWhenAskedFor)
{
    const passwd *pwd = getpwuid(getuid());
    ASSERT_NE(pwd, nullptr);
    EXPECT_EQ(checked_in_child([&] {
                  setenv("PATH", "/invoker/bin", 1);
                  umask(0077);
                  ASSERT_EQ(setusercontext(nullptr, pwd, pwd->pw_uid, LOGIN_SETENV), 0);
                  EXPECT_STREQ(getenv("PATH"), "/invoker/bin");
                  EXPECT_EQ(umask(0), 0077u);
              }),
              0);
}
