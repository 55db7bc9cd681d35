// Stripping through the built program: the strip program's command lines,
// what it inherits, what its failures leave behind, what is taken from a
// strip program that misbehaves, stripping together with the comparison,
// and the real binutils strip on a program built here.
#include "support/in_child.h"
#include "support/installed.h"
#include "support/installer.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Records each start (arguments, working folder, one environment variable
// and its open descriptors) and then acts as FAKE_STRIP says: "ok" (the
// default) writes the stripped file, the source without its '#' lines, as
// a new file at the name; "overwrite" writes it into the file given;
// "fail" exits 3, removing a direct-mode output first as binutils does;
// "kill" dies by SIGKILL; "vanish" removes the file; "linked" gives the
// stripped file a second name; "symlink" leaves a link to ./victim;
// "foreign" gives it to uid 65534. An action ending in "-direct" applies in
// direct mode only, and strips normally in place.
constexpr char FAKE_STRIP_SCRIPT[] = R"script(#!/bin/sh
record='@RECORD@'
# Listed from a background job: for a command in the foreground the shell
# itself would hold a pipe or a saved copy of a descriptor meanwhile.
ls -l /proc/$$/fd >"$record.fds" &
wait
{
    echo begin
    for a in "$@"; do printf 'arg %s\n' "$a"; done
    printf 'cwd %s\n' "$(pwd)"
    printf 'mark %s\n' "${FAKE_STRIP_MARK-unset}"
    sed -n 's/.* \([0-9][0-9]*\) -> \(.*\)$/fd \1 \2/p' "$record.fds"
    echo end
} >>"$record"
rm -f "$record.fds"
if [ "$1" = "-o" ]; then direct=1; out=$2; src=$4; else direct=; out=$1; src=$1; fi
action=${FAKE_STRIP-ok}
case $action in
*-direct) if [ -n "$direct" ]; then action=${action%-direct}; else action=ok; fi ;;
esac
strip_to() { sed '/^#/d' "$src" >"$out.fake" && mv -f "$out.fake" "$1"; }
case $action in
ok) strip_to "$out" ;;
overwrite) strip_to "$out.new" && cat "$out.new" >"$out" && rm -f "$out.new" ;;
fail) [ -n "$direct" ] && rm -f "$out"; exit 3 ;;
kill) kill -KILL $$ ;;
vanish) rm -f "$out" ;;
linked) strip_to "$out" && ln -f "$out" "$out.second" ;;
symlink) rm -f "$out"; ln -s victim "$out" ;;
foreign) strip_to "$out" && chown 65534 "$out" ;;
esac
)script";

const std::string SOURCE_TEXT = "#!/bin/sh\n# comment\necho one\n# another\necho two\n";
const std::string STRIPPED_TEXT = "echo one\necho two\n";

struct Start {
    std::vector<std::string> args;
    std::string cwd;
    std::string mark;
    std::vector<std::pair<int, std::string>> fds;
};

// The fake strip program of one test: bin/fakestrip in the test's folder.
struct FakeStrip {
    std::string path;
    std::string record;
    explicit FakeStrip(const TempDir &dir, const std::string &name = "fakestrip")
        : path(dir / ("bin/" + name)), record(dir / "strip.record")
    {
        mkdir((dir / "bin").c_str(), 0755);
        std::string script = FAKE_STRIP_SCRIPT;
        script.replace(script.find("@RECORD@"), 8, record);
        write_file(path, script, 0755);
    }
    // A wrapper that runs it without the fault library, which the installer
    // passes on to the programs it starts (the fake's mv renames too).
    std::string unfaulted(const TempDir &dir) const
    {
        std::string wrapper = dir / "bin/unfaulted";
        write_file(wrapper, "#!/bin/sh\nunset LD_PRELOAD\nexec " + path + " \"$@\"\n", 0755);
        return wrapper;
    }
    std::vector<Start> starts() const
    {
        std::vector<Start> found;
        if (access(record.c_str(), F_OK) != 0)
            return found;
        std::string text = read_file(record);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            at = end + 1;
            if (line == "begin")
                found.emplace_back();
            else if (line.rfind("arg ", 0) == 0)
                found.back().args.push_back(line.substr(4));
            else if (line.rfind("cwd ", 0) == 0)
                found.back().cwd = line.substr(4);
            else if (line.rfind("mark ", 0) == 0)
                found.back().mark = line.substr(5);
            else if (line.rfind("fd ", 0) == 0) {
                size_t space = line.find(' ', 3);
                found.back().fds.emplace_back(std::stoi(line.substr(3, space - 3)),
                                              line.substr(space + 1));
            }
        }
        return found;
    }
};

