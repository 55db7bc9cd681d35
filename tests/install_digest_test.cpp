#include "install/install.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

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
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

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
    for (size_t at = 0; at < bytes.size(); at += step, step = step * 3 + 7)
        digest_feed(&context, bytes.data() + at, std::min(step, bytes.size() - at));
    return taken(digest_finish(&context));
}

class Digests : public ::testing::Test {
protected:
    void TearDown() override { install_options.digestKind = DigestKind::None; }
    TempDir dir;
};

} // namespace

TEST_F(Digests, EachKindAgreesWithTheCommandLineTools)
{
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
        EXPECT_EQ(fed_digest("abc"), "(none)");
        EXPECT_EQ(digest_of_file((dir / "f").c_str()), nullptr);
    }
}

TEST_F(Digests, UnreadableFileHasNoDigest)
{
    install_options.digestKind = DigestKind::Sha256;
    EXPECT_EQ(digest_of_file((dir / "missing").c_str()), nullptr);
    // A directory opens but cannot be read.
    EXPECT_EQ(digest_of_file(dir.path().c_str()), nullptr);
}
