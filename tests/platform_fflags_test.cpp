/*
 * Checks the file flag functions in two halves: turning flag names into bits, and putting those
 * bits on real files. The name tests work on writable strings, because the parser and the joiner
 * take a non-const buffer and may change it. The file tests set flags through chflags or fchflags,
 * then read them back through the matching reader and, in several tests, through lsattr as an
 * independent witness. Tests that change attributes use a fixture that needs root; the tests for
 * unsupported or missing files run without it.
 */
#include "platform/fflags.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file has one immutable and one append attribute, so the system and user variants cannot be
// told apart once stored. Setting either one reads back as both.
constexpr unsigned long ANY_IMMUTABLE = SF_IMMUTABLE | UF_IMMUTABLE;
constexpr unsigned long ANY_APPEND = SF_APPEND | UF_APPEND;

// The attribute letters lsattr shows for a file (its first column).
std::string lsattr_letters(const std::string &path)
{
    // With -d a directory is listed itself rather than its contents, which the directory test
    // depends on.
    RunResult run = run_program({"/usr/bin/lsattr", "-d", path});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string letters = run.out.substr(0, run.out.find(' '));
    // Unset attributes are printed as dashes, so a column such as "----i---e---" is reduced to
    // "ie".
    letters.erase(std::remove(letters.begin(), letters.end(), '-'), letters.end());
    return letters;
}

bool has_letter(const std::string &letters, char c) { return letters.find(c) != std::string::npos; }

} // namespace

TEST(FlagNames, Parsed)
{
    // A word adds its bit to one of the two masks: "schg,nouappnd,dump" sets SF_IMMUTABLE and
    // clears UF_APPEND and UF_NODUMP. The nodump flag has "no" in its own name, so "dump" clears
    // it and "nonodump" does too.
    struct Case {
        const char *text;
        unsigned long set;
        unsigned long clear;
    } cases[] = {
        {"schg", SF_IMMUTABLE, 0},
        {"schange", SF_IMMUTABLE, 0},
        {"simmutable", SF_IMMUTABLE, 0},
        {"noschg", 0, SF_IMMUTABLE},
        {"nosimmutable", 0, SF_IMMUTABLE},
        {"uchg", UF_IMMUTABLE, 0},
        {"uchange", UF_IMMUTABLE, 0},
        {"uimmutable", UF_IMMUTABLE, 0},
        {"nouchange", 0, UF_IMMUTABLE},
        {"sappnd", SF_APPEND, 0},
        {"sappend", SF_APPEND, 0},
        {"nosappnd", 0, SF_APPEND},
        {"uappnd", UF_APPEND, 0},
        {"uappend", UF_APPEND, 0},
        {"nouappend", 0, UF_APPEND},
        {"nodump", UF_NODUMP, 0},
        {"dump", 0, UF_NODUMP},
        {"nonodump", 0, UF_NODUMP},
        {"nodump,uchg", UF_NODUMP | UF_IMMUTABLE, 0},
        {"nodump uchg\tsappend", UF_NODUMP | UF_IMMUTABLE | SF_APPEND, 0},
        {",, nodump ,\t", UF_NODUMP, 0},
        {"schg,nouappnd,dump", SF_IMMUTABLE, UF_APPEND | UF_NODUMP},
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        char *p = text.data();
        // Starting from 99 shows that both masks are overwritten, even with 0 for a text without
        // words.
        unsigned long set = 99, clear = 99;
        ASSERT_EQ(strtofflags(&p, &set, &clear), 0) << c.text;
        EXPECT_EQ(set, c.set) << c.text;
        EXPECT_EQ(clear, c.clear) << c.text;
        // The text is written to the metadata log afterwards, whole.
        EXPECT_EQ(p, text.data()) << c.text;
        EXPECT_EQ(text, c.text);
    }
    std::string text = "nodump";
    char *p = text.data();
    unsigned long set = 0;
    // A caller that has no use for the bits to clear may pass null for them.
    EXPECT_EQ(strtofflags(&p, &set, nullptr), 0);
    EXPECT_EQ(set, UF_NODUMP);
}

