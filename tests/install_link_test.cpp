// Links instead of copies (-l): the letters, the relative text (as a pure
// function and as made on disk), links across file systems, replacing a
// target with and without -S, the log entries, the failures, and a tree of
// links packed by an archiver from the log.
#include "install/install.h"
#include "install/link.h"
#include "support/installed.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <new>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives the absolute path with symbolic links followed. When that fails it gives the path and the
// error in parentheses, so a comparison with a real path fails and shows why, and two failures for
// different names never compare equal.
std::string resolved(const std::string &path)
{
    // With a null buffer realpath allocates the result itself, so it must be freed once the string
    // has its own copy.
    char *full = realpath(path.c_str(), nullptr);
    if (full == nullptr)
        return "(" + path + ": " + strerror(errno) + ")";
    std::string result = full;
    free(full);
    return result;
}

bool is_symlink(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Asks about the name, not about what it leads to: a dangling symbolic link counts as existing.
// The checks that a failed run made nothing depend on this, since such a link is just what a
// failed run could leave behind.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_text(const std::string &path)
{
    // readlink writes no terminator, so the string is built from the returned length and never
    // read as a C string.
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "(not a link)" : std::string(buffer, static_cast<size_t>(n));
}

// True when both names stand for one inode on one device, which is how a hard link is told from a
// copy. Since lstat does not follow links, a symbolic link to a file is not the same file as its
// goal.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Names in a folder that look like temporary links.
std::vector<std::string> leftovers(const std::string &folder)
{
    std::vector<std::string> found;
    DIR *d = opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list, just as one without temporary names
    // does, so callers pass folders they know to exist.
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d))
        if (strstr(e->d_name, ".inst.") != nullptr)
            found.push_back(e->d_name);
    closedir(d);
    return found;
}