// The name the program gets: the file, named as the target, in the private
// folder, reached through the installer's descriptor of that folder.
bool is_private_name(const std::string &name)
{
    return std::regex_match(name, std::regex("/proc/[0-9]+/fd/[0-9]+/target"));
}

// What messages call that file: the target the caller named, never the
// private folder the program worked in.
const std::string SHOWN_TARGET = "target";

bool matches(const std::string &text, const std::string &pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

std::set<std::string> synced_files(const std::string &notes)
{
    std::set<std::string> found;
    if (access(notes.c_str(), F_OK) != 0)
        return found;
    std::string text = read_file(notes);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        found.insert(text.substr(at, end - at));
        at = end + 1;
    }
    return found;
}

std::string identity_of(const std::string &path)
{
    struct stat st = status_of(path);
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

} // namespace

TEST(InstallStrip, ArgumentVectorsFolderAndEnvironment)
{
    // Direct mode gets "-o OUT -- SRC", in place only the file, always in a
    // private folder; the program runs in the installer's folder with its
    // environment.
    struct Case {
        std::vector<std::string> options;
        const char *action;
        bool targetExists;
        size_t starts;
    } const cases[] = {
        {{}, "ok", false, 1},
        {{}, "ok", true, 1},
        {{"-S"}, "ok", true, 1},
        {{"-S"}, "overwrite", true, 1},
        {{}, "fail-direct", false, 2},
        {{"-S"}, "kill-direct", true, 2},
    };
    for (const auto &c : cases) {
        TempDir dir;
        FakeStrip fake(dir);
        write_file(dir / "src", SOURCE_TEXT);
        if (c.targetExists)
            write_file(dir / "target", "old");
        std::vector<std::string> args = joined({"-s"}, c.options);
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args,
                                  {"STRIPBIN=" + fake.path, "FAKE_STRIP=" + std::string(c.action),
                                   "FAKE_STRIP_MARK=passed on"});
        ASSERT_EQ(r.status, 0) << c.action << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "target"), STRIPPED_TEXT) << c.action;
        EXPECT_EQ(status_of(dir / "target").st_mode & 07777, 0755u) << c.action;
        EXPECT_TRUE(leftovers(dir.path()).empty()) << c.action;
        std::vector<Start> starts = fake.starts();
        ASSERT_EQ(starts.size(), c.starts) << c.action;
        const std::vector<std::string> &direct = starts[0].args;
        ASSERT_EQ(direct.size(), 4u) << c.action;
        EXPECT_EQ(direct[0], "-o");
        EXPECT_EQ(direct[2], "--");
        EXPECT_EQ(direct[3], "src");
        // Only names inside the private folder reach the program, with or
        // without a temporary file, and after a failed direct strip too.
        for (const Start &s : starts) {
            const std::string &written = s.args.size() == 4 ? s.args[1] : s.args.at(0);
            EXPECT_TRUE(is_private_name(written)) << written;
        }
        if (c.starts == 2) {
            EXPECT_EQ(starts[1].args.size(), 1u) << c.action;
        }
        for (const Start &s : starts) {
            EXPECT_EQ(s.cwd, dir.path());
            EXPECT_EQ(s.mark, "passed on");
        }
    }
}

