// Every system call fails once: for each scenario the installer's calls are
// counted on a clean run, then the scenario runs again once for each call N
// with the Nth failing (the sweep of the fault library). Whatever fails, the
// run must end either with status 0 and the complete result, or with a
// message naming the injected error, no INS@ or .inst. name left, and what
// was at the target before intact where the mode promises it.
//
// Bounded here (at most SAMPLED_CALLS calls per scenario, spread evenly
// over all of them); INSTALL_SWEEP_FULL=1 sweeps every call (make stress).
// INSTALL_SWEEP_PROGRAM runs another build of the installer instead.
#include "support/installer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string_view>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long SAMPLED_CALLS = 40;
constexpr const char *OLD_BYTES = "the old target\n";

// What a failing run may leave at the target's name.
enum class Promise {
    OldStays,      // -S, -C keeping an identical target: the old file untouched
    OldNothingNew, // written in place: the old file, nothing, or the whole new one
    Directory,     // -d: nothing to keep
};

struct Scenario {
    const char *name;
    std::vector<std::string> args;
    Promise promise;
    bool identicalTarget = false; // the target starts with the source's bytes
    bool needsRoot = false;
    bool strips = false;
    bool backup = false;
    bool link = false;
    bool metalog = false;
    size_t size = 3000; // of the source: read in chunks, or mapped from 256 KiB
    bool sparse = false; // the source's size bytes, then a hole of 1 MiB and a tail
};

// Names the scenario in test output, instead of a dump of its bytes.
void PrintTo(const Scenario &scenario, std::ostream *out)
{
    *out << scenario.name;
}

std::string program()
{
    const char *chosen = getenv("INSTALL_SWEEP_PROGRAM");
    return chosen != nullptr ? chosen : INSTALL_PROGRAM;
}

struct Outcome {
    RunResult run;
    long count = -1;         // calls counted
    std::string firedName;   // the call that failed, when one did
    int firedError = 0;
};

// extraEnv turns the failure into a signal (INSTALL_SWEEP_SIGNAL).
Outcome run_with_failing_call(const TempDir &dir, const Scenario &s, long n,
                              const std::vector<std::string> &extraEnv = {})
{
    std::string notes = dir / "sweep-notes";
    std::vector<std::string> argv = joined({program()}, s.args);
    RunOptions options;
    options.cwd = dir.path();
    options.unsetEnv = {"DONTSTRIP", "STRIPBIN"};
    options.setEnv = joined({std::string("LD_PRELOAD=") + FAULTS_LIBRARY,
                             "ASAN_OPTIONS=verify_asan_link_order=0",
                             "INSTALL_SWEEP_FAIL=" + std::to_string(n),
                             "INSTALL_SWEEP_NOTES=" + notes},
                            extraEnv);
    Outcome outcome;
    outcome.run = run_program(argv, options);
    FILE *in = fopen(notes.c_str(), "r");
    if (in == nullptr)
        return outcome;
    char line[128];
    while (fgets(line, sizeof line, in) != nullptr) {
        char name[64];
        if (sscanf(line, "fired %63s %d", name, &outcome.firedError) == 2)
            outcome.firedName = name;
        sscanf(line, "count %ld", &outcome.count);
    }
    fclose(in);
    return outcome;
}

// The names in a folder that only a run in progress has reason to hold.
std::vector<std::string> leftovers(const std::string &folder)
{
    std::vector<std::string> found;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.find("INS@") != std::string::npos || name.find(".inst.") != std::string::npos)
            found.push_back(name);
    }
    closedir(d);
    return found;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_text(const std::string &path)
{
    char text[1024];
    ssize_t n = readlink(path.c_str(), text, sizeof text);
    return n < 0 ? "" : std::string(text, static_cast<size_t>(n));
}

// The folder as a scenario starts: src, and dest/target unless -d.
struct Fixture {
    TempDir dir;
    ino_t oldInode = 0;
    std::string source;

