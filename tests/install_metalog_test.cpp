#include "install/install.h"
#include "install/metalog.h"
#include "platform/err.h"
#include "support/in_child.h"
#include "support/installed.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One entry with what the settings say of owner, group, mode and flags.
void log_entry(const char *path, MetalogKind kind, const struct timespec *times,
               const char *linkTarget, const char *digest, int64_t size)
{
    MetalogEntry entry = metalog_entry_of_options(path, kind);
    entry.times = times;
    entry.linkTarget = linkTarget;
    entry.digest = digest;
    entry.size = size;
    write_metalog_entry(entry);
}

class Metalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_options = InstallOptions{};
        install_options.metalogPath = logPath.c_str();
        install_options.metalog = fopen(logPath.c_str(), "a+"); // as the program opens it
        ASSERT_NE(install_options.metalog, nullptr);
    }
    void TearDown() override
    {
        if (install_options.metalog != nullptr)
            fclose(install_options.metalog);
        install_options = InstallOptions{};
    }
    // Everything logged since the last call.
    std::string logged()
    {
        std::string all = read_file(logPath);
        std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    }
    std::string line_for(const char *path, MetalogKind kind, const char *linkTarget = nullptr)
    {
        log_entry(path, kind, nullptr, linkTarget, nullptr, 0);
        return logged();
    }

    TempDir dir;
    std::string logPath = dir / "METALOG";
    size_t seen = 0;
};

struct timespec stamps[2] = {{1600000000, 1}, {1700000000, 5}};

} // namespace

TEST_F(Metalog, WorkedExamples)
{
    InstallOptions &o = install_options;
    o.destDir = "/tmp/stage";
    o.ownerName = "root";
    o.groupName = "wheel";
    o.mode = 0444;
    o.preserveTimes = true;
    o.tags = "package=docs";
    log_entry("/tmp/stage/usr/share/doc/read me.txt", MetalogKind::File, stamps, nullptr, nullptr, 1234);
    EXPECT_EQ(logged(), "./usr/share/doc/read\\040me.txt type=file uname=root gname=wheel mode=0444"
                        " size=1234 time=1700000000.000000005 tags=package=docs\n");

    o = InstallOptions{.metalogPath = o.metalogPath, .metalog = o.metalog};
    EXPECT_EQ(line_for("/usr/lib/libexample.so", MetalogKind::Link, "libexample.so.1"),
              "./usr/lib/libexample.so type=link mode=0755 link=libexample.so.1\n");
    EXPECT_EQ(line_for("/usr/share/doc", MetalogKind::Dir), "./usr/share/doc type=dir mode=0755\n");
}

TEST_F(Metalog, PathAndLinkTargetEncodings)
{
    struct Row {
        const char *what;
        const char *byte;
        const char *inPath;
        const char *inLink;
    } rows[] = {
        {"space", " ", "\\040", "\\s"},
        {"tab", "\t", "\\011", "\\t"},
        {"newline", "\n", "\\012", "\\n"},
        {"backslash", "\\", "\\134", "\\\\"},
        {"number sign", "#", "\\043", "\\043"},
        {"carriage return", "\r", "\\015", "\\r"},
        {"backspace", "\b", "\\010", "\\b"},
        {"bell", "\a", "\\007", "\\a"},
        {"vertical tab", "\v", "\\013", "\\v"},
        {"form feed", "\f", "\\014", "\\f"},
        {"0x01", "\x01", "\\001", "\\001"},
        {"0x1A", "\x1a", "\\032", "\\032"},
        {"0x7F", "\x7f", "\\177", "\\177"},
        {"0xA0", "\xa0", "\\240", "\\240"},
        {"0xE9", "\xe9", "\\351", "\\351"},
        {"0x81", "\x81", "\\201", "\\201"},
        {"0xFF", "\xff", "\\377", "\\377"},
        {"graphic", "=~!", "=~!", "=~!"},
    };
    for (const Row &r : rows) {
        std::string text = std::string("a") + r.byte + "z";
        std::string want = std::string("./a") + r.inPath + "z type=link mode=0755 link=a" + r.inLink + "z\n";
        EXPECT_EQ(line_for(text.c_str(), MetalogKind::Link, text.c_str()), want) << r.what;
    }
}

// The scratch space for the link target is sized by the target itself.
TEST_F(Metalog, LinkTargetLongerThanPathIsWhole)
{
    std::string target, want;
    for (int i = 0; i < 500; i++) {
        target += "\xff#";
        want += "\\377\\043";
    }
    EXPECT_EQ(line_for("l", MetalogKind::Link, target.c_str()), "./l type=link mode=0755 link=" + want + "\n");
}