TEST(InstallStrip, OnlyTheStandardDescriptorsReachTheStripProgram)
{
    // Source, target, temporary file, log and account files are all open
    // while strip runs, in both modes; none of them may reach it. The shell
    // keeps one descriptor of its own, on its script.
    TempDir dir;
    FakeStrip fake(dir);
    write_file(dir / "src", SOURCE_TEXT);
    write_file(dir / "target", "old");
    mkdir((dir / "db").c_str(), 0755);
    write_file(dir / "db/group", "stagegroup:*:4343:\n");
    write_file(dir / "db/master.passwd", "stageuser:*:4242:4343::0:0:Stage:/:/bin/sh\n");
    RunResult r = run_install(dir,
                              {"-s", "-S", "-U", "-N", "db", "-o", "stageuser", "-g", "stagegroup",
                               "-M", "log", "-h", "sha256", "src", "target"},
                              {"STRIPBIN=" + fake.path, "FAKE_STRIP=fail-direct"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Start> starts = fake.starts();
    ASSERT_EQ(starts.size(), 2u);
    for (const Start &s : starts) {
        std::set<int> numbers;
        for (const auto &[fd, target] : s.fds) {
            numbers.insert(fd);
            if (fd > 2) {
                EXPECT_EQ(target, fake.path) << "descriptor " << fd << " leads to " << target;
            }
        }
        EXPECT_TRUE(numbers.count(0) && numbers.count(1) && numbers.count(2));
    }
}

TEST(InstallStrip, FailedStripInPlaceRemovesTheFile)
{
    // Under -S the old target stays; the message names the file stripped.
    struct Case {
        std::vector<std::string> options;
        const char *action;
    } const cases[] = {
        {{}, "fail"}, {{}, "kill"}, {{"-S"}, "fail"}, {{"-S"}, "kill"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        FakeStrip fake(dir);
        write_file(dir / "src", SOURCE_TEXT);
        write_file(dir / "target", "old");
        std::vector<std::string> args = joined({"-s"}, c.options);
        args.insert(args.end(), {"src", "target"});
        RunResult r = run_install(dir, args,
                                  {"STRIPBIN=" + fake.path, "FAKE_STRIP=" + std::string(c.action)});
        EXPECT_EQ(r.status, 70) << c.action;
        std::vector<Start> starts = fake.starts();
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_TRUE(is_private_name(starts[1].args.at(0))) << starts[1].args.at(0);
        EXPECT_TRUE(matches(r.err, "install: strip command " + fake.path + " failed on " +
                                       SHOWN_TARGET + "\n"))
            << r.err;
        if (c.options.empty()) {
            EXPECT_FALSE(exists(dir / "target"));
        } else {
            EXPECT_EQ(read_file(dir / "target"), "old");
        }
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallStrip, StripProgramThatCannotStartRemovesItsOutput)
{
    TempDir dir;
    write_file(dir / "src", SOURCE_TEXT);
    write_file(dir / "notexec", "#!/bin/sh\n", 0644);
    struct Case {
        std::string program;
        std::string message;
    } const cases[] = {
        {"", "install: spawn : No such file or directory\n"},
        {dir / "missing", "install: spawn " + (dir / "missing") + ": No such file or directory\n"},
        {"no-such-strip-program", "install: spawn no-such-strip-program: No such file or "
                                  "directory\n"},
        {dir / "notexec", "install: spawn " + (dir / "notexec") + ": Permission denied\n"},
    };
    for (const auto &c : cases) {
        for (bool safe : {false, true}) {
            write_file(dir / "target", "old");
            std::vector<std::string> args = {"-s", "src", "target"};
            if (safe)
                args.insert(args.begin(), "-S");
            // A search path with a folder the user may not enter would make
            // the bare name's error "Permission denied".
            RunResult r =
                run_install(dir, args, {"STRIPBIN=" + c.program, "PATH=/usr/bin:/bin"});
            EXPECT_EQ(r.status, 71) << c.program;
            EXPECT_EQ(r.err, c.message);
            // Without a temporary file the old target was already gone.
            EXPECT_EQ(exists(dir / "target"), safe) << c.program;
            if (safe) {
                EXPECT_EQ(read_file(dir / "target"), "old");
            }
            EXPECT_TRUE(leftovers(dir.path()).empty());
        }
    }
}

TEST(InstallStrip, StartWithoutResourcesIsATemporaryFailure)
{
    // No process may be added for the installing user: the start fails
    // with EAGAIN. Root is not held to the limit, so it runs as nobody.
    TempDir dir;
    std::string why;
    std::string program = install_for_nobody(dir, why);
    if (program.empty())
        GTEST_SKIP() << "cannot run install as nobody: " << why;
    write_file(dir / "src", SOURCE_TEXT);
    bool root = running_as_root();
    RunResult r = run_install_prepared(
        dir, {"-s", "src", "target"},
        [root] {
            struct rlimit none = {0, 0};
            return (!root || become(NOBODY)) && setrlimit(RLIMIT_NPROC, &none) == 0;
        },
        // The leak checker of the sanitizer build needs a thread at exit.
        {"STRIPBIN=/bin/true", "ASAN_OPTIONS=detect_leaks=0"}, program);
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_EQ(r.err, "install: spawn /bin/true: Resource temporarily unavailable\n");
    EXPECT_FALSE(exists(dir / "target"));
}

TEST(InstallStrip, BareNamesAreSearchedInThePath)
{
    // STRIPBIN without a slash, and the default "strip", come from PATH.
    struct Case {
        const char *name;
        std::vector<std::string> env;
    } const cases[] = {
        {"mystrip", {"STRIPBIN=mystrip"}},
        {"strip", {}},
    };
    for (const auto &c : cases) {
        TempDir dir;
        FakeStrip fake(dir, c.name);
        write_file(dir / "src", SOURCE_TEXT);
        std::vector<std::string> env = c.env;
        env.push_back("PATH=" + (dir / "bin") + ":/usr/bin:/bin");
        RunResult r = run_install(dir, {"-s", "src", "target"}, env);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(fake.starts().size(), 1u) << c.name;
        EXPECT_EQ(read_file(dir / "target"), STRIPPED_TEXT);
    }
}

TEST(InstallStrip, DontStripInstallsTheFileAsItIs)
{
    for (const char *value : {"", "1"}) {
        TempDir dir;
        FakeStrip fake(dir);
        write_file(dir / "src", SOURCE_TEXT);
        RunResult r = run_install(dir, {"-s", "src", "target"},
                                  {"STRIPBIN=" + fake.path, std::string("DONTSTRIP=") + value});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "install: DONTSTRIP set - will not strip installed binaries\n");
        EXPECT_TRUE(fake.starts().empty());
        EXPECT_EQ(read_file(dir / "target"), SOURCE_TEXT);
    }
}

TEST(InstallStrip, CallerThatIgnoresChildrenDoesNotHideTheStripProgramsEnd)
{
    // Ignored SIGCHLD makes the kernel reap children unasked.
    for (const char *action : {"ok", "fail"}) {
        TempDir dir;
        FakeStrip fake(dir);
        write_file(dir / "src", SOURCE_TEXT);
        RunResult r = run_in_child([&] {
            signal(SIGCHLD, SIG_IGN);
            if (chdir(dir.path().c_str()) != 0)
                _exit(126);
            unsetenv("DONTSTRIP");
            setenv("STRIPBIN", fake.path.c_str(), 1);
            setenv("FAKE_STRIP", action, 1);
            execl(INSTALL_PROGRAM, INSTALL_PROGRAM, "-v", "-s", "src", "target", nullptr);
            _exit(127);
        });
        if (strcmp(action, "ok") == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir / "target"), STRIPPED_TEXT);
        } else {
            EXPECT_EQ(r.status, 70) << r.err;
            EXPECT_TRUE(matches(r.err, "install: strip command " + fake.path + " failed on " +
                                           SHOWN_TARGET + "\n"))
                << r.err;
        }
        EXPECT_EQ(r.out, "install: src -> target\n");
    }
}

TEST(InstallStrip, FailedWaitRemovesTheFile)
{
    TempDir dir;
    write_file(dir / "src", SOURCE_TEXT);
    for (bool safe : {false, true}) {
        write_file(dir / "target", "old");
        std::vector<std::string> args = {"-s", "src", "target"};
        if (safe)
            args.insert(args.begin(), "-S");
        RunResult r = run_install(dir, args, joined({"STRIPBIN=/bin/true"}, preload("fail-waitpid")));
        EXPECT_EQ(r.status, 70);
        EXPECT_EQ(r.err, "install: wait: No child processes\n");
        EXPECT_EQ(exists(dir / "target"), safe);
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(InstallStrip, FailedSyncOfTheStrippedFileRemovesIt)
{
    TempDir dir;
    FakeStrip fake(dir);
    write_file(dir / "src", SOURCE_TEXT);
    write_file(dir / "target", "old");
    RunResult r = run_install(dir, {"-S", "-s", "src", "target"},
                              joined({"STRIPBIN=" + fake.path}, preload("fail-fsync")));
    EXPECT_EQ(r.status, 71);
    EXPECT_TRUE(matches(r.err, "install: fsync failed for " + SHOWN_TARGET +
                                   ": Input/output error\n"))
        << r.err;
    EXPECT_EQ(read_file(dir / "target"), "old");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallStrip, OnlyAFileThatCanBeTheStripProgramsWorkIsTaken)
{
    // What the program leaves at the name is opened again; anything but a
    // regular file of one link owned by the installing user is removed and
    // gets no owner, mode or flags, nor does the file a link leads to.
    struct Case {
        const char *action;
        const char *problem;
        bool needsRoot;
    } const cases[] = {
        {"vanish", ": No such file or directory", false},
        {"symlink", ": Too many levels of symbolic links", false},
        {"linked", nullptr, false},
        {"foreign", nullptr, true},
    };
    for (const auto &c : cases) {
        if (c.needsRoot && !running_as_root())
            continue;
        for (bool safe : {false, true}) {
            TempDir dir;
            FakeStrip fake(dir);
            write_file(dir / "src", SOURCE_TEXT);
            write_file(dir / "victim", "someone else's", 0600);
            write_file(dir / "target", "old");
            std::vector<std::string> args = {"-s", "-m", "4755", "src", "target"};
            if (safe)
                args.insert(args.begin(), "-S");
            RunResult r = run_install(dir, args,
                                      {"STRIPBIN=" + fake.path, "FAKE_STRIP=" + std::string(c.action)});
            EXPECT_EQ(r.status, 71) << c.action;
            std::string expected = "install: stripping " + SHOWN_TARGET;
            expected += c.problem != nullptr
                            ? c.problem
                            : ": left as something other than a regular file of one link "
                              "owned by uid " + std::to_string(geteuid());
            EXPECT_TRUE(matches(r.err, expected + "\n")) << c.action << ": " << r.err;
            EXPECT_EQ(status_of(dir / "victim").st_mode & 07777, 0600u);
            if (safe) {
                EXPECT_EQ(read_file(dir / "target"), "old") << c.action;
            }
            // The private folder goes with all in it, the program's second
            // name of the file included.
            EXPECT_TRUE(leftovers(dir.path()).empty()) << c.action;
        }
    }
}

TEST(InstallStrip, StrippedFileIsSyncedUnderSafeCopyOnly)
{
    // Whether the program writes a new file or into the one given, in
    // direct mode and in place, the file that ends up installed is the
    // one synced under -S; without -S nothing is synced.
    for (const char *action : {"ok", "overwrite", "fail-direct"}) {
        for (bool safe : {false, true}) {
            TempDir dir;
            FakeStrip fake(dir);
            write_file(dir / "src", SOURCE_TEXT);
            write_file(dir / "target", "old");
            std::string notes = dir / "synced";
            std::vector<std::string> args = {"-s", "src", "target"};
            if (safe)
                args.insert(args.begin(), "-S");
            RunResult r = run_install(
                dir, args,
                joined({"STRIPBIN=" + fake.path, "FAKE_STRIP=" + std::string(action)},
                       preload("note-fsync", notes)));
            ASSERT_EQ(r.status, 0) << action << ": " << r.err;
            EXPECT_EQ(read_file(dir / "target"), STRIPPED_TEXT);
            std::set<std::string> synced = synced_files(notes);
            if (safe) {
                EXPECT_EQ(synced.count(identity_of(dir / "target")), 1u) << action;
            } else {
                EXPECT_TRUE(synced.empty()) << action;
            }
        }
    }
}

TEST(InstallStrip, StrippedTemporaryFileHasItsAttributesBeforeTheRename)
{
    // Stopped just before the rename: the temporary file already holds the
    // stripped contents with the requested mode (and owner, as root).
    TempDir dir;
    FakeStrip fake(dir);
    write_file(dir / "src", SOURCE_TEXT);
    write_file(dir / "target", "old");
    std::vector<std::string> args = {"-S", "-s", "-m", "0640"};
    if (running_as_root())
        args.insert(args.end(), {"-o", "daemon"});
    args.insert(args.end(), {"src", "target"});
    pid_t pid = start_install_stopped(dir.path(), args, "stop-at-rename",
                                      {"STRIPBIN=" + fake.unfaulted(dir)});
    ASSERT_GT(pid, 0);
    std::vector<std::string> temporary = leftovers(dir.path());
    EXPECT_EQ(read_file(dir / "target"), "old");
    if (temporary.size() == 1) {
        std::string stripped = dir / (temporary[0] + "/target");
        struct stat st = status_of(stripped);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (running_as_root()) {
            EXPECT_EQ(st.st_uid, getpwnam("daemon")->pw_uid);
        }
        EXPECT_EQ(read_file(stripped), STRIPPED_TEXT);
    } else {
        ADD_FAILURE() << temporary.size() << " temporary files";
    }
    EXPECT_EQ(continue_to_end(pid), 0);
    EXPECT_EQ(read_file(dir / "target"), STRIPPED_TEXT);
    EXPECT_EQ(status_of(dir / "target").st_mode & 07777, 0640u);
}

// Without -S the old target leaves its name before the stripped file takes
// it. A file put at the name in between is someone else's: it stays, and
// the install fails instead of replacing it.
TEST(InstallStrip, AFilePlantedAtTheFreedNameIsNotReplaced)
{
    TempDir dir;
    FakeStrip fake(dir);
    write_file(dir / "src", SOURCE_TEXT);
    write_file(dir / "target", "old");
    pid_t pid = start_install_stopped(dir.path(), {"-s", "src", "target"}, "stop-at-rename",
                                      {"STRIPBIN=" + fake.unfaulted(dir)});
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(exists(dir / "target")) << "the old target still has its name";
    write_file(dir / "target", "planted");
    EXPECT_EQ(continue_to_end(pid), 71);
    EXPECT_EQ(read_file(dir / "target"), "planted");
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallStrip, LoggedDigestIsThatOfTheStrippedFile)
{
    for (const char *action : {"ok", "fail-direct"}) {
        TempDir dir;
        FakeStrip fake(dir);
        write_file(dir / "src", SOURCE_TEXT);
        RunResult r = run_install(dir, {"-s", "-M", "log", "-h", "sha256", "src", "target"},
                                  {"STRIPBIN=" + fake.path, "FAKE_STRIP=" + std::string(action)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(logged(dir / "log", "sha256"), sha256_of(dir / "target")) << action;
        EXPECT_EQ(logged(dir / "log", "size"), std::to_string(STRIPPED_TEXT.size()));
    }
}

TEST(InstallStrip, IdenticalStrippedTargetOfOneNameIsKept)
{
    // The stripped result equals the target: it stays with its inode and
    // times, gets the requested mode, and the temporary file is gone.
    for (const char *form : {"-C", "-p"}) {
        TempDir dir;
        FakeStrip fake(dir);
        write_file(dir / "src", SOURCE_TEXT);
        write_file(dir / "target", STRIPPED_TEXT, 0600);
        const struct timespec times[2] = {{1500000000, 11}, {1600000000, 22}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "target").c_str(), times, 0), 0);
        ino_t inode = status_of(dir / "target").st_ino;
        RunResult r = run_install(dir, {"-v", "-s", form, "-m", "0644", "-M", "log", "-h",
                                        "sha256", "src", "target"},
                                  {"STRIPBIN=" + fake.path});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "") << form;
        EXPECT_EQ(fake.starts().size(), 1u);
        struct stat st = status_of(dir / "target");
        EXPECT_EQ(st.st_ino, inode) << form;
        EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << form;
        EXPECT_EQ(st.st_mtim.tv_nsec, 22) << form;
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(logged(dir / "log", "sha256"), sha256_of(dir / "target"));
        EXPECT_TRUE(leftovers(dir.path()).empty()) << form;
    }
}

TEST(InstallStrip, IdenticalStrippedTargetOfTwoNamesIsSplitOff)
{
    // The target name gets a new file with the old contents and times; the
    // second name keeps the old file, whose mode is not changed.
    TempDir dir;
    FakeStrip fake(dir);
    write_file(dir / "src", SOURCE_TEXT);
    write_file(dir / "target", STRIPPED_TEXT, 0600);
    ASSERT_EQ(link((dir / "target").c_str(), (dir / "second").c_str()), 0);
    const struct timespec times[2] = {{1500000000, 11}, {1600000000, 22}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "target").c_str(), times, 0), 0);
    ino_t inode = status_of(dir / "target").st_ino;
    RunResult r = run_install(dir, {"-s", "-C", "-m", "0644", "src", "target"},
                              {"STRIPBIN=" + fake.path});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st = status_of(dir / "target");
    EXPECT_NE(st.st_ino, inode);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 22);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(dir / "target"), STRIPPED_TEXT);
    struct stat second = status_of(dir / "second");
    EXPECT_EQ(second.st_ino, inode);
    EXPECT_EQ(second.st_nlink, 1u);
    EXPECT_EQ(second.st_mode & 07777, 0600u);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallStrip, DifferentStrippedTargetIsReplaced)
{
    TempDir dir;
    FakeStrip fake(dir);
    write_file(dir / "src", SOURCE_TEXT);
    write_file(dir / "target", "echo one\necho 2wo\n");
    ino_t inode = status_of(dir / "target").st_ino;
    RunResult r = run_install(dir, {"-v", "-s", "-C", "src", "target"}, {"STRIPBIN=" + fake.path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "install: src -> target\n");
    EXPECT_NE(status_of(dir / "target").st_ino, inode);
    EXPECT_EQ(read_file(dir / "target"), STRIPPED_TEXT);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

namespace {

// A small program built for the test with the compiler on PATH, with its
// symbols and debugging information; empty when no compiler is there.
std::string build_program(const TempDir &dir)
{
    std::string compiler;
    const char *path = getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (const char *name : {"cc", "c++"}) {
        size_t at = 0;
        while (compiler.empty() && at <= folders.size()) {
            size_t end = folders.find(':', at);
            if (end == std::string::npos)
                end = folders.size();
            std::string candidate = folders.substr(at, end - at) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                compiler = candidate;
            at = end + 1;
        }
    }
    if (compiler.empty())
        return "";
    write_file(dir / "prog.c",
               "#include <stdio.h>\n"
               "static int unused_helper(int x) { return x * 3; }\n"
               "int main(void) { puts(\"built for the strip test\"); return unused_helper(0); }\n");
    RunResult r = run_program({compiler, "-g", "-O0", "-o", dir / "prog", dir / "prog.c"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? dir / "prog" : "";
}

} // namespace

TEST(InstallStrip, RealStripDirectAndInPlace)
{
    // In place is forced by a wrapper that refuses the direct form. The
    // installed file is stripped, runs, has the requested mode (and owner
    // and flags, as root), carries its own digest in the log and, under -S,
    // is the file that was synced.
    TempDir dir;
    std::string program = build_program(dir);
    if (program.empty())
        GTEST_SKIP() << "no C compiler (cc or c++) on PATH to build a program to strip";
    if (access("/usr/bin/strip", X_OK) != 0)
        GTEST_SKIP() << "no /usr/bin/strip (binutils)";
    write_file(dir / "inplace",
               "#!/bin/sh\n[ \"$1\" = -o ] && exit 1\nexec /usr/bin/strip \"$@\"\n", 0755);
    off_t unstripped = status_of(program).st_size;
    std::vector<std::string> owner;
    if (running_as_root())
        owner = {"-o", "daemon", "-g", "bin", "-f", "nodump"};
    for (const char *strip : {"/usr/bin/strip", "inplace"}) {
        for (bool safe : {false, true}) {
            std::string notes = dir / "synced";
            unlink(notes.c_str());
            unlink((dir / "log").c_str());
            write_file(dir / "target", "old");
            std::vector<std::string> args =
                joined({"-s", "-m", "0751", "-M", "log", "-h", "sha256"}, owner);
            if (safe)
                args.push_back("-S");
            args.insert(args.end(), {"prog", "target"});
            RunResult r = run_install(dir, args,
                                      joined({"STRIPBIN=" + (strip[0] == '/' ? strip : dir / strip)},
                                             preload("note-fsync", notes)));
            ASSERT_EQ(r.status, 0) << strip << ": " << r.err;
            struct stat st = status_of(dir / "target");
            EXPECT_LT(st.st_size, unstripped) << strip;
            EXPECT_EQ(st.st_mode & 07777, 0751u) << strip;
            RunResult ran = run_program({dir / "target"});
            EXPECT_EQ(ran.status, 0) << strip;
            EXPECT_EQ(ran.out, "built for the strip test\n");
            EXPECT_EQ(logged(dir / "log", "sha256"), sha256_of(dir / "target")) << strip;
            EXPECT_EQ(synced_files(notes).count(identity_of(dir / "target")), safe ? 1u : 0u)
                << strip;
            if (running_as_root()) {
                EXPECT_EQ(st.st_uid, getpwnam("daemon")->pw_uid);
                EXPECT_EQ(st.st_gid, getgrnam("bin")->gr_gid);
                EXPECT_NE(attributes_of(dir / "target").find('d'), std::string::npos);
            }
            EXPECT_TRUE(leftovers(dir.path()).empty());
        }
    }
}

TEST(InstallStrip, RealStripAgainWithCompareLeavesTheTargetAlone)
{
    TempDir dir;
    std::string program = build_program(dir);
    if (program.empty())
        GTEST_SKIP() << "no C compiler (cc or c++) on PATH to build a program to strip";
    RunResult first = run_install(dir, {"-s", "prog", "target"}, {"STRIPBIN=/usr/bin/strip"});
    ASSERT_EQ(first.status, 0) << first.err;
    const struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "target").c_str(), times, 0), 0);
    struct stat before = status_of(dir / "target");
    RunResult again = run_install(dir, {"-s", "-C", "prog", "target"}, {"STRIPBIN=/usr/bin/strip"});
    ASSERT_EQ(again.status, 0) << again.err;
    struct stat after = status_of(dir / "target");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 1600000000);
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallStrip, WhatTheProgramLeavesInItsFolderGoesWithIt)
{
    // Files and folders of the program's own beside its output: the run
    // ends with none of them and no private folder.
    for (bool safe : {false, true}) {
        TempDir dir;
        write_file(dir / "src", SOURCE_TEXT);
        write_file(dir / "strip",
                   "#!/bin/sh\ncat \"$4\" >\"$2\"\nmkdir \"$2.d\" \"$2.d/e\"\n"
                   "touch \"$2.d/f\" \"$2.d/e/g\" \"$2.work\"\n",
                   0755);
        std::vector<std::string> args = {"-s", "src", "target"};
        if (safe)
            args.insert(args.begin(), "-S");
        RunResult r = run_install(dir, args, {"STRIPBIN=" + (dir / "strip")});
        EXPECT_EQ(r.status, 0) << safe << ": " << r.err;
        EXPECT_EQ(read_file(dir / "target"), SOURCE_TEXT) << safe;
        EXPECT_TRUE(leftovers(dir.path()).empty()) << safe;
    }
}