    explicit Fixture(const Scenario &s)
    {
        source = s.strips ? read_file("/usr/bin/true") : pattern(s.size, 7);
        write_file(dir / "src", source, 0755);
        if (s.sparse) {
            EXPECT_EQ(truncate((dir / "src").c_str(), static_cast<off_t>(s.size) + (1 << 20)), 0);
            FILE *out = fopen((dir / "src").c_str(), "a");
            EXPECT_NE(out, nullptr);
            fputs("tail", out);
            fclose(out);
            source = read_file(dir / "src");
        }
        if (s.promise == Promise::Directory)
            return;
        EXPECT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
        write_file(dir / "dest/target", s.identicalTarget ? source : OLD_BYTES, 0755);
        struct stat st;
        EXPECT_EQ(stat((dir / "dest/target").c_str(), &st), 0);
        oldInode = st.st_ino;
    }
};

// What a run that says it succeeded must have done.
std::string failed_result(const Scenario &s, const Fixture &f, const std::string &expected,
                          bool keepsIdentical = false)
{
    std::string target = f.dir / "dest/target";
    if (s.promise == Promise::Directory) {
        struct stat st;
        if (stat((f.dir / "a/b/c").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return "a/b/c missing";
        return (st.st_mode & 07777) == 0750 ? "" : "a/b/c not 0750";
    }
    if (s.link)
        return link_text(target) == "../src" ? "" : "target is not the link";
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "target missing";
    if (read_file(target) != expected)
        return "target has other bytes";
    if ((st.st_mode & 07777) != 0755)
        return "target mode " + std::to_string(st.st_mode & 07777);
    // A comparison that failed to read may replace an identical target by
    // an equal new file; only the clean run must keep it.
    if (s.identicalTarget && keepsIdentical && st.st_ino != f.oldInode)
        return "identical target replaced";
    if (s.needsRoot && st.st_uid != 65534)
        return "owner not changed";
    if (s.backup && (!exists(target + ".old") || read_file(target + ".old") != OLD_BYTES))
        return "backup missing";
    if (s.metalog) {
        std::string log = exists(f.dir / "log") ? read_file(f.dir / "log") : "";
        if (log.find("dest/target type=file") == std::string::npos ||
            log.find(" sha256=") == std::string::npos)
            return "log line missing";
    }
    return "";
}

bool old_target_intact(const Fixture &f, const Scenario &s)
{
    std::string target = f.dir / "dest/target";
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || st.st_ino != f.oldInode)
        return false;
    return read_file(target) == (s.identicalTarget ? f.source : OLD_BYTES);
}

// A run that says it succeeded has nothing of its own left beside the
// target.
std::string succeeded_cleanly(const Scenario &s, const Fixture &f, const std::string &expected)
{
    std::string folder = s.promise == Promise::Directory ? f.dir.path() : f.dir / "dest";
    std::vector<std::string> left = leftovers(folder);
    return left.empty() ? failed_result(s, f, expected) : "succeeded, but left " + left[0];
}

// A failure must say what failed and take back what it made.
std::string failed_cleanly(const Scenario &s, const Fixture &f, const Outcome &o,
                           const std::string &expected)
{
    if (o.run.err.find(strerror(o.firedError)) == std::string::npos)
        return "message lacks \"" + std::string(strerror(o.firedError)) + "\": " + o.run.err;
    std::string folder = s.promise == Promise::Directory ? f.dir.path() : f.dir / "dest";
    // The strip program's folder that could not be removed after publishing
    // leaves the new file installed: the warning names the folder, and the
    // status says the run failed.
    std::vector<std::string> left = leftovers(folder);
    if (left.size() == 1 && o.run.status == 71 && s.strips &&
        o.run.err.find(left[0] + ": private folder not removed") != std::string::npos)
        return failed_result(s, f, expected).empty() ? "" : "folder left, file not whole";
    if (!left.empty())
        return "left " + left[0];
    if (s.promise == Promise::Directory)
        return "";
    // A log line lost after publishing leaves the new file installed: the
    // warning and the status say the log lacks it.
    bool lostLogLine = o.run.err.find("can't write log") != std::string::npos ||
                       o.run.err.find("can't lock log") != std::string::npos;
    if (lostLogLine && o.run.status == 71)
        return failed_result(s, f, expected) == "log line missing" ? "" : "log lost, file not whole";
    if (s.promise == Promise::OldStays)
        return old_target_intact(f, s) ? "" : "old target not intact";
    std::string target = f.dir / "dest/target";
    if (!exists(target) || old_target_intact(f, s))
        return "";
    if (s.link)
        return link_text(target).empty() ? "target neither old, nothing nor link" : "";
    return read_file(target) == expected ? "" : "partial file at the target";
}

std::vector<long> calls_to_fail(long count)
{
    std::vector<long> chosen;
    const char *full = getenv("INSTALL_SWEEP_FULL");
    long stride = full != nullptr && strcmp(full, "1") == 0
                      ? 1
                      : (count + SAMPLED_CALLS - 1) / SAMPLED_CALLS;
    for (long n = 1; n <= count; n += stride)
        chosen.push_back(n);
    if (chosen.empty() || chosen.back() != count)
        chosen.push_back(count);
    return chosen;
}

const Scenario SCENARIOS[] = {
    {.name = "safe", .args = {"-S", "src", "dest/target"}, .promise = Promise::OldStays},
    {.name = "safe_backup",
     .args = {"-S", "-b", "src", "dest/target"},
     .promise = Promise::OldStays,
     .backup = true},
    {.name = "compare_identical_owner",
     .args = {"-C", "-o", "65534", "src", "dest/target"},
     .promise = Promise::OldStays,
     .identicalTarget = true,
     .needsRoot = true},
    {.name = "compare_different",
     .args = {"-C", "src", "dest/target"},
     .promise = Promise::OldNothingNew},
    // The old bytes' size: both files are read and compared before the copy.
    {.name = "compare_same_size",
     .args = {"-C", "src", "dest/target"},
     .promise = Promise::OldNothingNew,
     .size = std::string_view(OLD_BYTES).size()},
    {.name = "plain", .args = {"src", "dest/target"}, .promise = Promise::OldNothingNew},
    {.name = "strip_safe",
     .args = {"-s", "-S", "src", "dest/target"},
     .promise = Promise::OldStays,
     .strips = true},
    // The target holds what the strip program makes of the source (a
    // program already stripped), so it is kept and the folder goes early.
    {.name = "strip_compare_identical",
     .args = {"-s", "-C", "src", "dest/target"},
     .promise = Promise::OldStays,
     .identicalTarget = true,
     .strips = true},
    {.name = "link_symbolic",
     .args = {"-l", "s", "../src", "dest/target"},
     .promise = Promise::OldNothingNew,
     .link = true},
    {.name = "metalog_digest",
     .args = {"-M", "log", "-h", "sha256", "-S", "src", "dest/target"},
     .promise = Promise::OldStays,
     .metalog = true},
    {.name = "directory", .args = {"-d", "-m", "0750", "a/b/c"}, .promise = Promise::Directory},
    {.name = "sparse",
     .args = {"src", "dest/target"},
     .promise = Promise::OldNothingNew,
     .size = 8192,
     .sparse = true},
    {.name = "sparse_safe_digest",
     .args = {"-M", "log", "-h", "sha256", "-S", "src", "dest/target"},
     .promise = Promise::OldStays,
     .metalog = true,
     .size = 8192,
     .sparse = true},
    {.name = "safe_mapped",
     .args = {"-S", "src", "dest/target"},
     .promise = Promise::OldStays,
     .size = 300000},
};

// Each sweep first runs its scenario with no fault: that run must succeed,
// and it gives the number of calls to sweep and the target to expect.
class FaultSweep : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override
    {
        const Scenario &s = GetParam();
        if (s.needsRoot && !running_as_root())
            GTEST_SKIP() << "changing the owner needs root";
        if (s.strips && access("/usr/bin/strip", X_OK) != 0)
            GTEST_SKIP() << "no strip program at /usr/bin/strip";
        clean = std::make_unique<Fixture>(s);
        reference = run_with_failing_call(clean->dir, s, 0);
        ASSERT_EQ(reference.run.status, 0) << reference.run.err;
        ASSERT_GT(reference.count, 0) << "the fault library counted no calls";
        if (s.promise != Promise::Directory && !s.link)
            expected = read_file(clean->dir / "dest/target");
    }

    std::unique_ptr<Fixture> clean;
    Outcome reference;
    std::string expected;
};

