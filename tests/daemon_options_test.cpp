/*
 * Parses daemon command lines and checks the resulting options, or the exit status and message of
 * a refusal. Accepted lines are parsed in the test process, and their options point into an Argv
 * that has to stay alive while they are examined. Refused lines are parsed in a child, because a
 * refusal ends the process. Two tables hold the single-value cases, and the last test repeats a
 * few refusals with the built program.
 */
#include "daemon/options.h"
#include "platform/err.h"
#include "support/in_child.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Refusals are compared with this text byte for byte, so a change to the program's usage message
// has to be repeated here.
const std::string USAGE =
    "usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "command arguments ...\n";

// A mutable, null-terminated argument vector that outlives the record
// pointing into it.
struct Argv {
    std::vector<std::string> words;
    // These point into the strings of words, so words must not change once they are filled. A
    // copied Argv would still point into the strings of its source.
    std::vector<char *> pointers;

    explicit Argv(std::vector<std::string> args) : words(std::move(args))
    {
        // The program name goes in before any pointer is taken: inserting at the front moves the
        // strings and would leave earlier pointers stale.
        words.insert(words.begin(), "/sbin/daemon");
        for (auto &w : words)
            pointers.push_back(w.data());
        // The terminator is not counted by argc(), but command_of() relies on it to find the end
        // of the command.
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    char **argv() { return pointers.data(); }
};

std::vector<std::string> command_of(const SupervisorOptions &o)
{
    std::vector<std::string> words;
    for (char **w = o.command; *w != nullptr; w++)
        words.emplace_back(*w);
    return words;
}

struct Accepted {
    std::vector<std::string> args;
    // Reads the one field a row is about, so a single table can cover several fields.
    int (*field)(const SupervisorOptions &);
    int expected;
};

int mask(const SupervisorOptions &o) { return o.outputMask; }
int delay(const SupervisorOptions &o) { return o.restartDelay; }
int priority(const SupervisorOptions &o) { return o.syslogPriority; }
int facility(const SupervisorOptions &o) { return o.syslogFacility; }
int syslog_on(const SupervisorOptions &o) { return o.syslogEnabled; }

// Masks are read as decimal, so "0x3" stops at the x and gives 0, while delays also take
// hexadecimal and octal: "0x1e" is 30, "010" is 8. Numbers past 32 bits keep their low part:
// 4294967299 is 2^32 + 3 and gives 3. Facilities are codes shifted left by three bits, so local0
// is 16 * 8 = 128. Of repeated options the last wins, with -r counting as a delay of 1. Naming a
// tag, facility or priority turns syslog on without -S, even when the tag is empty.
const Accepted ACCEPTED[] = {
    {{"-m", "0", "ls"}, mask, 0},
    {{"-m", "2x", "ls"}, mask, 2},
    {{"-m", "0x3", "ls"}, mask, 0},
    {{"-m", " +1", "ls"}, mask, 1},
    {{"-m3", "ls"}, mask, 3},
    {{"-m", "4294967299", "ls"}, mask, 3},
    {{"-R", "0x1e", "ls"}, delay, 30},
    {{"-R", "010", "ls"}, delay, 8},
    {{"-R", "5s", "ls"}, delay, 5},
    {{"-R", "4294967297", "ls"}, delay, 1},
    {{"-r", "ls"}, delay, 1},
    {{"-R", "7", "-r", "ls"}, delay, 1},
    {{"-r", "-R", "7", "ls"}, delay, 7},
    {{"-s", "err", "ls"}, priority, 3},
    {{"-s", "error", "ls"}, priority, 3},
    {{"-s", "panic", "ls"}, priority, 0},
    {{"-s", "none", "ls"}, priority, 16},
    {{"-s", "warning", "-s", "debug", "ls"}, priority, 7},
    {{"-l", "mark", "ls"}, facility, 192},
    {{"-l", "local0", "ls"}, facility, 128},
    {{"-l", "kern", "ls"}, facility, 0},
    {{"-l", "local7", "ls"}, facility, 184},
    {{"ls"}, syslog_on, 0},
    {{"-S", "ls"}, syslog_on, 1},
    {{"-T", "", "ls"}, syslog_on, 1},
    {{"-l", "user", "ls"}, syslog_on, 1},
    {{"-s", "info", "ls"}, syslog_on, 1},
};

struct Refused {
    std::vector<std::string> args;
    int status;
    std::string err;
};

// Limits are tested on the converted number: 4294967296 is 2^32, whose low 32 bits are 0, so it
// fails as a delay just like "0". A mask without digits is refused, although "0" itself is
// accepted. Names must match in case. A line that has valid options but no command gets the usage
// text alone.
const Refused REFUSED[] = {
    {{}, 1, USAGE},
    {{"-r"}, 1, USAGE},
    {{"-p", "f"}, 1, USAGE},
    {{"-S", "--"}, 1, USAGE},
    {{"-x", "ls"}, 1, "daemon: invalid option -- 'x'\n" + USAGE},
    {{"-p"}, 1, "daemon: option requires an argument -- 'p'\n" + USAGE},
    {{"-s", "Notice", "ls"}, 4, "daemon: unrecognized syslog priority\n"},
    {{"-s", "", "ls"}, 4, "daemon: unrecognized syslog priority\n"},
    {{"-l", "LOCAL0", "ls"}, 5, "daemon: unrecognized syslog facility\n"},
    {{"-l", "local8", "ls"}, 5, "daemon: unrecognized syslog facility\n"},
    {{"-m", "4", "ls"}, 6, "daemon: unrecognized listening mask\n"},
    {{"-m", "-1", "ls"}, 6, "daemon: unrecognized listening mask\n"},
    {{"-m", "x", "ls"}, 6, "daemon: unrecognized listening mask\n"},
    {{"-m", "", "ls"}, 6, "daemon: unrecognized listening mask\n"},
    {{"-m", "99999999999999999999", "ls"}, 6, "daemon: unrecognized listening mask\n"},
    {{"-R", "0", "ls"}, 6, "daemon: invalid restart delay\n"},
    {{"-R", "-5", "ls"}, 6, "daemon: invalid restart delay\n"},
    {{"-R", "4294967296", "ls"}, 6, "daemon: invalid restart delay\n"},
    {{"-R", "s5", "ls"}, 6, "daemon: invalid restart delay\n"},
    // The first bad option decides; nothing after it is looked at.
    {{"-m", "4", "-s", "bad", "ls"}, 6, "daemon: unrecognized listening mask\n"},
    {{"-s", "bad", "-m", "4", "ls"}, 4, "daemon: unrecognized syslog priority\n"},
    {{"-s", "bad", "-x", "ls"}, 4, "daemon: unrecognized syslog priority\n"},
    {{"-R", "0", "-p"}, 6, "daemon: invalid restart delay\n"},
};

// The quotes keep an empty argument visible in a failure message.
std::string describe(const std::vector<std::string> &args)
{
    std::string text;
    for (const auto &a : args)
        text += "'" + a + "' ";
    return text;
}

} // namespace