TEST_F(Metalog, DestinationPrefixAndLeadingSlashes)
{
    struct Case {
        const char *destDir;
        const char *path;
        const char *want;
    } cases[] = {
        {"/stage", "/stage", ". type=dir mode=0755\n"},
        {"/stage", "/stage/", ". type=dir mode=0755\n"},
        {"/stage", "/stage/bin", "./bin type=dir mode=0755\n"},
        {"/stage", "/stage//bin", "./bin type=dir mode=0755\n"},
        {"/stage", "/stagefoo/bin", "./stagefoo/bin type=dir mode=0755\n"},
        {"/stage/", "/stage/bin", "./bin type=dir mode=0755\n"},
        {"/stage//", "/stage/bin", "./bin type=dir mode=0755\n"},
        {"/stage/", "/stage", ". type=dir mode=0755\n"},
        {"/stage/", "/stagefoo/bin", "./stagefoo/bin type=dir mode=0755\n"},
        {"stage", "./stage/usr/y", "./usr/y type=dir mode=0755\n"},
        {"./stage", "stage/usr/y", "./usr/y type=dir mode=0755\n"},
        {"./stage/", "./stage/usr/y", "./usr/y type=dir mode=0755\n"},
        {"stage", "./other/y", "././other/y type=dir mode=0755\n"},
        {"/", "/usr/bin", "./usr/bin type=dir mode=0755\n"},
        {"/stage", "/other/stage/bin", "./other/stage/bin type=dir mode=0755\n"},
        {"stage", "stage/bin", "./bin type=dir mode=0755\n"},
        {nullptr, "bin/tool", "./bin/tool type=dir mode=0755\n"},
        {nullptr, "///usr//bin", "./usr//bin type=dir mode=0755\n"},
        {nullptr, "/", ". type=dir mode=0755\n"},
    };
    for (const Case &c : cases) {
        install_options.destDir = c.destDir;
        EXPECT_EQ(line_for(c.path, MetalogKind::Dir), c.want) << (c.destDir ? c.destDir : "(none)") << " " << c.path;
    }
}

TEST_F(Metalog, SizeTimeAndDigestFields)
{
    struct timespec early[2] = {{0, 0}, {12, 345}};
    struct timespec before1970[2] = {{0, 0}, {-1, 999999999}};
    struct Case {
        MetalogKind kind;
        const struct timespec *times;
        bool preserve;
        const char *digest;
        int64_t size;
        const char *want;
    } cases[] = {
        {MetalogKind::File, nullptr, false, nullptr, 0, "./p type=file mode=0755 size=0\n"},
        {MetalogKind::File, stamps, false, nullptr, 7, "./p type=file mode=0755 size=7\n"},
        {MetalogKind::File, stamps, true, nullptr, 7, "./p type=file mode=0755 size=7 time=1700000000.000000005\n"},
        {MetalogKind::File, early, true, nullptr, 1, "./p type=file mode=0755 size=1 time=12.000000345\n"},
        {MetalogKind::File, before1970, true, nullptr, 1, "./p type=file mode=0755 size=1 time=-1.999999999\n"},
        {MetalogKind::File, nullptr, true, "ab12", 5000000000, "./p type=file mode=0755 size=5000000000 sha256=ab12\n"},
        {MetalogKind::Dir, nullptr, true, nullptr, 9, "./p type=dir mode=0755\n"},
        {MetalogKind::Link, nullptr, true, nullptr, 9, "./p type=link mode=0755\n"},
    };
    install_options.digestName = "sha256";
    for (const Case &c : cases) {
        install_options.preserveTimes = c.preserve;
        log_entry("/p", c.kind, c.times, nullptr, c.digest, c.size);
        EXPECT_EQ(logged(), c.want) << c.preserve;
    }
    // A digest text without a -h name has no key to go under.
    install_options.digestName = nullptr;
    install_options.preserveTimes = false;
    log_entry("/p", MetalogKind::File, nullptr, nullptr, "ab12", 1);
    EXPECT_EQ(logged(), "./p type=file mode=0755 size=1\n");
}