TEST_P(FaultSweep, EveryFailedCallEndsCleanly)
{
    const Scenario &s = GetParam();
    ASSERT_EQ(failed_result(s, *clean, expected, true), "");
    std::vector<long> chosen = calls_to_fail(reference.count);
    std::vector<std::string> findings;
    for (long n : chosen) {
        Fixture f(s);
        Outcome o = run_with_failing_call(f.dir, s, n);
        std::string finding;
        if (o.firedName.empty())
            finding = "no call failed";
        else if (o.run.status == 0)
            finding = succeeded_cleanly(s, f, expected);
        else if (o.run.status >= 128)
            finding = "killed by signal " + std::to_string(o.run.status - 128);
        else
            finding = failed_cleanly(s, f, o, expected);
        if (!finding.empty())
            findings.push_back("call " + std::to_string(n) + " (" + o.firedName + "), status " +
                               std::to_string(o.run.status) + ": " + finding);
    }
    printf("[sweep] %s: %ld calls, %zu swept, %zu findings\n", s.name, reference.count,
           chosen.size(), findings.size());
    for (const auto &finding : findings)
        ADD_FAILURE() << s.name << ": " << finding;
}

// What a run that a signal ended may leave: nothing of its own beside the
// target, and at the target what a failure may leave, or the complete
// result when the signal came too late to stop the publishing rename.
std::string ended_by_signal_cleanly(const Scenario &s, const Fixture &f, const Outcome &o,
                                    const std::string &expected)
{
    if (o.run.status != 128 + SIGTERM)
        return "not ended by the signal: " + o.run.err;
    // The strip program may speak of the file taken from it; the installer
    // itself reports nothing: the signal is no failure of a call.
    if (o.run.err.find("install: ") != std::string::npos)
        return "reported " + o.run.err;
    std::string folder = s.promise == Promise::Directory ? f.dir.path() : f.dir / "dest";
    std::vector<std::string> left = leftovers(folder);
    if (!left.empty())
        return "left " + left[0];
    if (s.promise == Promise::Directory || old_target_intact(f, s))
        return "";
    // A signal after the publishing rename may come before the log line.
    std::string whole = failed_result(s, f, expected);
    if (whole.empty() || whole == "log line missing")
        return "";
    if (s.promise == Promise::OldStays)
        return "old target neither intact nor replaced whole: " + whole;
    return exists(f.dir / "dest/target") ? "partial file at the target: " + whole : "";
}

