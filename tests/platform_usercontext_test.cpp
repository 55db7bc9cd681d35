#include "platform/usercontext.h"
#include "support/checked_child.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<gid_t> groups_of_process()
{
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    std::sort(groups.begin(), groups.end());
    return groups;
}

std::vector<gid_t> groups_of_account(const passwd *pwd)
{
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
    passwd pwd = *found;
    std::vector<gid_t> expected = groups_of_account(&pwd);
    EXPECT_EQ(checked_in_child([&] {
                  setenv("USER", "root", 1);
                  ASSERT_EQ(setusercontext(nullptr, &pwd, pwd.pw_uid, LOGIN_SETALL), 0);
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
                  EXPECT_STREQ(getenv("SHELL"), pwd.pw_shell[0] != '\0' ? pwd.pw_shell : "/bin/sh");
              }),
              0);
}

TEST(UserContext, RefusesALoginClassRecord)
{
    const passwd *pwd = getpwuid(getuid());
    ASSERT_NE(pwd, nullptr);
    int dummy = 0;
    errno = 0;
    EXPECT_EQ(setusercontext(reinterpret_cast<login_cap *>(&dummy), pwd, pwd->pw_uid, LOGIN_SETALL), -1);
    EXPECT_EQ(errno, EINVAL);
}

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
                  unsetenv("LOGNAME");
                  ASSERT_EQ(setusercontext(nullptr, &pwd, pwd.pw_uid, LOGIN_SETGROUP), 0);
                  EXPECT_EQ(getgid(), pwd.pw_gid);
                  EXPECT_EQ(getuid(), 0u);
                  EXPECT_EQ(getenv("LOGNAME"), nullptr);
              }),
              0);
}