TEST(DaemonOptions, Defaults)
{
    Argv a({"sleep", "5"});
    SupervisorOptions o = read_command_line(a.argc(), a.argv());
    EXPECT_FALSE(o.changeToRoot);
    EXPECT_FALSE(o.redirectStdStreams);
    EXPECT_FALSE(o.reopenOnHangup);
    EXPECT_FALSE(o.syslogEnabled);
    EXPECT_EQ(o.childPidfile, nullptr);
    EXPECT_EQ(o.supervisorPidfile, nullptr);
    EXPECT_EQ(o.restartDelay, 0);
    EXPECT_EQ(o.userName, nullptr);
    EXPECT_EQ(o.outputFile, nullptr);
    EXPECT_EQ(o.syslogPriority, 5);
    // Facility 3 (daemon) shifted left by three bits: 3 * 8 = 24.
    EXPECT_EQ(o.syslogFacility, 24);
    EXPECT_STREQ(o.syslogTag, "daemon");
    EXPECT_EQ(o.outputMask, 3);
    EXPECT_EQ(command_of(o), (std::vector<std::string>{"sleep", "5"}));
    // Compares addresses, not text: without -t the title is the command's first word itself.
    EXPECT_EQ(o.title, o.command[0]);
}

TEST(DaemonOptions, EveryOptionReachesItsField)
{
    // Covers flags grouped in one word and a value attached to its option. The word "out" is at
    // index 8, counting the program name as 0, which the last check uses.
    Argv a({"-cfHS", "-pchild", "-P", "super", "-u", "nobody", "-o", "out", "-t", "web",
            "-T", "tag", "prog"});
    SupervisorOptions o = read_command_line(a.argc(), a.argv());
    EXPECT_TRUE(o.changeToRoot);
    EXPECT_TRUE(o.redirectStdStreams);
    EXPECT_TRUE(o.reopenOnHangup);
    EXPECT_TRUE(o.syslogEnabled);
    EXPECT_STREQ(o.childPidfile, "child");
    EXPECT_STREQ(o.supervisorPidfile, "super");
    EXPECT_STREQ(o.userName, "nobody");
    EXPECT_STREQ(o.outputFile, "out");
    EXPECT_STREQ(o.title, "web");
    EXPECT_STREQ(o.syslogTag, "tag");
    EXPECT_EQ(command_of(o), std::vector<std::string>{"prog"});
    // Texts are not copied: they are the argument strings themselves.
    EXPECT_EQ(o.outputFile, a.argv()[8]);
}