// A signal (SIGTERM) just before each call: the run ends by that signal,
// having taken back what it made. Inside a hold of the signals the call
// also comes back interrupted (EINTR), as on a slow file system; that is
// no failure to report, only the signal's end.
TEST_P(FaultSweep, ASignalAtEveryCallEndsTheRunByItCleanly)
{
    const Scenario &s = GetParam();
    std::vector<std::string> findings;
    for (const char *interrupt : {"0", "1"}) {
        for (long n : calls_to_fail(reference.count)) {
            Fixture f(s);
            Outcome o = run_with_failing_call(
                f.dir, s, n,
                {"INSTALL_SWEEP_SIGNAL=" + std::to_string(SIGTERM),
                 std::string("INSTALL_SWEEP_INTERRUPT=") + interrupt});
            std::string finding = o.firedName.empty() ? "no signal raised"
                                                      : ended_by_signal_cleanly(s, f, o, expected);
            if (!finding.empty())
                findings.push_back("call " + std::to_string(n) + " (" + o.firedName +
                                   (interrupt[0] == '1' ? ", interrupted" : "") + "), status " +
                                   std::to_string(o.run.status) + ": " + finding);
        }
    }
    for (const auto &finding : findings)
        ADD_FAILURE() << s.name << ": " << finding;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(SCENARIOS),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
