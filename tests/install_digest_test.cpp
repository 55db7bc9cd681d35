/*
 * Checks the installer's digests against the system's command line tools, which give the expected
 * values. The first tests call the digest functions in this process and choose the algorithm
 * through the global install_options.digestKind, as digest_start and digest_of_file take no kind
 * of their own. The later ones run the built program and read the digest back from its log. The
 * last test measures work instead of results, counting SHA-256 functions in a callgrind profile.
 */
#include "install/install.h"
#include "install/digest.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

// The name serves both as the argument of -h and as the key of the log field. The hex length is
// the digest's bits divided by 4, so sha256 gives 256 / 4 = 64.
struct Kind {
    const char *name;
    DigestKind kind;
    size_t hexLength;
    std::vector<std::string> oracle; // prints "<hex> <name>" for a file
};

const Kind kinds[] = {
    {"md5", DigestKind::Md5, 32, {"/usr/bin/md5sum"}},
    {"rmd160", DigestKind::Rmd160, 40, {"/usr/bin/rhash", "--ripemd160"}},
    {"sha1", DigestKind::Sha1, 40, {"/usr/bin/sha1sum"}},
    {"sha256", DigestKind::Sha256, 64, {"/usr/bin/sha256sum"}},
    {"sha512", DigestKind::Sha512, 128, {"/usr/bin/sha512sum"}},
};

// Cuts the tool's output at its first space, leaving only the hex. The status is checked with
// EXPECT because ASSERT returns without a value, which a function returning a string cannot do.
std::string oracle_digest(const Kind &k, const std::string &path)
{
    std::vector<std::string> argv = k.oracle;
    argv.push_back(path);
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
}

// Bytes that change from one 64 KiB chunk to the next, so a chunk fed twice
// or skipped gives another digest.
std::string varied_bytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto &c : s) {
        // Unsigned arithmetic wraps at 2^32. The low 16 bits of such a generator repeat every
        // 65536 steps, so using them would make all 64 KiB chunks equal; bits 16 to 23 differ from
        // one chunk to the next.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// Takes ownership of a malloc'ed digest: the text is copied before it is freed. Null becomes
// "(none)", so a missing digest can be compared like any other string.
std::string taken(char *text)
{
    std::string s = text != nullptr ? text : "(none)";
    free(text);
    return s;
}

// Feeds the bytes in uneven pieces, as a copy loop or a mapping would.
std::string fed_digest(const std::string &bytes)
{
    DigestContext context;
    digest_start(&context);
    size_t step = 1;
    // The old step is added to the position before the step grows, so the pieces are 1, 10, 37,
    // 118 bytes and so on, the last one cut to what remains. Empty input is never fed at all, only
    // started and finished.
    for (size_t at = 0; at < bytes.size(); at += step, step = step * 3 + 7)
        digest_feed(&context, bytes.data() + at, std::min(step, bytes.size() - at));
    return taken(digest_finish(&context));
}

class Digests : public ::testing::Test {
protected:
    // The options are global and outlive the test, so a kind left set would carry over into the
    // next one.
    void TearDown() override { install_options.digestKind = DigestKind::None; }
    TempDir dir;
};

} // namespace

TEST_F(Digests, EachKindAgreesWithTheCommandLineTools)
{
    // The last size is 200929 bytes: three full 64 KiB chunks and a partial one.
    const std::pair<const char *, std::string> files[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"chunks", varied_bytes(3 * 65536 + 4321)},
    };
    for (const auto &[name, bytes] : files)
        write_file(dir / name, bytes);
    for (const Kind &k : kinds) {
        install_options.digestKind = k.kind;
        for (const auto &[name, bytes] : files) {
            std::string want = oracle_digest(k, dir / name);
            // Stops a broken or misread tool from supplying the expected value.
            ASSERT_EQ(want.size(), k.hexLength) << k.name;
            EXPECT_EQ(taken(digest_of_file((dir / name).c_str())), want) << k.name << " " << name;
            EXPECT_EQ(fed_digest(bytes), want) << k.name << " " << name;
        }
    }
}

TEST_F(Digests, NamesMatchWholeAndCaseSensitively)
{
    const std::pair<const char *, DigestKind> known[] = {
        {"none", DigestKind::None}, {"md5", DigestKind::Md5},       {"rmd160", DigestKind::Rmd160},
        {"sha1", DigestKind::Sha1}, {"sha256", DigestKind::Sha256}, {"sha512", DigestKind::Sha512},
    };
    for (const auto &[name, want] : known) {
        DigestKind got = DigestKind::Md5;
        EXPECT_TRUE(digest_kind_from_name(name, &got)) << name;
        EXPECT_EQ(got, want) << name;
    }
    for (const char *bad : {"SHA256", "MD5", "None", "", "sha", "sha2566", " sha1", "sha-256", "ripemd160"}) {
        // Preset so that the check below can tell that a refused name leaves the caller's value
        // alone.
        DigestKind got = DigestKind::Sha1;
        EXPECT_FALSE(digest_kind_from_name(bad, &got)) << bad;
        EXPECT_EQ(got, DigestKind::Sha1) << bad;
    }
}

TEST_F(Digests, NoneAndUnknownKindsProduceNothing)
{
    write_file(dir / "f", "abc");
    for (DigestKind kind : {DigestKind::None, static_cast<DigestKind>(6), static_cast<DigestKind>(-1)}) {
        install_options.digestKind = kind;
        // Start, feed and finish all run here, so each must cope with having no algorithm.
        EXPECT_EQ(fed_digest("abc"), "(none)");
        EXPECT_EQ(digest_of_file((dir / "f").c_str()), nullptr);
    }
}