TEST(DaemonOptions, AcceptedValues)
{
    // Many lines are parsed in one process, so a parse must not depend on where the one before it
    // stopped.
    for (const auto &c : ACCEPTED) {
        Argv a(c.args);
        SupervisorOptions o = read_command_line(a.argc(), a.argv());
        EXPECT_EQ(c.field(o), c.expected) << describe(c.args);
    }
}

TEST(DaemonOptions, EmptyTagIsKept)
{
    Argv a({"-T", "", "ls"});
    SupervisorOptions o = read_command_line(a.argc(), a.argv());
    EXPECT_STREQ(o.syslogTag, "");
}

TEST(DaemonOptions, OptionsStopAtTheCommand)
{
    // The trailing -l belongs to ls. Taken as an option of daemon, it would lack its argument and
    // the line would be refused.
    Argv a({"-p", "f", "ls", "-l"});
    SupervisorOptions o = read_command_line(a.argc(), a.argv());
    EXPECT_STREQ(o.childPidfile, "f");
    EXPECT_EQ(o.syslogFacility, 24);
    EXPECT_FALSE(o.syslogEnabled);
    EXPECT_EQ(command_of(o), (std::vector<std::string>{"ls", "-l"}));
    EXPECT_STREQ(o.title, "ls");

    // Only the first "--" is consumed. It lets a command name begin with a dash, and the later -S
    // and "--" are passed on untouched.
    Argv b({"-S", "--", "-dash", "-S", "--"});
    o = read_command_line(b.argc(), b.argv());
    EXPECT_EQ(command_of(o), (std::vector<std::string>{"-dash", "-S", "--"}));
    EXPECT_STREQ(o.title, "-dash");
}

TEST(DaemonOptions, RefusedCommandLines)
{
    for (const auto &c : REFUSED) {
        RunResult r = run_in_child([&] {
            Argv a(c.args);
            // The name is given as a full path, yet the expected messages begin with plain
            // "daemon:".
            set_program_name(a.words[0].c_str());
            read_command_line(a.argc(), a.argv());
        });
        // A line accepted by mistake shows up here too, since a child whose parse returns ends
        // with status 0.
        EXPECT_EQ(r.status, c.status) << describe(c.args);
        EXPECT_EQ(r.err, c.err) << describe(c.args);
        EXPECT_EQ(r.out, "") << describe(c.args);
    }
}

TEST(DaemonOptions, BuiltProgramRefuses)
{
    RunResult r = run_program({DAEMON_PROGRAM});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, USAGE);

    // Both values are bad, and status 5 rather than 4 shows that the facility, which comes first,
    // decided.
    r = run_program({DAEMON_PROGRAM, "-l", "LOCAL0", "-s", "bad", "ls"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "daemon: unrecognized syslog facility\n");

    // The valid mask is passed over, then -x ends the parse before the bad facility is reached.
    r = run_program({DAEMON_PROGRAM, "-m", "1", "-x", "-l", "bad", "ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "daemon: invalid option -- 'x'\n" + USAGE);
}