TEST(FlagNames, JoinedWithCommas)
{
    struct Case {
        const char *text;
        const char *joined;
    } cases[] = {
        {"nodump, uchg", "nodump,uchg"},
        {"nodump uchg\tsappend", "nodump,uchg,sappend"},
        {",, nodump ,\t", "nodump"},
        {"schg,nouappnd,dump", "schg,nouappnd,dump"},
        {" \t,", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        join_fflags_words(text.data());
        // The joining is done in place and can shorten the text: "nodump, uchg" goes from 12
        // characters to 11. Comparing as a C string stops at the new terminator, whereas the
        // std::string keeps its old length.
        EXPECT_STREQ(text.c_str(), c.joined) << c.text;
    }
}

TEST(FlagNames, RefusedWord)
{
    // Names are case-sensitive, a semicolon does not separate words, and a second "no" is not
    // stripped from "nonoschg".
    struct Case {
        const char *text;
        size_t offset;  // where the refused word starts
        const char *word;
    } cases[] = {
        {"bogus", 0, "bogus"},
        {"nodump,bogus,uchg", 7, "bogus"},
        {"uchg  schg\tarch", 11, "arch"},
        {"NODUMP", 0, "NODUMP"},
        {"no", 0, "no"},
        {"nonoschg", 0, "nonoschg"},
        {"schg;uchg", 0, "schg;uchg"},
        {"dump,undump", 5, "undump"},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        char *p = text.data();
        unsigned long set = 0, clear = 0;
        EXPECT_EQ(strtofflags(&p, &set, &clear), 1) << c.text;
        EXPECT_EQ(p - text.data(), static_cast<ptrdiff_t>(c.offset)) << c.text;
        // On refusal the pointer is left at the bad word and the buffer is cut after it: for
        // "nodump,bogus,uchg" it reads "bogus", not "bogus,uchg". Successful parsing leaves the
        // text whole.
        EXPECT_STREQ(p, c.word) << c.text;
    }
}

class FileFlags : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Changing the immutable and append attributes is a privileged operation on Linux;
        // skipping here also keeps the test body from running.
        if (!running_as_root())
            GTEST_SKIP() << "needs root";
        path = dir / "file";
        write_file(path, "contents\n");
    }

    TempDir dir;
    std::string path;
};

// Each row sets exactly its flags, replacing whatever the previous row left.
// Checked on ext4 (the temporary folder) and on tmpfs where it is mounted.
TEST_F(FileFlags, SetByNameAndSeenByLsattr)
{
    TempDir shm_dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    std::string on_shm = shm_dir / "file";
    write_file(on_shm, "contents\n");
    for (const std::string &file : {path, on_shm}) {
        // Whether the extents attribute is present depends on the file system, so its initial
        // state is recorded and compared after each change.
        bool extents = has_letter(lsattr_letters(file), 'e');
        // The order of the rows matters: the third starts from the immutable file left by the
        // second, and the last clears everything so that the file can be deleted again.
        struct Case {
            unsigned long flags;
            const char *letters;  // of "i", "a", "d" the ones that must show
            unsigned long read;
        } cases[] = {
            {UF_NODUMP, "d", UF_NODUMP},
            {SF_IMMUTABLE, "i", ANY_IMMUTABLE},
            // the file is immutable while its other flags change
            {UF_IMMUTABLE | UF_NODUMP, "id", ANY_IMMUTABLE | UF_NODUMP},
            {SF_APPEND, "a", ANY_APPEND},
            {UF_APPEND | SF_IMMUTABLE, "ia", ANY_IMMUTABLE | ANY_APPEND},
            {0, "", 0},
        };
        for (const auto &c : cases) {
            ASSERT_EQ(chflags(file.c_str(), c.flags), 0) << file << " " << c.flags << ": " << strerror(errno);
            std::string letters = lsattr_letters(file);
            // Checks absence as well as presence, so a letter left over from the previous row
            // fails the test.
            for (char l : std::string("iad"))
                EXPECT_EQ(has_letter(letters, l), std::string(c.letters).find(l) != std::string::npos)
                    << file << ": flags " << c.flags << " gave \"" << letters << "\"";
            // Attributes outside the three mapped ones are left alone.
            EXPECT_EQ(has_letter(letters, 'e'), extents) << file << ": " << letters;
            EXPECT_EQ(file_flags_of_path(file.c_str()), c.read) << file << ": " << c.flags;
        }
    }
}