// Makes the folder and the parents it lacks, one prefix at a time. For "/a/b" the search starts
// behind the leading slash, makes "/a" first and then, when no slash is left, the whole path.
// Errors from mkdir are ignored because prefixes that exist already are expected; a folder that
// could not be made shows up in the steps that use it.
void make_dirs(const std::string &path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

// ---------------------------------------------------------------------------
// The relative text as a function of the two resolved paths.

std::string relative(const std::string &source, const std::string &target, size_t size = 1024)
{
    // The buffer is filled with a letter instead of zeros, so the end of the returned text is the
    // terminator the function wrote and not one that was there before.
    std::vector<char> text(size, 'X');
    if (!relative_link_text(source.c_str(), target.c_str(), text.data(), size))
        return "(refused)";
    return text.data();
}

TEST(RelativeLinkText, BuildsTheTextFromTheLastWholeSharedComponent)
{
    // The last component of the source is never counted as shared, even when the target's folder
    // is the source itself: "/a/b" at "/a/b/c" climbs out of /a/b and names b again. In the second
    // row only /a is shared, so the text climbs once out of /a/bc and goes down through b/c. For
    // the source "/" nothing is left to name after the climb, and the text is "../" alone.
    struct Row {
        const char *source, *target, *text;
    } const rows[] = {
        {"/usr/local/lib/libfoo.so.1", "/usr/local/lib/compat/libfoo.so.1", "../libfoo.so.1"},
        {"/a/b/c", "/a/bc/x", "../b/c"}, // b and bc share no component
        {"/a/b/file", "/a/b/file2", "file"},
        {"/a/b", "/a/b/c", "../b"},
        {"/", "/x/y", "../"},
        {"/etc/f", "/name", "etc/f"},  // a target in the root folder
        {"/a/b/c", "/a/b", "b/c"},     // the source below the target's name
        {"/a/b", "/a/b", "b"},         // the target's own name
        {"/x/y/z", "/p/q/r/s", "../../../x/y/z"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(relative(row.source, row.target), row.text) << row.source << " at " << row.target;
}

TEST(RelativeLinkText, RefusesATextThatDoesNotFitRatherThanCutIt)
{
    // Climbing 300 folders takes 900 bytes before the source's own part.
    std::string deep;
    for (int i = 0; i < 300; i++)
        deep += "/d";
    std::string source = "/s/" + std::string(200, 'n');
    std::string text = relative(source, deep + "/link", 4096);
    // Each of the 300 folders costs three bytes for "../", and the source of 203 bytes adds all
    // but its leading slash: 900 + 202 = 1102.
    ASSERT_EQ(text.size(), 900 + source.size() - 1);
    // The terminator must fit too: a buffer of 1103 bytes takes the text of 1102, one of 1102
    // bytes is refused, and so is the default of 1024. A cut text would be a valid link to some
    // other place, so there is no partial result.
    EXPECT_EQ(relative(source, deep + "/link", text.size() + 1), text);
    EXPECT_EQ(relative(source, deep + "/link", text.size()), "(refused)");
    EXPECT_EQ(relative(source, deep + "/link"), "(refused)");
}

TEST(RelativeLinkText, RefusesPathsThatAreNotAbsolute)
{
    // An empty path counts as not absolute on either side, and two relative paths are refused even
    // when they share their first component.
    EXPECT_EQ(relative("", "/a"), "(refused)");
    EXPECT_EQ(relative("/a", ""), "(refused)");
    EXPECT_EQ(relative("a/b", "a/c"), "(refused)");
}

// ---------------------------------------------------------------------------
// The letters.

enum class Made { Hard, AsNamed, Resolved, Relative };

// Checks how letters combine, within one -l and over several, which add up as if written together.
// Between s and h the later one counts: "sh" makes a hard link, "hs" a symbolic one. The letters a
// and r choose the text of a symbolic link, with a winning over r in "ra", and they change nothing
// while the hard link asked for by m can be made.
TEST(InstallLink, LettersChooseTheKindOfLink)
{
    // The source is named through a symbolic link to its folder, so the
    // name as given, its resolved path and the relative text all differ.
    struct Row {
        std::vector<std::string> options;
        Made made;
    } const rows[] = {
        {{"-l", "s"}, Made::AsNamed},      {{"-l", "h"}, Made::Hard},
        {{"-l", "a"}, Made::Resolved},     {{"-l", "r"}, Made::Relative},
        {{"-l", "m"}, Made::Hard},         {{"-l", "sh"}, Made::Hard},
        {{"-l", "hs"}, Made::AsNamed},     {{"-l", "rs"}, Made::Relative},
        {{"-l", "as"}, Made::Resolved},    {{"-l", "ma"}, Made::Hard},
        {{"-l", "mr"}, Made::Hard},        {{"-l", "ra"}, Made::Resolved},
        {{"-l", "a", "-l", "s"}, Made::Resolved},
        {{"-l", "s", "-l", "r"}, Made::Relative},
        {{"-l", "r", "-l", "h"}, Made::Hard},
        {{"-l", "h", "-l", "s"}, Made::AsNamed},
    };
    TempDir scratch;
    std::string base = resolved(scratch.path());
    make_dirs(base + "/real");
    make_dirs(base + "/out");
    write_file(base + "/real/f", "contents");
    ASSERT_EQ(symlink("real", (base + "/via").c_str()), 0);
    std::string source = base + "/via/f";
    // Each row gets a target name of its own, so no row replaces the link of an earlier one and
    // the result depends on the letters alone.
    int n = 0;
    for (const Row &row : rows) {
        std::string what = ::testing::PrintToString(row.options);
        std::string target = base + "/out/t" + std::to_string(n++);
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {source, target});
        RunResult r = run_install(base, args);
        ASSERT_EQ(r.status, 0) << what << r.err;
        switch (row.made) {
        case Made::Hard:
            EXPECT_TRUE(same_file(target, base + "/real/f")) << what;
            break;
        case Made::AsNamed: EXPECT_EQ(link_text(target), source) << what; break;
        case Made::Resolved: EXPECT_EQ(link_text(target), base + "/real/f") << what; break;
        case Made::Relative: EXPECT_EQ(link_text(target), "../real/f") << what; break;
        }
    }
}

// Source and target lie in the same folder, so there is nothing to climb and the text is the bare
// name, without the scratch folder's path in it.
TEST(InstallLink, RelativeWithARelativeSourceNameKeepsTheName)
{
    TempDir dir;
    write_file(dir / "f", "x");
    RunResult r = run_install(dir.path(), {"-l", "r", "f", "t"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(link_text(dir / "t"), "f");
}

// ---------------------------------------------------------------------------
// Relative links made on disk, followed back to their source.

TEST(InstallLink, RelativeLinksLeadFromTheTargetsFolderToTheSource)
{
    TempDir scratch;
    // The scratch folder may itself be reached through a symbolic link; working from its resolved
    // path keeps the names given and the paths the links lead to comparable.
    std::string base = resolved(scratch.path());
    // The list holds the cases where a text can go wrong: the top folder, a folder within another,
    // two names that share letters but no component (b and bc), a deep one and one in a separate
    // branch.
    const char *folders[] = {"", "/a", "/a/b", "/a/bc", "/a/b/c/d", "/x"};
    for (const char *folder : folders)
        make_dirs(base + folder);
    // Folders reached through symbolic links, on either side.
    ASSERT_EQ(symlink("a/b", (base + "/to-ab").c_str()), 0);
    // The text of a link counts from the folder that holds it: three steps up from /a/b/c reach
    // the base, and x lies there.
    ASSERT_EQ(symlink("../../../x", (base + "/a/b/c/to-x").c_str()), 0);
    std::vector<std::string> places;
    for (const char *folder : folders)
        places.push_back(folder);
    places.push_back("/to-ab");
    places.push_back("/a/b/c/to-x");
    // The number runs on over all pairs of places. /to-ab and /a/b are one folder under two names,
    // so a count restarted for each source or place would meet links made before.
    int n = 0;
    for (const std::string &from : places) {
        std::string source = base + from + "/f";
        write_file(source, "source in " + from);
        for (const std::string &at : places) {
            std::string target = base + at + "/link" + std::to_string(n++);
            RunResult r = run_install(base, {"-l", "r", source, target});
            ASSERT_EQ(r.status, 0) << source << " at " << target << ": " << r.err;
            std::string text = link_text(target);
            // Following the link alone would also pass for an absolute text, so the first letter
            // is checked as well. Resolving the target then lets the system walk the text from the
            // folder the link really lies in, which is where a climb counted along a symbolic
            // link's name would go astray.
            EXPECT_NE(text[0], '/') << target;
            EXPECT_EQ(resolved(target), resolved(source)) << source << " at " << target
                                                          << " holds " << text;
        }
    }
}

TEST(InstallLink, RelativeLinkInTheRootFolder)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    TempDir scratch;
    std::string source = resolved(scratch.path()) + "/f";
    write_file(source, "x");
    // The link is made in the real root folder, outside any scratch folder, so the process number
    // keeps runs at the same time apart.
    std::string target = "/install-link-test-" + std::to_string(getpid());
    RunResult r = run_install("/", {"-l", "r", source, target});
    // The text and the place reached are read first and the link is removed before the first
    // assertion, because a failed ASSERT returns at once and would leave the link in the root
    // folder.
    std::string text = link_text(target);
    std::string reached = resolved(target);
    unlink(target.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    // From the root folder there is nothing to climb, so the text is the source's path without its
    // leading slash.
    EXPECT_EQ(text, source.substr(1));
    EXPECT_EQ(reached, source);
}

// ---------------------------------------------------------------------------
// Across two file systems.

// Two writable folders on different devices: the scratch folder and the
// first candidate that lies elsewhere.
bool find_other_device(const std::string &here, std::string &there)
{
    // Device numbers tell file systems apart, whatever the paths look like. The result is written
    // only when a candidate is a folder, lies on another device and can be written and searched;
    // otherwise the caller's string stays as it was and the test is skipped.
    struct stat sh;
    if (stat(here.c_str(), &sh) != 0)
        return false;
    for (const char *candidate : {"/dev/shm", "/run", "/var/tmp", "/tmp"}) {
        struct stat sc;
        if (stat(candidate, &sc) == 0 && S_ISDIR(sc.st_mode) && sc.st_dev != sh.st_dev &&
            access(candidate, W_OK | X_OK) == 0) {
            there = candidate;
            return true;
        }
    }
    return false;
}

// A pair of scratch folders for links that cannot be hard. The second is held by a pointer because
// it can be made only after a folder on another device was found; until then the pointer is null
// and its path empty.
struct TwoDevices {
    TempDir here;
    std::string base; // resolved, on one device
    std::unique_ptr<TempDir> elsewhere;
    std::string other; // resolved, on another
};

// Fills in the resolved path of the first folder even when it returns false, but the second folder
// and its path only on success. Callers skip what needs both devices when it fails.
bool set_up_two_devices(TwoDevices &d)
{
    d.base = resolved(d.here.path());
    std::string there;
    if (!find_other_device(d.base, there))
        return false;
    d.elsewhere = std::make_unique<TempDir>(there);
    d.other = resolved(d.elsewhere->path());
    return true;
}

TEST(InstallLink, HardLinkAcrossFileSystemsFails)
{
    TwoDevices d;
    if (!set_up_two_devices(d))
        GTEST_SKIP() << "no two writable folders on different file systems here";
    write_file(d.base + "/f", "x");
    std::string target = d.other + "/t";
    RunResult r = run_install(d.base, {"-v", "-l", "h", "f", target});
    EXPECT_EQ(r.status, 71);
    // The line for -v is printed before the attempt, so it appears on the output although the link
    // then fails and is reported again, with the reason, as an error.
    EXPECT_EQ(r.out, "install: link f -> " + target + "\n");
    EXPECT_EQ(r.err, "install: link f -> " + target + ": Invalid cross-device link\n");
    EXPECT_FALSE(exists(target));
}

// Runs m over two devices, where the hard link must fail, with the source named through a symbolic
// link so that the three texts differ. Besides the link itself it checks which lines are printed
// and that the log tells of the symbolic link that was made, not of the hard link first tried.
TEST(InstallLink, MixedFallsBackToASymbolicLinkAcrossFileSystems)
{
    TwoDevices d;
    if (!set_up_two_devices(d))
        GTEST_SKIP() << "no two writable folders on different file systems here";
    make_dirs(d.base + "/real");
    write_file(d.base + "/real/f", "x");
    ASSERT_EQ(symlink("real", (d.base + "/via").c_str()), 0);
    std::string source = d.base + "/via/f";
    struct Row {
        const char *letters;
        bool safe;
        bool targetExists;
        Made made;
    } const rows[] = {
        {"m", false, false, Made::AsNamed},   {"m", false, true, Made::AsNamed},
        {"m", true, true, Made::AsNamed},     {"m", true, false, Made::AsNamed},
        {"ma", false, true, Made::Resolved},  {"ma", true, true, Made::Resolved},
        {"mr", false, true, Made::Relative},  {"mr", true, true, Made::Relative},
        {"mr", true, false, Made::Relative},
    };
    int n = 0;
    for (const Row &row : rows) {
        std::string what = std::string(row.letters) + (row.safe ? " -S" : "") +
                           (row.targetExists ? " over a file" : "");
        std::string target = d.other + "/t" + std::to_string(n++);
        if (row.targetExists)
            write_file(target, "old");
        std::vector<std::string> args = {"-v", "-M", "log", "-l", row.letters, source, target};
        if (row.safe)
            args.insert(args.begin(), "-S");
        RunResult r = run_install(d.base, args);
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        // How far a relative text climbs depends on where the two scratch folders lie on this
        // machine, so it is taken from the link itself. What judges it then is the place it leads
        // to and its beginning with "../".
        std::string text = row.made == Made::AsNamed    ? source
                           : row.made == Made::Resolved ? d.base + "/real/f"
                                                        : link_text(target);
        EXPECT_EQ(link_text(target), text) << what;
        EXPECT_EQ(resolved(target), d.base + "/real/f") << what;
        if (row.made == Made::Relative) {
            EXPECT_EQ(text.rfind("../", 0), 0u) << what;
        }
        // The safe form tries the hard link quietly under a temporary name;
        // the plain form announces it before it tries.
        std::string symlinkLine = "install: symlink " + text + " -> " + target + "\n";
        std::string linkLine = "install: link " + source + " -> " + target + "\n";
        // Only -S over an existing target goes through a temporary name and leaves out the line
        // for the hard link. With -S and no target the run prints both lines, as the plain form
        // does.
        EXPECT_EQ(r.out, (row.safe && row.targetExists ? "" : linkLine) + symlinkLine) << what;
        EXPECT_EQ(r.err, "");
        // The log writes a dot before the absolute target, and a symbolic link gets the default
        // mode 0755 and the text it holds.
        std::string entry = "." + target + " type=link mode=0755 link=" + text + "\n";
        EXPECT_EQ(read_file(d.base + "/log"), entry) << what;
        // Runs add to the log instead of starting it anew, so it is removed for the next row to
        // find only its own entry.
        unlink((d.base + "/log").c_str());
        EXPECT_TRUE(leftovers(d.other).empty()) << what;
    }
}

TEST(InstallLink, EntriesAfterAHardLinkKeepTheSettings)
{
    // Into one folder: the first source is hard-linked and logged with its
    // own mode, the second lies on another file system and is logged as a
    // symbolic link with the default mode again.
    TwoDevices d;
    if (!set_up_two_devices(d))
        GTEST_SKIP() << "no two writable folders on different file systems here";
    // Both files have mode 0600, unlike the default 0755, so a mode kept over from the first entry
    // would show in the second. The single byte of contents gives size=1.
    write_file(d.base + "/near", "n", 0600);
    write_file(d.other + "/far", "f", 0600);
    make_dirs(d.base + "/into");
    RunResult r = run_install(d.base, {"-M", "log", "-l", "m", d.base + "/near",
                                       d.other + "/far", d.base + "/into"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d.base + "/log"),
              "." + d.base + "/into/near type=file mode=0600 size=1\n" + "." + d.base +
                  "/into/far type=link mode=0755 link=" + d.other + "/far\n");
}

// ---------------------------------------------------------------------------
// Replacing an existing target.

struct Shared {
    // Lies in memory shared by the test and its forked reader; ordinary variables would be copied
    // by the fork and neither side would see the other's changes. The members are atomic because
    // both processes use them at the same time.
    std::atomic<bool> stop;
    std::atomic<long> lookups;
    std::atomic<long> misses;
};

TEST(InstallLink, SafeReplacementNeverLeavesTheNameMissing)
{
    TempDir dir;
    write_file(dir / "src", "source");
    write_file(dir / "target", "old 0");
    // The mapping has to be made before the fork for the child to inherit it as shared memory; the
    // object is then built in place with all its members zero.
    void *area = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                      -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    Shared *shared = new (area) Shared{};
    std::string target = dir / "target";
    pid_t reader = fork();
    // The child only looks the name up and leaves through _exit, so it runs none of the test
    // program's exit handlers and does not write its buffered output a second time.
    if (reader == 0) {
        struct stat st;
        while (!shared->stop.load()) {
            // stat follows the link, so a miss is counted both when the name is absent and when it
            // holds a link that leads nowhere.
            if (stat(target.c_str(), &st) != 0)
                shared->misses++;
            shared->lookups++;
        }
        _exit(0);
    }
    ASSERT_GT(reader, 0);
    // Each round puts a fresh file with a second name at the target (by a
    // rename, so the name never goes missing meanwhile), then replaces it
    // with a symbolic or a hard link to the source.
    std::string firstProblem;
    // Problems are noted in a string and end the loop instead of failing an assertion here: an
    // early return would leave the reader running, since it stops only when told to below.
    for (int i = 0; i < 1000 && firstProblem.empty(); i++) {
        std::string old = "old " + std::to_string(i);
        // The old file keeps its second name, "other", after the target is replaced, so its
        // contents can still be read: an installer that wrote into the old file instead of
        // replacing the name would change them. The "other" of the round before must go first,
        // because link refuses a name that is taken.
        write_file(dir / "fresh", old);
        unlink((dir / "other").c_str());
        if (link((dir / "fresh").c_str(), (dir / "other").c_str()) != 0 ||
            rename((dir / "fresh").c_str(), target.c_str()) != 0) {
            firstProblem = "set-up failed";
            break;
        }
        bool hard = i % 2 == 1;
        RunResult r = run_install(dir.path(), {"-S", "-l", hard ? "h" : "s", "src", "target"});
        if (r.status != 0)
            firstProblem = "round " + std::to_string(i) + ": " + r.err;
        else if (hard ? !same_file(target, dir / "src") : link_text(target) != "src")
            firstProblem = "round " + std::to_string(i) + ": target is not the new link";
        else if (read_file(dir / "other") != old)
            firstProblem = "round " + std::to_string(i) + ": the old file's other name changed";
    }
    // The reader is told to stop and waited for before the counts are read, so they are final.
    // That there were lookups at all is checked too, since no misses among no lookups would prove
    // nothing.
    shared->stop = true;
    int status;
    waitpid(reader, &status, 0);
    EXPECT_EQ(firstProblem, "");
    EXPECT_GT(shared->lookups.load(), 0);
    EXPECT_EQ(shared->misses.load(), 0) << "of " << shared->lookups.load() << " lookups";
    EXPECT_TRUE(leftovers(dir.path()).empty());
    munmap(area, sizeof(Shared));
}

// A folder is in the way when the target folder already holds one under
// the source's name.
TEST(InstallLink, SafeReplacementOfAnEmptyFolderAndOfALinkToTheSameFile)
{
    TempDir dir;
    write_file(dir / "src", "s");
    make_dirs(dir / "into/src");
    RunResult r = run_install(dir.path(), {"-S", "-l", "s", "src", "into"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The text is the source's name as given; s does not adapt it to the folder the link is put
    // in.
    EXPECT_EQ(link_text(dir / "into/src"), "src");
    EXPECT_TRUE(leftovers(dir / "into").empty());
    // A hard link over a name that already is one of the source's names:
    // the rename changes nothing and the temporary name must still go.
    ASSERT_EQ(link((dir / "src").c_str(), (dir / "again").c_str()), 0);
    r = run_install(dir.path(), {"-S", "-l", "h", "src", "again"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(dir / "again", dir / "src"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallLink, PlainReplacementRemovesOnlyAnEmptyFolder)
{
    for (const char *letters : {"s", "h"}) {
        TempDir dir;
        write_file(dir / "src", "s");
        make_dirs(dir / "empty/src");
        make_dirs(dir / "full/src");
        write_file(dir / "full/src/keep", "k");
        RunResult r = run_install(dir.path(), {"-l", letters, "src", "empty"});
        ASSERT_EQ(r.status, 0) << letters << r.err;
        EXPECT_TRUE(letters[0] == 's' ? is_symlink(dir / "empty/src")
                                      : same_file(dir / "empty/src", dir / "src"));
        // The empty string stands for a run without -S and is not passed on. Both forms must stop
        // at a folder with something in it, with the same message, which names the target and not
        // a temporary name.
        for (const char *safe : {"", "-S"}) {
            std::vector<std::string> args = {"-l", letters, "src", "full"};
            if (safe[0] != '\0')
                args.insert(args.begin(), safe);
            r = run_install(dir.path(), args);
            EXPECT_EQ(r.status, 71) << letters << safe;
            // Removing a folder works only while it is empty, so this error keeps the contents
            // from being lost; the file inside is read again to prove it.
            EXPECT_EQ(r.err, "install: full/src: Directory not empty\n") << letters << safe;
            EXPECT_EQ(read_file(dir / "full/src/keep"), "k");
            EXPECT_TRUE(leftovers(dir / "full").empty()) << letters << safe;
        }
    }
}

TEST(InstallLink, ImmutableAndAppendOnlyTargetsAreReplaced)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    for (const char *attribute : {"+i", "+a"})
        for (const char *letters : {"s", "h"})
            for (bool safe : {false, true}) {
                std::string what = std::string(attribute) + " -l " + letters + (safe ? " -S" : "");
                TempDir dir;
                write_file(dir / "src", "new");
                write_file(dir / "target", "old");
                // With either flag set the system refuses to remove the file or to rename another
                // over it, even for root, so the replacement succeeds only if the installer clears
                // the flag first. This holds for the plain form, which removes, and for -S, which
                // renames.
                chattr(attribute, dir / "target");
                std::vector<std::string> args = {"-l", letters, "src", "target"};
                if (safe)
                    args.insert(args.begin(), "-S");
                RunResult r = run_install(dir.path(), args);
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                EXPECT_EQ(read_file(dir / "target"), "new") << what;
                EXPECT_TRUE(letters[0] == 's' ? is_symlink(dir / "target")
                                              : same_file(dir / "target", dir / "src"))
                    << what;
                EXPECT_TRUE(leftovers(dir.path()).empty()) << what;
            }
}

TEST(InstallLink, VerboseLinesNameWhatWasMade)
{
    // The plain forms announce the link before making it, the safe forms
    // just before the rename that puts it in place.
    struct Row {
        // The whole output is compared, so a row allows one line and no more, and that line has to
        // name the target t even where the link was first made under a temporary name.
        std::vector<std::string> options;
        bool targetExists;
        const char *out;
    } const rows[] = {
        {{"-l", "s"}, false, "install: symlink src -> t\n"},
        {{"-l", "s"}, true, "install: symlink src -> t\n"},
        {{"-S", "-l", "s"}, true, "install: symlink src -> t\n"},
        {{"-l", "h"}, false, "install: link src -> t\n"},
        {{"-S", "-l", "h"}, true, "install: link src -> t\n"},
        {{"-S", "-l", "m"}, true, "install: link src -> t\n"},
    };
    for (const Row &row : rows) {
        std::string what = ::testing::PrintToString(row.options);
        TempDir dir;
        write_file(dir / "src", "s");
        if (row.targetExists)
            write_file(dir / "t", "old");
        std::vector<std::string> args = row.options;
        args.insert(args.begin(), "-v");
        args.insert(args.end(), {"src", "t"});
        RunResult r = run_install(dir.path(), args);
        ASSERT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(r.out, row.out) << what;
    }
}

// ---------------------------------------------------------------------------
// Log entries.

TEST(InstallLink, HardLinksAreLoggedAsTheFileTheyName)
{
    TempDir dir;
    write_file(dir / "src", "abc", 0640);
    // The digest of the three bytes "abc", which the first entry must hold; the second run asks
    // for no digest and its entry has none.
    std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    RunResult r = run_install(dir.path(), {"-U", "-M", "log", "-h", "sha256", "-l", "h", "src",
                                           "plain"});
    ASSERT_EQ(r.status, 0) << r.err;
    // With -U the owner, group, mode and flags given go into the log only. The entry says
    // mode=0444 while the file keeps 0640, which matters for a hard link because the source would
    // change with it.
    r = run_install(dir.path(), {"-U", "-M", "log", "-o", "root", "-g", "wheel", "-m", "0444",
                                 "-f", "nodump", "-T", "t=1", "-l", "h", "src", "given"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "log"),
              "./plain type=file mode=0640 size=3 sha256=" + sha256 + "\n"
              "./given type=file uname=root gname=wheel mode=0444 size=3 flags=nodump tags=t=1\n");
    // Nothing about the file itself is changed by the link.
    struct stat st;
    ASSERT_EQ(stat((dir / "given").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The digest of a hard link's file is taken by the source's name: a FIFO
// swapped in there after the link was made must not hold the installer.
TEST(InstallLink, SourceSwappedForAFifoBeforeItsDigestNeverHangs)
{
    TempDir dir;
    write_file(dir / "src", "abc");
    // The installer is held between making the link and reading the digest, the one moment in
    // which the swap matters. Opening a FIFO to read normally waits for a writer, and none ever
    // comes here.
    pid_t pid = start_install_stopped(dir.path(), {"-U", "-M", "log", "-h", "sha256", "-l", "h",
                                                   "src", "t"},
                                      "stop-after-link");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(unlink((dir / "src").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "src").c_str(), 0644), 0);
    EXPECT_EQ(continue_to_end(pid, 10000), 0);
    EXPECT_EQ(read_file(dir / "t"), "abc");
    // The entry keeps the size of the linked file, 3, but has no digest, since the source's name
    // no longer leads to that file; the run still ends with success.
    EXPECT_EQ(read_file(dir / "log"), "./t type=file mode=0644 size=3\n");
}

TEST(InstallLink, SymbolicLinksAreLoggedWithTheirText)
{
    TempDir dir;
    // A symbolic link may lead nowhere, so the missing source is no error. The spaces in its name
    // are logged as \s, because a plain space would end the value in the log.
    RunResult r = run_install(dir.path(), {"-M", "log", "-o", "root", "-l", "s",
                                           "no such source", "dangling"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(link_text(dir / "dangling"), "no such source");
    EXPECT_EQ(read_file(dir / "log"),
              "./dangling type=link uname=root mode=0755 link=no\\ssuch\\ssource\n");
}

TEST(InstallLink, HardLinkToSomethingElseThanAFileIsNotLogged)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    RunResult r = run_install(dir.path(), {"-M", "log", "-l", "h", "fifo", "target"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_file(dir / "target", dir / "fifo"));
    // The link is made and the run succeeds, but the log stays empty: a FIFO is neither the file
    // nor the link that the entries describe.
    EXPECT_EQ(read_file(dir / "log"), "");
}

// ---------------------------------------------------------------------------
// Failures.

TEST(InstallLink, FailuresStopWithTheirMessage)
{
    TempDir scratch;
    std::string base = resolved(scratch.path());
    write_file(base + "/src", "s");
    std::string missing = base + "/missing";
    // The rows share one folder, which works because none of them may make anything. With r and a
    // missing target folder the message names the folder, as it is what cannot be resolved. With m
    // a missing source is an error and not a reason to fall back to a symbolic link; a different
    // file system is.
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } const rows[] = {
        {{"-l", "a", "missing", "t"}, 71, "install: missing: realpath: No such file or directory\n"},
        {{"-l", "r", missing, "t"}, 71, "install: " + missing + ": realpath: No such file or directory\n"},
        {{"-l", "s", "src", "nodir/t"}, 71, "install: symlink src -> nodir/t: No such file or directory\n"},
        {{"-S", "-l", "s", "src", "nodir/t"}, 71, "install: symlink src -> nodir/t: No such file or directory\n"},
        {{"-l", "r", base + "/src", "nodir/t"}, 71, "install: nodir: realpath: No such file or directory\n"},
        {{"-l", "h", "src", "nodir/t"}, 71, "install: link src -> nodir/t: No such file or directory\n"},
        {{"-l", "m", "src", "nodir/t"}, 71, "install: link src -> nodir/t: No such file or directory\n"},
        {{"-l", "h", "missing", "t"}, 71, "install: link missing -> t: No such file or directory\n"},
        {{"-l", "m", "missing", "t"}, 71, "install: link missing -> t: No such file or directory\n"},
    };
    for (const Row &row : rows) {
        std::string what = ::testing::PrintToString(row.args);
        RunResult r = run_install(base, row.args);
        EXPECT_EQ(r.status, row.status) << what;
        EXPECT_EQ(r.err, row.err) << what;
        EXPECT_FALSE(exists(base + "/t")) << what;
    }
}

TEST(InstallLink, OverLongRelativeTextIsRefusedAndTheOldTargetStays)
{
    // The target's folder lies 400 folders deep, so climbing out of it
    // takes 1200 bytes: more than a path may hold.
    TempDir scratch;
    std::string base = resolved(scratch.path());
    std::string deep = base;
    // Each folder adds two bytes to the path but costs three to climb out of. The target's own
    // path so takes about 800 bytes and still fits, while the text that leads out of it does not.
    for (int i = 0; i < 400; i++)
        deep += "/d";
    make_dirs(deep);
    write_file(base + "/src", "s");
    write_file(deep + "/t", "old");
    RunResult r = run_install(base, {"-S", "-M", "log", "-l", "rs", base + "/src", deep + "/t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: resolved pathname too long\n");
    // The text is worked out before anything is replaced, so a refusal leaves the old file, no
    // temporary name and no log entry.
    EXPECT_EQ(read_file(deep + "/t"), "old");
    EXPECT_FALSE(is_symlink(deep + "/t"));
    EXPECT_TRUE(leftovers(deep).empty());
    EXPECT_EQ(read_file(base + "/log"), "");
}

TEST(InstallLink, TemporaryNameThatDoesNotFitIsRefused)
{
    // The target fits a path buffer, the target with the temporary suffix
    // does not: the old target stays.
    TempDir dir;
    std::string folder = "f";
    // Each step adds 61 bytes, so the folder ends at 1 + 15 * 61 = 916. The name then gets 1018 -
    // 916 = 102 letters, and with the slash between them the target is 1019 bytes long.
    while (folder.size() < 900)
        folder += "/" + std::string(60, 'd');
    make_dirs(dir / folder);
    std::string target = folder + "/" + std::string(1018 - folder.size(), 't');
    write_file(dir / target, "old");
    write_file(dir / "src", "s");
    for (const char *letters : {"s", "h"}) {
        RunResult r = run_install(dir.path(), {"-S", "-l", letters, "src", target});
        EXPECT_EQ(r.status, 71) << letters;
        // The suffix of 12 bytes would make 1031, but the buffer holds 1023 and a terminator. The
        // message shows the name as it was cut, with only ".ins" left of the suffix.
        std::string cut = (target + ".inst.XXXXXX").substr(0, 1023);
        EXPECT_EQ(r.err, "install: " + cut + ": mktemp: File name too long\n") << letters;
        EXPECT_EQ(read_file(dir / target), "old") << letters;
    }
}

TEST(InstallLink, OverLongResolvedTargetIsRefused)
{
    // The folder resolves to a path that, with the target's own name, no
    // longer fits, although the name given is short.
    TempDir scratch;
    std::string base = resolved(scratch.path());
    std::string deep = base;
    // The folder ends at 824 bytes or a little more. With a slash and the 220 letters of the name
    // the resolved target passes 1024, although the name given has only 226 bytes and its last
    // part is within what a file system takes.
    while (deep.size() < 1024 - 200)
        deep += "/" + std::string(50, 'd');
    make_dirs(deep);
    ASSERT_EQ(symlink(deep.c_str(), (base + "/short").c_str()), 0);
    write_file(base + "/src", "s");
    std::string name = "short/" + std::string(220, 't');
    RunResult r = run_install(base, {"-l", "r", base + "/src", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: resolved pathname too long\n");
    EXPECT_FALSE(exists(base + "/" + name));
}

// ---------------------------------------------------------------------------
// A real client: an archiver packs a staged tree from the log.

TEST(InstallLink, ArchiverPacksLinksAsLogged)
{
    TempDir scratch;
    std::string base = resolved(scratch.path());
    std::string stage = base + "/stage";
    write_file(base + "/libx", "library", 0644);
    write_file(base + "/tool", "#!/bin/sh\n", 0750);
    // Takes its arguments by value because it puts the common options before them. All calls write
    // to one log, and -D takes the stage folder off the logged names, so they begin with ./usr and
    // fit a tree unpacked elsewhere.
    auto stageit = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-U", "-M", base + "/log", "-D", stage});
        RunResult r = run_install(base, args);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    stageit({"-d", "-m", "0755", stage + "/usr/lib", stage + "/usr/bin"});
    stageit({"-o", "root", "-g", "wheel", "-m", "0444", "libx", stage + "/usr/lib/libx.so.1"});
    // Both names lie in the same folder, so the relative text is just libx.so.1 and stays right
    // wherever the tree is unpacked; an absolute text would lead back into the stage folder.
    stageit({"-l", "rs", stage + "/usr/lib/libx.so.1", stage + "/usr/lib/libx.so"});
    stageit({"-l", "s", "../lib/libx.so.1", stage + "/usr/bin/libx-alias"});
    stageit({"-l", "h", "tool", stage + "/usr/bin/tool"});
    stageit({"-l", "h", stage + "/usr/lib/libx.so.1", stage + "/usr/lib/libx-copy.so.1"});
    RunOptions inStage;
    // The log names files relative to the stage, so the archiver has to run there to find their
    // contents. The @ makes it read the log as a list of entries instead of packing the log
    // itself.
    inStage.cwd = stage;
    RunResult pack = run_program({"/usr/bin/bsdtar", "-cf", base + "/out.tar", "@" + base + "/log"},
                                 inStage);
    ASSERT_EQ(pack.status, 0) << pack.err;
    RunOptions utc;
    utc.setEnv = {"TZ=UTC"};
    RunResult list = run_program({"/usr/bin/bsdtar", "-tvf", base + "/out.tar"}, utc);
    ASSERT_EQ(list.status, 0) << list.err;
    // Each listed line: mode letters first, the name and what it points to last.
    struct Expected {
        const char *mode;
        const char *rest;
    } const expected[] = {
        {"lrwxr-xr-x", "./usr/lib/libx.so -> libx.so.1"},
        {"lrwxr-xr-x", "./usr/bin/libx-alias -> ../lib/libx.so.1"},
        {"-rwxr-x---", "./usr/bin/tool"},
        {"-r--r--r--", "./usr/lib/libx.so.1"},
        // The archiver finds the second name of one file and stores a link.
        {"hr--r--r--", "./usr/lib/libx-copy.so.1 link to ./usr/lib/libx.so.1"},
    };
    for (const Expected &e : expected) {
        bool found = false;
        size_t start = 0;
        // Goes through the listing line by line, a last line without a newline included. Only the
        // beginning and the end of a line are compared, because the owner, size and date between
        // them are not what is tested.
        while (start < list.out.size() && !found) {
            size_t end = list.out.find('\n', start);
            std::string line = list.out.substr(start, end - start);
            start = end == std::string::npos ? list.out.size() : end + 1;
            std::string rest = e.rest;
            // The length is checked before the subtraction, which on a line shorter than the
            // expected end would wrap around to a huge position.
            found = line.rfind(e.mode, 0) == 0 && line.size() >= rest.size() &&
                    line.compare(line.size() - rest.size(), rest.size(), rest) == 0;
        }
        EXPECT_TRUE(found) << e.mode << " ... " << e.rest << " not in:\n" << list.out;
    }
}

} // namespace

TEST(InstallLink, FailureThatCanBeForeseenLeavesTheOldTarget)
{
    // Without -S the old target leaves its name before the link is made:
    // what can fail is checked first, and a source that is the target
    // itself is refused, for every letter, as copies are.
    TwoDevices d;
    // Only the last part needs a second device, so the table runs in any case and the test is
    // skipped after it, not before.
    bool twoDevices = set_up_two_devices(d);
    std::string base = twoDevices ? d.base : resolved(d.here.path());
    write_file(base + "/src", "s");
    if (twoDevices)
        write_file(d.other + "/far", "far");
    // A source that is the target ends with 64, other failures with 71. The row with "./t" shows
    // that another spelling of the same name is still recognized, and the rows with a missing
    // source show that it is noticed before the old target is removed.
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } const rows[] = {
        {{"-l", "a", "missing", "t"}, 71, "install: missing: realpath: No such file or directory\n"},
        {{"-l", "ar", base + "/missing", "t"}, 71,
         "install: " + base + "/missing: realpath: No such file or directory\n"},
        {{"-l", "h", "missing", "t"}, 71, "install: link missing -> t: No such file or directory\n"},
        {{"-l", "m", "missing", "t"}, 71, "install: link missing -> t: No such file or directory\n"},
        {{"-l", "s", "t", "t"}, 64, "install: t and t are the same file\n"},
        {{"-l", "a", "t", "t"}, 64, "install: t and t are the same file\n"},
        {{"-l", "r", base + "/t", "t"}, 64, "install: " + base + "/t and t are the same file\n"},
        {{"-l", "h", "t", "t"}, 64, "install: t and t are the same file\n"},
        {{"-l", "m", "t", "./t"}, 64, "install: t and ./t are the same file\n"},
    };
    for (const Row &row : rows) {
        std::string what = ::testing::PrintToString(row.args);
        // The target is written anew for each row, so a row that destroyed it cannot make the next
        // one fail.
        write_file(base + "/t", "old");
        RunResult r = run_install(base, row.args);
        EXPECT_EQ(r.status, row.status) << what;
        EXPECT_EQ(r.err, row.err) << what;
        EXPECT_EQ(read_file(base + "/t"), "old") << what;
    }
    if (!twoDevices)
        GTEST_SKIP() << "no two writable folders on different file systems here";
    write_file(base + "/t", "old");
    RunResult r = run_install(base, {"-l", "h", d.other + "/far", "t"});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "install: link " + d.other + "/far -> t: Invalid cross-device link\n");
    EXPECT_EQ(read_file(base + "/t"), "old");
    // m may cross: the check before the removal asks only that the source is there.
    r = run_install(base, {"-l", "m", d.other + "/far", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_symlink(base + "/t"));
    EXPECT_EQ(read_file(base + "/t"), "far");
}

TEST(InstallLink, AnotherNameOfTheSourceIsReplacedAsBefore)
{
    // A target that is a second name of the source is not the source itself.
    for (const char *kind : {"h", "s"}) {
        // The -v stands for the plain form: it only adds output, and both forms can so be passed
        // as one argument.
        for (const char *form : {"-v", "-S"}) {
            TempDir scratch;
            std::string base = resolved(scratch.path());
            write_file(base + "/src", "s");
            ASSERT_EQ(link((base + "/src").c_str(), (base + "/t").c_str()), 0);
            RunResult r = run_install(base, {form, "-l", kind, "src", "t"});
            EXPECT_EQ(r.status, 0) << kind << form << ": " << r.err;
            EXPECT_EQ(read_file(base + "/t"), "s");
            // With h the target stays a plain name of the source, with s it becomes a link to it.
            // In both cases the contents can still be read, so the source did not go with its
            // second name.
            EXPECT_EQ(is_symlink(base + "/t"), kind[0] == 's');
        }
    }
}

TEST(InstallLink, LinkThatFindsTheNameTakenReportsWhyTheRemovalFailed)
{
    // The old target of a folder that cannot change stays: the removal's
    // error tells why, not the taken name it leaves.
    if (!running_as_root())
        GTEST_SKIP() << "needs root to make a folder immutable";
    TempDir scratch;
    std::string base = resolved(scratch.path());
    write_file(base + "/src", "s");
    ASSERT_EQ(mkdir((base + "/d").c_str(), 0755), 0);
    write_file(base + "/d/t", "old");
    // The flag is set only after the old target was written, because an immutable folder takes no
    // new names. It also stops the removal, so the new link finds its name taken: without care the
    // message would be "File exists" and hide the cause.
    if (run_program({"/usr/bin/chattr", "+i", base + "/d"}).status != 0)
        GTEST_SKIP() << "the file system holds no immutable flag";
    for (const char *kind : {"s", "h"}) {
        RunResult r = run_install(base, {"-l", kind, "src", "d/t"});
        EXPECT_EQ(r.status, 71) << kind;
        std::string made = kind[0] == 's' ? "symlink" : "link";
        EXPECT_EQ(r.err, "install: " + made + " src -> d/t: Operation not permitted\n") << kind;
    }
    // The flag must be cleared again or the scratch folder could not be emptied. The checks in the
    // loop are EXPECTs, which do not return, so a failed one does not skip this line.
    run_program({"/usr/bin/chattr", "-i", base + "/d"});
    EXPECT_EQ(read_file(base + "/d/t"), "old");
}