// The numbers are written without printf, two digits at a time: each must
// still read as printf writes it, at every edge between digits of every
// width, for sizes, seconds and the nanoseconds with their zeros in front.
TEST_F(Metalog, NumbersAtTheDigitEdgesOfEveryWidthAreAsPrintfWritesThem)
{
    std::vector<long long> edges;
    long long smallest[19] = {1}; // of each width
    for (size_t digits = 1; digits < std::size(smallest); digits++)
        smallest[digits] = smallest[digits - 1] * 10;
    for (long long power : smallest)
        for (long long factor : {1, 2, 9})
            for (long long near : {-1LL, 0LL, 1LL, power / 10, power / 10 + 1})
                if (factor * power + near >= 0)
                    edges.push_back(factor * power + near);
    edges.push_back(9223372036854775807LL);
    install_options.preserveTimes = true;
    for (long long value : edges) {
        long nanoseconds = static_cast<long>(value % 1000000000);
        struct timespec times[2] = {{0, 0}, {static_cast<time_t>(value), nanoseconds}};
        log_entry("/p", MetalogKind::File, times, nullptr, nullptr, value);
        char want[128];
        snprintf(want, sizeof want, "./p type=file mode=0755 size=%lld time=%lld.%09ld\n", value, value,
                 nanoseconds);
        ASSERT_EQ(logged(), want);
    }
}

// Most modes are written from a table, the rest digit by digit: every mode
// reads as "%#o" writes it, at the edges of the table and past them.
TEST_F(Metalog, ModesAtTheEdgesOfEveryWidthAreAsPrintfWritesThem)
{
    for (unsigned mode : {0u, 1u, 07u, 010u, 044u, 077u, 0100u, 0101u, 0644u, 0755u, 0776u, 0777u,
                          01000u, 01777u, 02755u, 04711u, 07777u, 010000u, 0177777u}) {
        install_options.mode = static_cast<uint16_t>(mode);
        char want[64];
        snprintf(want, sizeof want, "./x type=dir mode=%#o\n", mode);
        ASSERT_EQ(line_for("x", MetalogKind::Dir), want) << mode;
    }
}

TEST_F(Metalog, OwnerGroupModeFlagsAndTagsAsTyped)
{
    char flags[] = "uchg,nodump";
    InstallOptions &o = install_options;
    o.ownerName = "1001";
    o.groupName = "staff";
    o.mode = 0;
    o.flagsText = flags;
    o.tags = "a=b,c";
    EXPECT_EQ(line_for("x", MetalogKind::Dir), "./x type=dir uname=1001 gname=staff mode=0 flags=uchg,nodump tags=a=b,c\n");
    o.mode = 04711;
    o.flagsText = nullptr;
    o.tags = nullptr;
    o.groupName = nullptr;
    EXPECT_EQ(line_for("x", MetalogKind::Link, "y"), "./x type=link uname=1001 mode=04711 link=y\n");
}

TEST_F(Metalog, NothingWithoutALog)
{
    fclose(install_options.metalog);
    install_options.metalog = nullptr;
    RunResult r = run_in_child([] { log_entry("/p", MetalogKind::File, nullptr, nullptr, nullptr, 0); });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(logPath), "");
}

// A stream the lock cannot be taken on: the line is dropped with a warning
// and the installation goes on.
TEST_F(Metalog, LockFailureWarnsAndWritesNothing)
{
    fclose(install_options.metalog);
    install_options.metalog = fopen(logPath.c_str(), "r");
    ASSERT_NE(install_options.metalog, nullptr);
    RunResult r = run_in_child([] {
        set_program_name("install");
        log_entry("/p", MetalogKind::File, nullptr, nullptr, nullptr, 0);
        printf("went on\n");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "install: can't lock " + logPath + ": Bad file descriptor\n");
    EXPECT_EQ(r.out, "went on\n");
    EXPECT_EQ(read_file(logPath), "");
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// The address space this process uses now, in bytes; 0 when unknown.
rlim_t address_space_in_use()
{
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, status) != nullptr)
        if (sscanf(line, "VmSize: %llu kB", &kib) == 1)
            break;
    fclose(status);
    return static_cast<rlim_t>(kib) * 1024;
}

} // namespace

// Scratch space that cannot be had: the system's text for ENOMEM alone, no
// line, and the installation goes on. Both values are sized, so a link
// target too large to encode stops the line as well.
TEST_F(Metalog, NoScratchSpaceWarnsAndWritesNothing)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer's allocator ends the process instead of failing";
    std::string huge(64u << 20, 'h');
    struct Case {
        const char *path;
        const char *linkTarget;
    } cases[] = {{huge.c_str(), nullptr}, {"small", huge.c_str()}};
    for (const Case &c : cases) {
        RunResult r = run_in_child([&] {
            set_program_name("install");
            rlim_t used = address_space_in_use();
            if (used == 0)
                _exit(99);
            struct rlimit limit;
            getrlimit(RLIMIT_AS, &limit);
            struct rlimit tight = {used + (32u << 20), limit.rlim_max};
            setrlimit(RLIMIT_AS, &tight);
            log_entry(c.path, MetalogKind::Link, nullptr, c.linkTarget, nullptr, 0);
            setrlimit(RLIMIT_AS, &limit);
            printf("went on\n");
        });
        EXPECT_EQ(r.status, 0) << c.path[0];
        EXPECT_EQ(r.err, "install: Cannot allocate memory\n") << c.path[0];
        EXPECT_EQ(r.out, "went on\n") << c.path[0];
    }
    EXPECT_EQ(read_file(logPath), "");
}

