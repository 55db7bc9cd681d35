// The supervisor's command line: every option into SupervisorOptions, the
// syslog names into their codes, and the usage text.
#include "daemon/options.h"

#include "platform/err.h"
#include "platform/exit_status.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace {


// '+' keeps glibc from permuting: options end at the first operand, so the
// command's own options stay with it. ':' lets us tell a missing argument
// from an unknown letter and word both diagnostics ourselves.
constexpr char OPTION_STRING[] = "+:cfHrSp:P:u:o:t:l:s:T:m:R:";

constexpr std::string_view USAGE_TEXT =
    "usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "command arguments ...\n";

struct SyslogName {
    std::string_view name;
    int value;
};

// Complete facility codes (number times 8), carried here rather than taken
// from the system headers so the values never depend on the build host.
constexpr SyslogName FACILITIES[] = {
    {"auth", 32},      {"authpriv", 80},  {"console", 112}, {"cron", 72},
    {"daemon", 24},    {"ftp", 88},       {"kern", 0},      {"lpr", 48},
    {"mail", 16},      {"mark", 192},     {"news", 56},     {"ntp", 96},
    {"security", 104}, {"syslog", 40},    {"user", 8},      {"uucp", 64},
    {"local0", 128},   {"local1", 136},   {"local2", 144},  {"local3", 152},
    {"local4", 160},   {"local5", 168},   {"local6", 176},  {"local7", 184},
};

constexpr SyslogName PRIORITIES[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0},
    {"err", 3},   {"error", 3}, {"info", 6},   {"none", 16},
    {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4},
};

[[noreturn]] void show_usage()
{
    fwrite(USAGE_TEXT.data(), 1, USAGE_TEXT.size(), stderr);
    exit(DAEMON_FAILED);
}

// Exact, case-sensitive, first match in table order; -1 when none matches.
template <size_t N>
int lookup_name(const SyslogName (&table)[N], std::string_view name)
{
    for (const auto &entry : table)
        if (entry.name == name)
            return entry.value;
    return -1;
}

void apply_option(SupervisorOptions &o, int letter, char *arg)
{
    int32_t number;
    switch (letter) {
    case 'c': o.changeToRoot = true; break;
    case 'f': o.redirectStdStreams = true; break;
    case 'H': o.reopenOnHangup = true; break;
    case 'S': o.syslogEnabled = true; break;
    case 'r': o.restartDelay = 1; break;
    case 'p': o.childPidfile = arg; break;
    case 'P': o.supervisorPidfile = arg; break;
    case 'u': o.userName = arg; break;
    case 'o': o.outputFile = arg; break;
    case 't': o.title = arg; break;
    case 'T':
        o.syslogTag = arg;
        o.syslogEnabled = true;
        break;
    case 'l':
        o.syslogFacility = lookup_name(FACILITIES, arg);
        if (o.syslogFacility < 0)
            errx(DAEMON_BAD_FACILITY, "unrecognized syslog facility");
        o.syslogEnabled = true;
        break;
    case 's':
        o.syslogPriority = lookup_name(PRIORITIES, arg);
        if (o.syslogPriority < 0)
            errx(DAEMON_BAD_PRIORITY, "unrecognized syslog priority");
        o.syslogEnabled = true;
        break;
    case 'm':
        if (!leading_number(arg, 10, &number) || number < 0 || number > 3)
            errx(DAEMON_BAD_NUMBER, "unrecognized listening mask");
        o.outputMask = number;
        break;
    case 'R':
        if (!leading_number(arg, 0, &number) || number <= 0)
            errx(DAEMON_BAD_NUMBER, "invalid restart delay");
        o.restartDelay = number;
        break;
    case ':':
        warnx("option requires an argument -- '%c'", optopt);
        show_usage();
    default:
        warnx("invalid option -- '%c'", optopt);
        show_usage();
    }
}

} // namespace

bool leading_number(const char *text, int base, int32_t *value)
{
    char *end;
    long number = strtol(text, &end, base);
    // strtol leaves end at the start when it converted no digit at all.
    if (end == text)
        return false;
    *value = static_cast<int32_t>(static_cast<uint32_t>(number));
    return true;
}

SupervisorOptions read_command_line(int argc, char **argv)
{
    SupervisorOptions o;
    // 0 makes glibc's parser start afresh, '+' included, even when it has
    // already been run in this process.
    optind = 0;
    opterr = 0;
    int letter;
    while ((letter = getopt(argc, argv, OPTION_STRING)) != -1)
        apply_option(o, letter, optarg);
    if (optind >= argc)
        show_usage();
    o.command = argv + optind;
    if (o.title == nullptr)
        o.title = o.command[0];
    return o;
}