TEST(InstallStrip, SignalWhileTheProgramRunsRemovesItsPrivateFolder)
{
    // The program has written its output and more files of its own into
    // the private folder when the installer is told to end: the folder goes
    // with everything in it, and the old target stays.
    for (bool safe : {false, true}) {
        TempDir dir;
        write_file(dir / "src", SOURCE_TEXT);
        write_file(dir / "target", "old");
        ASSERT_EQ(mkfifo((dir / "go").c_str(), 0600), 0);
        write_file(dir / "strip",
                   "#!/bin/sh\ncat \"$4\" >\"$2\"\ncat \"$4\" >\"$2.work\"\n"
                   "mkdir \"$2.d\" && touch \"$2.d/f\"\ntouch \"" +
                       dir / "started" + "\"\nread go <\"" + dir / "go" + "\"\n",
                   0755);
        std::vector<std::string> args = {"-s", "src", "target"};
        if (safe)
            args.insert(args.begin(), "-S");
        pid_t pid = start_install(dir.path(), args, {"STRIPBIN=" + (dir / "strip")});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(wait_until([&] { return exists(dir / "started"); }));
        EXPECT_EQ(leftovers(dir.path()).size(), 1u) << safe;
        kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << safe;
        int go = open((dir / "go").c_str(), O_WRONLY);
        EXPECT_EQ(write(go, "go\n", 3), 3);
        close(go);
        EXPECT_TRUE(leftovers(dir.path()).empty()) << safe;
        if (safe) {
            EXPECT_EQ(read_file(dir / "target"), "old");
        }
    }
}