TEST_F(Digests, UnreadableFileHasNoDigest)
{
    // A real kind is set so that the null results come from the files and not from
    // DigestKind::None.
    install_options.digestKind = DigestKind::Sha256;
    EXPECT_EQ(digest_of_file((dir / "missing").c_str()), nullptr);
    // A directory opens but cannot be read.
    EXPECT_EQ(digest_of_file(dir.path().c_str()), nullptr);
}

// The rest runs the built program.

namespace {

// The leading space and the '=' make the key match as a whole: " size=3\n" gives "3" for "size". A
// value at the very end of the text also works, as substr clamps the length.
std::string field_of(const std::string &line, const std::string &key)
{
    std::string needle = " ";
    needle += key;
    needle += "=";
    size_t at = line.find(needle);
    if (at == std::string::npos)
        return "(none)";
    at += needle.size();
    return line.substr(at, line.find_first_of(" \n", at) - at);
}

} // namespace

// Sizes on both sides of the window in which the copy maps its source.
TEST_F(Digests, LoggedDigestsOfCopiedFilesMatchTheTools)
{
    // 262144 is 256 KiB and 8388608 is 8 MiB; each limit is tried from both sides.
    const size_t sizes[] = {0, 1, 262144, 262145, 8388607, 8388608 + 12345};
    for (size_t size : sizes) {
        std::string source = dir / "source";
        write_file(source, varied_bytes(size));
        for (const Kind &k : kinds) {
            std::string log = dir / "log", target = dir / "target";
            // field_of returns the first match, so a line left by an earlier run could answer for
            // this one.
            unlink(log.c_str());
            RunResult r = run_program({INSTALL_PROGRAM, "-M", log, "-h", k.name, source, target});
            ASSERT_EQ(r.status, 0) << r.err;
            std::string line = read_file(log);
            EXPECT_EQ(field_of(line, k.name), oracle_digest(k, source)) << k.name << " " << size;
            EXPECT_EQ(field_of(line, "size"), std::to_string(size));
        }
    }
}

TEST_F(Digests, NoDigestFieldWithoutAKind)
{
    write_file(dir / "source", "abc");
    const std::vector<std::vector<std::string>> lines = {
        {"-h", "none"},
        {},
    };
    for (const auto &extra : lines) {
        std::vector<std::string> argv = {INSTALL_PROGRAM, "-M", dir / "log"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(dir / "source");
        argv.push_back(dir / "target");
        unlink((dir / "log").c_str());
        RunResult r = run_program(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        // Without -D the absolute path is logged after a dot, so /tmp/x/target becomes
        // ./tmp/x/target. Comparing the whole log also shows that no digest field was added.
        std::string want = std::string(".") + dir.path() + "/target type=file mode=0755 size=3\n";
        EXPECT_EQ(read_file(dir / "log"), want);
    }
}

TEST_F(Digests, UpperCaseNamesAreRefusedEvenWithoutALog)
{
    write_file(dir / "source", "abc");
    for (const char *name : {"SHA256", "MD5"}) {
        RunResult r = run_program({INSTALL_PROGRAM, "-h", name, dir / "source", dir / "target"});
        EXPECT_EQ(r.status, 64) << name;
        // Compares the first line only, newline included. Without a newline, npos + 1 wraps to 0
        // and the empty string fails the comparison.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), std::string("install: unknown digest `") + name + "'\n");
        EXPECT_NE(r.err.find("usage: install"), std::string::npos);
        EXPECT_EQ(access((dir / "target").c_str(), F_OK), -1);
    }
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// How many of nettle's SHA-256 functions ran in the installer, as callgrind
// lists them; -1 when valgrind is not at hand.
long sha256_functions_run(const std::vector<std::string> &args, const std::string &scratch)
{
    if (access("/usr/bin/valgrind", X_OK) != 0 || access("/usr/bin/callgrind_annotate", X_OK) != 0)
        return -1;
    std::string out = scratch + "/callgrind.out";
    std::vector<std::string> argv = {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                                     INSTALL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    // The threshold of 100 keeps cheap functions in the listing, which would otherwise be cut off.
    RunResult annotated = run_program({"/usr/bin/callgrind_annotate", "--threshold=100", out});
    EXPECT_EQ(annotated.status, 0) << annotated.err;
    long calls = 0;
    // Counts mentions in the listing, not calls, so only zero against more than zero means
    // anything. The underscore keeps the plain argument "sha256" from matching.
    for (size_t at = 0; (at = annotated.out.find("sha256_", at)) != std::string::npos; at++)
        calls++;
    return calls;
}

} // namespace

// Without a log the -h kind is dropped before anything is installed, so not
// one byte is digested.
TEST_F(Digests, NoLogMeansNoDigestWork)
{
    if (SANITIZED)
        GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
    write_file(dir / "source", varied_bytes(100000));
    // This run is the control: it shows that the count notices digest work, without which the zero
    // expected below would prove nothing.
    long withLog = sha256_functions_run({"-M", dir / "log", "-h", "sha256", dir / "source", dir / "a"}, dir.path());
    if (withLog < 0)
        GTEST_SKIP() << "valgrind is not installed (tools/deps.sh check installs it): no digest work counted";
    EXPECT_GT(withLog, 0);
    EXPECT_EQ(sha256_functions_run({"-h", "sha256", dir / "source", dir / "b"}, dir.path()), 0);
    EXPECT_EQ(read_file(dir / "b"), read_file(dir / "source"));
}