TEST_F(FileFlags, ImmutableStopsWritesUntilCleared)
{
    ASSERT_EQ(chflags(path.c_str(), SF_IMMUTABLE), 0);
    // Even root gets EPERM here, since the immutable attribute overrides ordinary permission
    // checks.
    EXPECT_LT(open(path.c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(unlink(path.c_str()), 0);
    ASSERT_EQ(chflags(path.c_str(), 0), 0);
    EXPECT_EQ(unlink(path.c_str()), 0);
}

TEST_F(FileFlags, ByDescriptor)
{
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A descriptor opened only for reading is enough to change the flags.
    ASSERT_EQ(fchflags(fd, UF_NODUMP | UF_APPEND), 0);
    EXPECT_EQ(file_flags_of_fd(fd), UF_NODUMP | ANY_APPEND);
    std::string letters = lsattr_letters(path);
    EXPECT_TRUE(has_letter(letters, 'a') && has_letter(letters, 'd')) << letters;
    // Goes through the descriptor that is already open; an append-only file could not be unlinked
    // later.
    ASSERT_EQ(fchflags(fd, 0), 0);
    EXPECT_EQ(file_flags_of_fd(fd), 0u);
    close(fd);
}

TEST_F(FileFlags, Directory)
{
    std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(chflags(sub.c_str(), UF_NODUMP), 0);
    EXPECT_EQ(file_flags_of_path(sub.c_str()), UF_NODUMP);
    EXPECT_TRUE(has_letter(lsattr_letters(sub), 'd'));
}

// chflags follows a symbolic link; reading by path does not, and a link
// itself has no flags.
TEST_F(FileFlags, SymbolicLink)
{
    std::string link = dir / "link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    ASSERT_EQ(chflags(link.c_str(), UF_NODUMP), 0);
    EXPECT_EQ(file_flags_of_path(path.c_str()), UF_NODUMP);
    EXPECT_EQ(file_flags_of_path(link.c_str()), 0u);
}

// Nothing but regular files and directories is opened or asked; a FIFO
// opened for reading would block the caller forever.
TEST(FileFlagsUnsupported, SpecialFiles)
{
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
    } cases[] = {{fifo}, {"/dev/null"}, {"/proc/self/status"}};
    for (const auto &c : cases) {
        EXPECT_EQ(file_flags_of_path(c.path.c_str()), 0u) << c.path;
        // Cleared first so that an EOPNOTSUPP left by the previous case cannot pass for this one.
        errno = 0;
        EXPECT_EQ(chflags(c.path.c_str(), UF_NODUMP), -1) << c.path;
        EXPECT_EQ(errno, EOPNOTSUPP) << c.path;
    }
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file_flags_of_fd(fd), 0u);
    errno = 0;
    // Asking for no flags at all is still refused, so a zero argument is not treated as nothing to
    // do.
    EXPECT_EQ(fchflags(fd, 0), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    close(fd);
}

// procfs has no attributes at all; its answer (ENOTTY) counts as EOPNOTSUPP.
TEST(FileFlagsUnsupported, FileSystemWithoutAttributes)
{
    // This path looks like a regular file, so a check of the file type alone would let it through;
    // the refusal has to come from the attribute request.
    int fd = open("/proc/self/status", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(file_flags_of_fd(fd), 0u);
    errno = 0;
    EXPECT_EQ(fchflags(fd, UF_NODUMP), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    close(fd);
}

TEST(FileFlagsUnsupported, Missing)
{
    TempDir dir;
    std::string missing = dir / "missing";
    errno = 0;
    EXPECT_EQ(chflags(missing.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // The reader returns 0 for a missing file too, so its result alone does not tell "no flags"
    // from "no file"; chflags reports the difference through errno.
    EXPECT_EQ(file_flags_of_path(missing.c_str()), 0u);
}
