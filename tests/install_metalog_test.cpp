#include "install/install.h"
#include "platform/err.h"
#include "support/in_child.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Metalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_options = InstallOptions{};
        install_options.metalogPath = logPath.c_str();
        install_options.metalog = fopen(logPath.c_str(), "a");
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
    std::string line_for(const char *path, const char *kind, const char *linkTarget = nullptr)
    {
        write_metalog_entry(path, kind, nullptr, linkTarget, nullptr, 0);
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
    write_metalog_entry("/tmp/stage/usr/share/doc/read me.txt", "file", stamps, nullptr, nullptr, 1234);
    EXPECT_EQ(logged(), "./usr/share/doc/read\\040me.txt type=file uname=root gname=wheel mode=0444"
                        " size=1234 time=1700000000.000000005 tags=package=docs\n");

    o = InstallOptions{.metalogPath = o.metalogPath, .metalog = o.metalog};
    EXPECT_EQ(line_for("/usr/lib/libexample.so", "link", "libexample.so.1"),
              "./usr/lib/libexample.so type=link mode=0755 link=libexample.so.1\n");
    EXPECT_EQ(line_for("/usr/share/doc", "dir"), "./usr/share/doc type=dir mode=0755\n");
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
        {"number sign", "#", "\\043", "\\#"},
        {"carriage return", "\r", "\\015", "\\r"},
        {"backspace", "\b", "\\010", "\\b"},
        {"bell", "\a", "\\007", "\\a"},
        {"vertical tab", "\v", "\\013", "\\v"},
        {"form feed", "\f", "\\014", "\\f"},
        {"0x01", "\x01", "\\001", "\\^A"},
        {"0x1A", "\x1a", "\\032", "\\^Z"},
        {"0x7F", "\x7f", "\\177", "\\^?"},
        {"0xA0", "\xa0", "\\240", "\\240"},
        {"0xE9", "\xe9", "\\351", "\\M-i"},
        {"0x81", "\x81", "\\201", "\\M^A"},
        {"0xFF", "\xff", "\\377", "\\M^?"},
        {"graphic", "=~!", "=~!", "=~!"},
    };
    for (const Row &r : rows) {
        std::string text = std::string("a") + r.byte + "z";
        std::string want = std::string("./a") + r.inPath + "z type=link mode=0755 link=a" + r.inLink + "z\n";
        EXPECT_EQ(line_for(text.c_str(), "link", text.c_str()), want) << r.what;
    }
}

// The scratch space for the link target is sized by the target itself.
TEST_F(Metalog, LinkTargetLongerThanPathIsWhole)
{
    std::string target, want;
    for (int i = 0; i < 500; i++) {
        target += "\xff#";
        want += "\\M^?\\#";
    }
    EXPECT_EQ(line_for("l", "link", target.c_str()), "./l type=link mode=0755 link=" + want + "\n");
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
        {"/stage/", "/stage/bin", "./stage/bin type=dir mode=0755\n"},
        {"/stage", "/other/stage/bin", "./other/stage/bin type=dir mode=0755\n"},
        {"stage", "stage/bin", "./bin type=dir mode=0755\n"},
        {nullptr, "bin/tool", "./bin/tool type=dir mode=0755\n"},
        {nullptr, "///usr//bin", "./usr//bin type=dir mode=0755\n"},
        {nullptr, "/", ". type=dir mode=0755\n"},
    };
    for (const Case &c : cases) {
        install_options.destDir = c.destDir;
        EXPECT_EQ(line_for(c.path, "dir"), c.want) << (c.destDir ? c.destDir : "(none)") << " " << c.path;
    }
}

TEST_F(Metalog, SizeTimeAndDigestFields)
{
    struct timespec early[2] = {{0, 0}, {12, 345}};
    struct Case {
        const char *kind;
        const struct timespec *times;
        bool preserve;
        const char *digest;
        int64_t size;
        const char *want;
    } cases[] = {
        {"file", nullptr, false, nullptr, 0, "./p type=file mode=0755 size=0\n"},
        {"file", stamps, false, nullptr, 7, "./p type=file mode=0755 size=7\n"},
        {"file", stamps, true, nullptr, 7, "./p type=file mode=0755 size=7 time=1700000000.000000005\n"},
        {"file", early, true, nullptr, 1, "./p type=file mode=0755 size=1 time=12.000000345\n"},
        {"file", nullptr, true, "ab12", 5000000000, "./p type=file mode=0755 size=5000000000 sha256=ab12\n"},
        {"dir", nullptr, true, nullptr, 9, "./p type=dir mode=0755\n"},
        {"link", nullptr, true, nullptr, 9, "./p type=link mode=0755\n"},
    };
    install_options.digestName = "sha256";
    for (const Case &c : cases) {
        install_options.preserveTimes = c.preserve;
        write_metalog_entry("/p", c.kind, c.times, nullptr, c.digest, c.size);
        EXPECT_EQ(logged(), c.want) << c.kind << " " << c.preserve;
    }
    // A digest text without a -h name has no key to go under.
    install_options.digestName = nullptr;
    install_options.preserveTimes = false;
    write_metalog_entry("/p", "file", nullptr, nullptr, "ab12", 1);
    EXPECT_EQ(logged(), "./p type=file mode=0755 size=1\n");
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
    EXPECT_EQ(line_for("x", "dir"), "./x type=dir uname=1001 gname=staff mode=0 flags=uchg,nodump tags=a=b,c\n");
    o.mode = 04711;
    o.flagsText = nullptr;
    o.tags = nullptr;
    o.groupName = nullptr;
    EXPECT_EQ(line_for("x", "link", "y"), "./x type=link uname=1001 mode=04711 link=y\n");
}

TEST_F(Metalog, NothingWithoutALog)
{
    fclose(install_options.metalog);
    install_options.metalog = nullptr;
    RunResult r = run_in_child([] { write_metalog_entry("/p", "file", nullptr, nullptr, nullptr, 0); });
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
        write_metalog_entry("/p", "file", nullptr, nullptr, nullptr, 0);
        printf("went on\n");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "install: can't lock " + logPath + ": Bad file descriptor\n");
    EXPECT_EQ(r.out, "went on\n");
    EXPECT_EQ(read_file(logPath), "");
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
        write_metalog_entry("/waited", "dir", nullptr, nullptr, nullptr, 0);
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
