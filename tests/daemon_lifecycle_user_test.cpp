// Running the command as another user (-u): ids, groups and login
// settings of the account, and a name that the account database lacks.
#include "support/detached.h"
#include "support/installed.h"
#include "support/supervised.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TEST_F(Lifecycle, UserSwitchLeavesOnlyTheAccountsIdsAndGroups)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    const passwd *pwd = getpwnam("nobody");
    if (pwd == nullptr)
        GTEST_SKIP() << "no account named nobody";
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    getgrouplist(pwd->pw_name, pwd->pw_gid, groups.data(), &n);
    groups.resize(static_cast<size_t>(n));
    std::sort(groups.begin(), groups.end());
    std::string uid = std::to_string(pwd->pw_uid), gid = std::to_string(pwd->pw_gid);
    std::string expected_groups = "Groups:\t";
    for (gid_t g : groups)
        expected_groups += std::to_string(g) + " ";

    start_ok({"-P", "sup.pid", "-o", "out", "-u", "nobody", "sh", "-c",
              "grep -E '^(Uid|Gid|Groups|CapPrm|CapEff):' /proc/self/status;"
              " echo \"env $USER $LOGNAME $HOME\"; echo done"},
             {"sup.pid"});
    ASSERT_TRUE(file_has("out", "done\n"));
    std::string out = slurp(at("out"));
    EXPECT_NE(out.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(expected_groups + "\n"), std::string::npos) << out;
    // Without permitted capabilities and with every id switched there is no
    // way back to root.
    EXPECT_NE(out.find("CapPrm:\t0000000000000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CapEff:\t0000000000000000\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("env nobody nobody ") + pwd->pw_dir + "\n"), std::string::npos) << out;
}

namespace {

// The value of the last "NAME value" line of the system's login settings,
// or "" when there is none.
std::string login_defs_entry(const std::string &name)
{
    std::string value;
    for (const auto &line : lines_of(slurp("/etc/login.defs"))) {
        if (line.rfind(name, 0) != 0 || line.size() == name.size() ||
            (line[name.size()] != ' ' && line[name.size()] != '\t'))
            continue;
        size_t start = line.find_first_not_of(" \t", name.size());
        size_t end = line.find_last_not_of(" \t\r");
        value = start == std::string::npos ? "" : line.substr(start, end - start + 1);
    }
    return value;
}

} // namespace

// As a login would: the search path and umask of the login settings, not
// those of whoever started the supervisor.
TEST_F(Lifecycle, UserSwitchGivesTheLoginSearchPathAndUmask)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    if (getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no account named nobody";
    std::string path = login_defs_entry("ENV_PATH");
    if (path.rfind("PATH=", 0) == 0)
        path = path.substr(5);
    if (path.empty())
        path = "/usr/local/bin:/usr/bin:/bin";
    std::string mask = login_defs_entry("UMASK");
    long umaskValue = mask.empty() ? 022 : std::strtol(mask.c_str(), nullptr, 0);

    std::string invokerPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", ("/invoker-only/bin:" + invokerPath).c_str(), 1);
    mode_t invokerMask = umask(0077);
    start_ok({"-P", "sup.pid", "-o", "out", "-u", "nobody", "sh", "-c",
              "echo \"path=$PATH\"; echo \"umask=$(umask)\"; echo done"},
             {"sup.pid"});
    umask(invokerMask);
    setenv("PATH", invokerPath.c_str(), 1);
    ASSERT_TRUE(file_has("out", "done\n"));
    std::string out = slurp(at("out"));
    EXPECT_NE(out.find("path=" + path + "\n"), std::string::npos) << out;
    size_t at_umask = out.find("umask=");
    ASSERT_NE(at_umask, std::string::npos) << out;
    EXPECT_EQ(std::strtol(out.c_str() + at_umask + 6, nullptr, 8), umaskValue) << out;
}

TEST_F(Lifecycle, UnknownUserIsReportedBeforeTheRedirectionByEveryChild)
{
    struct Case {
        const char *delay;
        size_t reports;
    };
    const Case cases[] = {{nullptr, 1}, {"1", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.delay != nullptr ? "with restart" : "without restart");
        unlink(at("err").c_str());
        unlink(at("out").c_str());
        std::string line = std::string("exec ") + DAEMON_PROGRAM + " -P sup.pid -o out " +
                           (c.delay != nullptr ? std::string("-R ") + c.delay + " " : "") +
                           "-u no_such_user_c true 2>err";
        pidfiles_to_kill.push_back(at("sup.pid"));
        RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
        ASSERT_EQ(r.status, 0);
        EXPECT_TRUE(wait_until([&] {
            return count_of(slurp(at("err")), "daemon: unknown user: no_such_user_c\n") >= c.reports;
        }));
        EXPECT_EQ(slurp(at("out")), "") << "written before the streams were redirected";
        if (c.delay == nullptr) {
            // The supervisor ends with its child, taking its pidfile along.
            EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
        } else {
            pid_t supervisor = pid_in("sup.pid");
            EXPECT_TRUE(alive(supervisor));
            send(supervisor, SIGTERM);
            EXPECT_TRUE(wait_until([&] { return !exists(at("sup.pid")); }));
        }
    }
}

// The supervisor asks to be spared when memory runs out; the command must
// not inherit that. The child puts the score back before it switches user:
// afterwards the kernel no longer lets it write its own score.
TEST_F(Lifecycle, UnderAnotherUserTheCommandGetsBackTheScoreTheSupervisorStartedWith)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    if (getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no account named nobody";
    // Raising one's own score needs no privilege; starting from 300 shows
    // the value is the starting one, not a default.
    std::string line = std::string("echo 300 > /proc/self/oom_score_adj && exec ") + DAEMON_PROGRAM +
                       " -P sup.pid -o out -u nobody sh -c"
                       " 'echo score $(cat /proc/self/oom_score_adj); exec sleep 30'";
    pidfiles_to_kill.push_back(at("sup.pid"));
    RunResult r = run_detaching({"/bin/sh", "-c", line}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    pid_t supervisor = pid_in("sup.pid");
    ASSERT_TRUE(file_has("out", "score"));
    if (proc(supervisor, "oom_score_adj") != "-1000\n")
        GTEST_SKIP() << "the supervisor could not protect itself (no CAP_SYS_RESOURCE here)";
    EXPECT_EQ(slurp(at("out")), "score 300\n");
}