// A line that cannot be written whole is taken back out with a warning, and
// the next line starts on a line of its own.
TEST_F(Metalog, FailedWriteLeavesNoHalfLine)
{
    log_entry("/first", MetalogKind::Dir, nullptr, nullptr, nullptr, 0);
    std::string first = logged();
    ASSERT_EQ(first, "./first type=dir mode=0755\n");
    std::string longTags(10000, 't');
    RunResult r = run_in_child([&] {
        set_program_name("install");
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        struct rlimit tight = {first.size() + 100, limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &tight);
        install_options.tags = longTags.c_str();
        log_entry("/second", MetalogKind::File, nullptr, nullptr, nullptr, 1);
        setrlimit(RLIMIT_FSIZE, &limit);
        install_options.tags = nullptr;
        log_entry("/third", MetalogKind::Dir, nullptr, nullptr, nullptr, 0);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "install: can't write " + logPath + ": File too large\n");
    EXPECT_EQ(read_file(logPath), first + "./third type=dir mode=0755\n");
}

// An installer killed while writing its line leaves the log without a final
// newline; the next installer takes the unfinished line out before writing
// its own, however long the piece is, and says so. A last line that does
// not begin the way this program's lines begin is not ours to remove: it
// is kept and ended, so the new line stands on a line of its own.
TEST_F(Metalog, UnfinishedLastLine)
{
    const std::string whole = "./a type=dir mode=0755\n";
    const std::string removed = "install: " + logPath + ": removed the unfinished last line of an interrupted install\n";
    struct Case {
        const char *what;
        std::string before;
        std::string after;
        bool reported;
    } const cases[] = {
        {"after a whole line", whole + "./b type=fi", whole, true},
        {"alone", "./b type=file mode=07", "", true},
        {"an absolute path", whole + "/b type=fi", whole, true},
        {"longer than a read", whole + "./b type=file tags=" + std::string(10000, 't'), whole, true},
        {"a dot alone", whole + ".", whole + ".\n", false},
        {"a comment", whole + "# written by hand", whole + "# written by hand\n", false},
        {"text after a short first line", "x\ny./b", "x\ny./b\n", false},
        {"a binary file", std::string("\x7f" "ELF\x02\x01\0\0./x", 11), std::string("\x7f" "ELF\x02\x01\0\0./x\n", 12), false},
        {"nothing unfinished", whole, whole, false},
        {"empty log", "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(logPath, c.before);
        RunResult r = run_in_child([] {
            set_program_name("install");
            log_entry("/c", MetalogKind::Dir, nullptr, nullptr, nullptr, 0);
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.reported ? removed : "");
        EXPECT_EQ(read_file(logPath), c.after + "./c type=dir mode=0755\n");
    }
}

// Between two lines of this process another writer may have appended, and
// been killed halfway: the end this process wrote last is no longer the end.
TEST_F(Metalog, UnfinishedLineAfterThisProcesssOwnLine)
{
    struct Case {
        const char *what;
        std::string between;
        std::string kept;
    } const cases[] = {
        {"half a line", "./b type=fi", ""},
        {"a whole line and half of one", "./b type=dir mode=0755\n./c ty", "./b type=dir mode=0755\n"},
        {"a whole line", "./b type=dir mode=0755\n", "./b type=dir mode=0755\n"},
        {"text of some other writer", "#x", "#x\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(logPath, "");
        RunResult r = run_in_child([&] {
            log_entry("/a", MetalogKind::Dir, nullptr, nullptr, nullptr, 0);
            FILE *other = fopen(logPath.c_str(), "a");
            fputs(c.between.c_str(), other);
            fclose(other);
            log_entry("/d", MetalogKind::Dir, nullptr, nullptr, nullptr, 0);
        });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(logPath), "./a type=dir mode=0755\n" + c.kept + "./d type=dir mode=0755\n");
    }
}

namespace {

// True while some process waits for a record lock on the file with this
// inode (the kernel lists waiters with "->").
bool lock_waiter_on(ino_t inode)
{
    char needle[32];
    snprintf(needle, sizeof needle, ":%llu ", static_cast<unsigned long long>(inode));
    FILE *locks = fopen("/proc/locks", "r");
    if (locks == nullptr)
        return false;
    char line[512];
    bool waiting = false;
    while (!waiting && fgets(line, sizeof line, locks) != nullptr)
        waiting = strstr(line, "->") != nullptr && strstr(line, needle) != nullptr;
    fclose(locks);
    return waiting;
}

} // namespace

// While another process holds the log, the writer waits instead of writing.
TEST_F(Metalog, WriterWaitsForTheLock)
{
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(release[1]);
        int fd = open(logPath.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char c = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1); // until the test closes its end
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    pid_t writer = fork();
    if (writer == 0) {
        close(release[1]);
        log_entry("/waited", MetalogKind::Dir, nullptr, nullptr, nullptr, 0);
        _exit(0);
    }
    struct stat st;
    ASSERT_EQ(stat(logPath.c_str(), &st), 0);
    EXPECT_TRUE(wait_until([&] { return lock_waiter_on(st.st_ino); }));
    EXPECT_EQ(read_file(logPath), "");
    close(release[1]);
    close(ready[0]);
    int status = 0;
    waitpid(holder, &status, 0);
    waitpid(writer, &status, 0);
    EXPECT_EQ(read_file(logPath), "./waited type=dir mode=0755\n");
}

// The rest runs the built program.

namespace {

std::vector<std::string> split_words(const std::string &line)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The words of the line for path in an mtree listing, without the path.
std::vector<std::string> entry_of(const std::string &listing, const std::string &path)
{
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos)
            end = listing.size();
        std::vector<std::string> words = split_words(listing.substr(start, end - start));
        if (!words.empty() && words[0] == path)
            return {words.begin() + 1, words.end()};
        start = end + 1;
    }
    return {};
}

bool has_word(const std::vector<std::string> &words, const std::string &word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// bsdtar's "@archive" operand.
std::string archive_operand(const std::string &path)
{
    std::string operand = "@";
    operand += path;
    return operand;
}

bool bsdtar_present() { return access("/usr/bin/bsdtar", X_OK) == 0; }

} // namespace

// The tool that packs a staged tree takes owners, modes and times from the
// log, not from the disk, so an unprivileged staging run loses nothing.
TEST(MetalogClient, ArchiveFromTheLogCarriesTheRecordedMetadata)
{
    if (!bsdtar_present())
        GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
    TempDir dir;
    std::string stage = dir / "stage", log = dir / "METALOG";
    ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
    write_file(dir / "read me.txt", "hello\n");
    struct timespec times[2] = {{1690000000, 0}, {1700000000, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "read me.txt").c_str(), times, 0), 0);
    std::vector<std::string> common = {INSTALL_PROGRAM, "-U", "-M", log, "-D", stage};
    auto run = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = common;
        argv.insert(argv.end(), more.begin(), more.end());
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    };
    run({"-d", "-o", "root", "-g", "wheel", "-m", "0750", stage + "/usr/share/my docs"});
    run({"-o", "daemon", "-g", "operator", "-m", "0444", "-p", "-h", "sha256", dir / "read me.txt",
         stage + "/usr/share/my docs"});

    RunOptions inStage;
    inStage.cwd = stage;
    RunResult pack = run_program({"/usr/bin/bsdtar", "-cf", dir / "pkg.tar", archive_operand(log)}, inStage);
    ASSERT_EQ(pack.status, 0) << pack.err;
    RunResult listing = run_program({"/usr/bin/bsdtar", "-cf", "-", "--format=mtree",
                                     "--options=!all,uname,gname,mode,time,type", archive_operand(dir / "pkg.tar")});
    ASSERT_EQ(listing.status, 0) << listing.err;

    std::vector<std::string> folder = entry_of(listing.out, "./usr/share/my\\040docs");
    std::vector<std::string> file = entry_of(listing.out, "./usr/share/my\\040docs/read\\040me.txt");
    for (const char *word : {"uname=root", "gname=wheel", "mode=750", "type=dir"})
        EXPECT_TRUE(has_word(folder, word)) << word << "\n" << listing.out;
    for (const char *word : {"uname=daemon", "gname=operator", "mode=444", "type=file", "time=1700000000.0"})
        EXPECT_TRUE(has_word(file, word)) << word << "\n" << listing.out;

    // No owner or group was applied on the disk itself.
    struct stat st;
    ASSERT_EQ(stat((stage + "/usr/share/my docs/read me.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
}

// The packing recipe of the manual page: the archiver guesses a log's format
// from its first lines, and a path holding '=' defeats the guess; behind a
// "#mtree" line the log is always read as what it is.
TEST(MetalogClient, RecipeWithTheMtreeLinePacksNamesHoldingEquals)
{
    if (!bsdtar_present())
        GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
    TempDir dir;
    std::string stage = dir / "stage", log = dir / "METALOG";
    write_file(dir / "key=value.conf", "k=v\n");
    std::vector<std::string> common = {INSTALL_PROGRAM, "-U", "-M", log, "-D", stage, "-o", "root", "-g", "wheel"};
    for (std::vector<std::string> more : {std::vector<std::string>{"-d", "-m", "0755", stage + "/etc/a=b"},
                                          std::vector<std::string>{"-m", "0640", dir / "key=value.conf",
                                                                   stage + "/etc/a=b"}}) {
        std::vector<std::string> argv = common;
        argv.insert(argv.end(), more.begin(), more.end());
        RunResult r = run_program(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    RunOptions here;
    here.cwd = dir.path();
    RunResult pack = run_program(
        {"/bin/sh", "-c", "(echo '#mtree'; cat METALOG) | bsdtar -cf pkg.tar -C stage @-"}, here);
    ASSERT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(pack.err, "");
    RunResult listing = run_program({"/usr/bin/bsdtar", "-cf", "-", "--format=mtree",
                                     "--options=!all,uname,gname,mode,type,size", archive_operand(dir / "pkg.tar")});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // The listing writes '=' in its octal form.
    std::vector<std::string> folder = entry_of(listing.out, "./etc/a\\075b");
    std::vector<std::string> file = entry_of(listing.out, "./etc/a\\075b/key\\075value.conf");
    for (const char *word : {"uname=root", "gname=wheel", "mode=755", "type=dir"})
        EXPECT_TRUE(has_word(folder, word)) << word << "\n" << listing.out;
    for (const char *word : {"uname=root", "gname=wheel", "mode=640", "type=file", "size=4"})
        EXPECT_TRUE(has_word(file, word)) << word << "\n" << listing.out;
}

namespace {

// "f12": built without operator+ on a temporary, which GCC 12 warns about
// wrongly.
std::string numbered(const char *stem, int n)
{
    char name[64];
    snprintf(name, sizeof name, "%s%d", stem, n);
    return name;
}

pid_t spawn_quiet(const std::vector<std::string> &argv, const std::string &errPath)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

// Lines far longer than a stdio buffer leave a process in several writes;
// only the lock keeps them from mixing with other processes' lines.
TEST(MetalogClient, ConcurrentInstallersWriteWholeLines)
{
    constexpr int PROCESSES = 16, FILES = 500;
    TempDir dir;
    std::string log = dir / "METALOG";
    std::string tags = "t=" + std::string(20000, 'x');
    std::vector<std::string> sources;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    for (int j = 0; j < FILES; j++) {
        sources.push_back(dir / numbered("src/f", j));
        write_file(sources.back(), std::string(j % 7, 'a'));
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < PROCESSES; i++) {
        std::string target = dir / numbered("t", i);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        std::vector<std::string> argv = {INSTALL_PROGRAM, "-U", "-m", "0644", "-M", log, "-D", dir.path(), "-T", tags};
        argv.insert(argv.end(), sources.begin(), sources.end());
        argv.push_back(target);
        pids.push_back(spawn_quiet(argv, dir / numbered("err", i)));
        ASSERT_GT(pids.back(), 0);
    }
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int i = 0; i < PROCESSES; i++)
        EXPECT_EQ(read_file(dir / numbered("err", i)), "");

    std::string all = read_file(log);
    std::vector<bool> seen(PROCESSES * FILES, false);
    size_t start = 0, lines = 0, bad = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
        std::string line = all.substr(start, end - start);
        int i = -1, j = -1, size = -1, used = 0;
        sscanf(line.c_str(), "./t%d/f%d type=file mode=0644 size=%d%n", &i, &j, &size, &used);
        bool whole = i >= 0 && i < PROCESSES && j >= 0 && j < FILES && size == j % 7 &&
                     line.compare(used, std::string::npos, " tags=" + tags) == 0 && !seen[i * FILES + j];
        if (whole)
            seen[i * FILES + j] = true;
        else
            bad++;
        lines++;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(PROCESSES * FILES));
    EXPECT_EQ(bad, 0u);
}

namespace {

std::string make_fifo(const std::string &path)
{
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    return path;
}

std::string make_symlink(const std::string &target, const std::string &path)
{
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    return path;
}

} // namespace

// A package build packs the tree with the log: when the log cannot be
// opened as a regular file of its own, nothing is installed, in either
// mode, and the failure is the status of the run. A log reached through a
// symbolic link is refused, so the file it leads to keeps its last line.
TEST(MetalogProgram, LogThatCannotBeOpenedStopsBeforeAnything)
{
    TempDir dir;
    write_file(dir / "src", "new\n");
    const std::string kept = "./x type=file mode=0644 size=1\n./y type=fi";
    write_file(dir / "real", kept);
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    struct Case {
        const char *what;
        std::string log;
        const char *error;
    } const cases[] = {
        {"missing folder", dir / "no/such/METALOG", "No such file or directory"},
        {"symbolic link to a file", make_symlink(dir / "real", dir / "to-real"), "Too many levels of symbolic links"},
        {"dangling symbolic link", make_symlink(dir / "absent", dir / "to-absent"), "Too many levels of symbolic links"},
        {"FIFO", make_fifo(dir / "fifo"), "Inappropriate file type or format"},
        {"folder", dir / "folder", "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions quick;
        quick.timeoutSeconds = 20; // a FIFO that blocked the open would hang here
        std::vector<std::vector<std::string>> runs = {
            {INSTALL_PROGRAM, "-M", c.log, dir / "src", dir / "target"},
            {INSTALL_PROGRAM, "-d", "-M", c.log, dir / "made"},
        };
        for (const auto &argv : runs) {
            RunResult r = run_program(argv, quick);
            EXPECT_EQ(r.status, 71);
            EXPECT_EQ(r.err, "install: open " + c.log + ": " + c.error + "\n");
            EXPECT_FALSE(exists(dir / "target"));
            EXPECT_FALSE(exists(dir / "made"));
        }
    }
    EXPECT_EQ(read_file(dir / "real"), kept);
    EXPECT_FALSE(exists(dir / "absent"));
}

// The program itself, started on a log that a killed installer left with
// half an entry at its end, takes that half out and says so; a last line
// of some other writer is kept and ended.
TEST(MetalogProgram, LastLineWithoutNewlineAtStart)
{
    TempDir dir;
    std::string log = dir / "METALOG";
    write_file(dir / "src", "abc");
    const std::string whole = "./first type=file mode=0644 size=1\n";
    struct Case {
        const char *what;
        std::string before;
        std::string kept;
        std::string err;
    } const cases[] = {
        {"half an entry", whole + "./second type=file mo", whole,
         "install: " + log + ": removed the unfinished last line of an interrupted install\n"},
        {"a note by hand", whole + "#no newline", whole + "#no newline\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(log, c.before);
        RunResult r = run_program({INSTALL_PROGRAM, "-M", log, "-D", dir.path(), "-m", "0644", dir / "src", dir / "t"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(log), c.kept + "./t type=file mode=0644 size=3\n");
    }
}

// -1 and 4294967295 leave owner or group as they are: nothing is changed on
// disk, with or without -U, and the log names no owner or group then, as
// without the option, while a name or a number beside it still counts. An
// account that is called so is a name like any other.
TEST(MetalogProgram, OwnerOrGroupLeftAsItIsIsNotLogged)
{
    TempDir accounts;
    write_file(accounts / "group", "4294967295:*:2345:\n");
    write_file(accounts / "master.passwd", "-1:*:1234:2345::0:0:x:/:/bin/sh\n");
    struct passwd *daemonUser = getpwnam("daemon");
    struct group *binGroup = getgrnam("bin");
    ASSERT_NE(daemonUser, nullptr);
    ASSERT_NE(binGroup, nullptr);
    const uid_t me = getuid(), daemonId = daemonUser->pw_uid;
    const gid_t mine = getgid(), binId = binGroup->gr_gid;
    struct Case {
        std::vector<std::string> options;
        const char *made; // "t" for a file, "d" for a folder
        std::string fields;
        bool needsRoot;
        uid_t uid;
        gid_t gid;
    } const cases[] = {
        {{"-o", "-1", "-g", "-1"}, "t", "type=file mode=0755 size=2", false, me, mine},
        {{"-o", "4294967295", "-g", "4294967295"}, "t", "type=file mode=0755 size=2", false, me, mine},
        {{"-o", "+4294967295", "-g", "-1", "-m", "0644"}, "t", "type=file mode=0644 size=2", false, me, mine},
        {{"-U", "-o", "-1", "-g", "4294967295"}, "t", "type=file mode=0755 size=2", false, me, mine},
        {{"-U", "-o", "root", "-g", "-1"}, "t", "type=file uname=root mode=0755 size=2", false, me, mine},
        {{"-U", "-o", "-1", "-g", "wheel"}, "t", "type=file gname=wheel mode=0755 size=2", false, me, mine},
        {{"-o", "daemon", "-g", "-1"}, "t", "type=file uname=daemon mode=0755 size=2", true, daemonId, mine},
        {{"-o", "-1", "-g", "bin"}, "t", "type=file gname=bin mode=0755 size=2", true, me, binId},
        {{"-o", "4294967295", "-g", "1234"}, "t", "type=file gname=1234 mode=0755 size=2", true, me, 1234},
        {{"-d", "-o", "-1", "-g", "-1"}, "d", "type=dir mode=0755", false, me, mine},
        {{"-d", "-U", "-o", "4294967295", "-g", "-1"}, "d", "type=dir mode=0755", false, me, mine},
        {{"-d", "-o", "1234", "-g", "4294967295"}, "d", "type=dir uname=1234 mode=0755", true, 1234, mine},
        {{"-l", "h", "-o", "-1", "-g", "-1"}, "t", "type=file mode=0644 size=2", false, me, mine},
        {{"-l", "s", "-o", "-1", "-g", "-1"}, "t", "type=link mode=0755 link=", false, me, mine},
        {{"-N", accounts.path(), "-o", "-1", "-g", "4294967295"}, "t",
         "type=file uname=-1 gname=4294967295 mode=0755 size=2", true, 1234, 2345},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &option : c.options)
            shown += option + " ";
        SCOPED_TRACE(shown);
        if (c.needsRoot && !running_as_root())
            continue;
        TempDir dir;
        std::string log = dir / "METALOG", source = dir / "src";
        write_file(source, "x\n");
        std::vector<std::string> argv = {INSTALL_PROGRAM, "-M", log, "-D", dir.path()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (c.made[0] == 't')
            argv.push_back(source);
        argv.push_back(dir / c.made);
        RunResult r = run_program(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string line = read_file(log);
        std::string want = std::string("./") + c.made + " " + c.fields;
        EXPECT_EQ(line.substr(0, want.size()), want) << line;
        struct stat st = status_of(dir / c.made);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
    }
}

namespace {

bool python_present() { return access("/usr/bin/python3", X_OK) == 0; }

// Each member of a tar archive as Python's tarfile reads it: the name and
// the link name as the bytes they are, in hexadecimal, and the type.
constexpr const char *LIST_MEMBERS = R"(
import sys, tarfile
with tarfile.open(sys.argv[1], encoding="utf-8", errors="surrogateescape") as archive:
    for m in archive.getmembers():
        name = m.name.encode("utf-8", "surrogateescape")
        link = m.linkname.encode("utf-8", "surrogateescape")
        kind = "link" if m.issym() else "file" if m.isfile() else "dir" if m.isdir() else "other"
        print(name.hex(), link.hex() or "-", kind)
)";

std::string hex_of(const std::string &bytes)
{
    std::string out;
    char pair[3];
    for (char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        out += pair;
    }
    return out;
}

} // namespace

// What a packager gets back: the log, packed by bsdtar, gives every path
// and every link text back byte for byte, whatever bytes they hold.
TEST(MetalogClient, ArchiveGivesBackEveryPathAndLinkTextExactly)
{
    if (!bsdtar_present() || !python_present())
        GTEST_SKIP() << "bsdtar (libarchive-tools) or python3 is not installed";
    const std::string texts[] = {
        "x#y", "#start", "end#", "a b", "tab\there", "new\nline", "back\\slash", "\x01" "ctl",
        "del\x7f", "caf\xe9", "\x81\x82", "\xff", "\xa0" "nbsp", "cr\r", "bell\a", "bs\b", "vt\v",
        "ff\f", "=eq", "~tilde!", "\\#\\", "oct\\040al",
    };
    TempDir dir;
    std::string stage = dir / "stage", log = dir / "METALOG";
    ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
    write_file(dir / "content", "c\n");
    std::string want;
    int n = 0;
    for (const std::string &text : texts) {
        std::string link = numbered("link", n++);
        RunResult made = run_program({INSTALL_PROGRAM, "-U", "-M", log, "-D", stage, "-l", "s", text, stage + "/" + link});
        ASSERT_EQ(made.status, 0) << made.err;
        want += hex_of("./" + link) + " " + hex_of(text) + " link\n";
        made = run_program({INSTALL_PROGRAM, "-U", "-M", log, "-D", stage, dir / "content", stage + "/" + text});
        ASSERT_EQ(made.status, 0) << made.err;
        want += hex_of("./" + text) + " - file\n";
    }
    RunOptions here;
    here.cwd = dir.path();
    RunResult pack = run_program({"/bin/sh", "-c", "(echo '#mtree'; cat METALOG) | bsdtar -cf pkg.tar -C stage @-"}, here);
    // Bytes that are not UTF-8 draw a warning ("Can't translate pathname"),
    // and are stored as they are.
    ASSERT_EQ(pack.status, 0) << pack.err;
    RunResult members = run_program({"/usr/bin/python3", "-c", LIST_MEMBERS, dir / "pkg.tar"});
    ASSERT_EQ(members.status, 0) << members.err;
    EXPECT_EQ(members.out, want) << read_file(log);
}