TEST(InstallStrip, PrivateFolderThatCannotBeEmptiedIsNamedAndFailsTheRun)
{
    // The program leaves an immutable file in its folder: the target is in
    // place, but the folder cannot go. The run says which folder is left
    // and ends with 71 instead of success.
    if (!running_as_root())
        GTEST_SKIP() << "making a file immutable needs root";
    for (bool safe : {false, true}) {
        TempDir dir;
        write_file(dir / "src", SOURCE_TEXT);
        write_file(dir / "strip",
                   "#!/bin/sh\ncat \"$4\" >\"$2\"\ntouch \"$2.stuck\"\n"
                   "chattr +i \"$2.stuck\" || exit 9\n",
                   0755);
        std::vector<std::string> args = {"-s", "src", "target"};
        if (safe)
            args.insert(args.begin(), "-S");
        RunResult r = run_install(dir, args, {"STRIPBIN=" + (dir / "strip")});
        if (r.status == 70 || r.err.find("strip command") != std::string::npos)
            GTEST_SKIP() << "this file system holds no immutable attribute: " << r.err;
        EXPECT_EQ(r.status, 71) << safe << ": " << r.err;
        EXPECT_EQ(read_file(dir / "target"), SOURCE_TEXT) << safe;
        std::vector<std::string> left = leftovers(dir.path());
        ASSERT_EQ(left.size(), 1u) << safe;
        EXPECT_NE(r.err.find(left[0] + ": private folder not removed"), std::string::npos)
            << r.err;
    }
    // The same when the strip fails (the copy first, then in place) and the
    // run ends there.
    TempDir dir;
    write_file(dir / "src", SOURCE_TEXT);
    write_file(dir / "strip",
               "#!/bin/sh\n[ \"$1\" = -o ] && exit 3\n"
               "touch \"$1.stuck\" && chattr +i \"$1.stuck\"\nexit 3\n",
               0755);
    RunResult r = run_install(dir, {"-s", "src", "target"}, {"STRIPBIN=" + (dir / "strip")});
    EXPECT_EQ(r.status, 70) << r.err;
    std::vector<std::string> left = leftovers(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(r.err.find(left[0] + ": private folder not removed"), std::string::npos) << r.err;
}
