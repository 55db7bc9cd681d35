#include "platform/mode.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct ModeCase {
    const char *text;
    mode_t start;    // permission bits the file has before the change
    bool directory;  // X behaves differently on directories
    mode_t umask;
    mode_t want;
};

// Every row is also run through coreutils' chmod on a real file, so the
// expected values are checked against an independent implementation.
constexpr ModeCase MODE_CASES[] = {
    // octal texts give exactly their bits
    {"0", 0, false, 022, 0},
    {"644", 0, false, 022, 0644},
    {"4755", 0, false, 022, 04755},
    {"7777", 0, false, 022, 07777},
    {"1777", 0, false, 022, 01777},
    {"00644", 0, false, 022, 0644},
    {"0000", 0777, false, 022, 0},
    {"600", 07777, false, 022, 0600},
    // an explicit who-part ignores the umask
    {"u+x", 0, false, 022, 0100},
    {"a=rwx", 0, false, 022, 0777},
    {"a+x", 0, false, 077, 0111},
    {"go-w", 0, false, 022, 0},
    {"go-w", 0777, false, 022, 0755},
    {"u=rwx,g=rx,o=", 0, false, 022, 0750},
    {"u=rwx,g=rx,o=", 0777, false, 022, 0750},
    {"ug=rw,o=r", 0, false, 022, 0664},
    {"a+rwx,g-w,o-wx", 0, false, 022, 0754},
    {"u=", 0755, false, 022, 0055},
    // without a who-part the umask masks what is set or taken away
    {"+x", 0, false, 022, 0111},
    {"+w", 0, false, 022, 0200},
    {"+rwx", 0, false, 022, 0755},
    {"+x", 0, false, 077, 0100},
    {"=rw", 0, false, 077, 0600},
    {"+rwx,go+r", 0, false, 077, 0744},
    {"=r", 0, false, 022, 0444},
    {"=r", 0777, false, 022, 0444},
    {"=", 0777, false, 022, 0},
    {"-w", 0666, false, 022, 0466},
    // several operators in one clause
    {"u+rwx-w", 0, false, 022, 0500},
    {"a=r+w", 0, false, 022, 0666},
    // an operator with nothing after it changes nothing
    {"u+", 0755, false, 022, 0755},
    {"ug-", 0644, false, 022, 0644},
    {"+", 0600, false, 022, 0600},
    {"-", 0600, false, 022, 0600},
    {"a=r+", 0, false, 022, 0444},
    {"u=rwx,u-x+s", 0, false, 022, 04600},
    // set-id and sticky bits
    {"u+s", 0, false, 022, 04000},
    {"g+s", 0, false, 022, 02000},
    {"ug+s", 0, false, 022, 06000},
    {"o+s", 0, false, 022, 0},
    {"+s", 0, false, 022, 06000},
    {"+t", 0, false, 022, 01000},
    {"a+t", 0, false, 022, 01000},
    {"o+t", 0, false, 022, 01000},
    {"u+t", 0, false, 022, 0},
    {"u-s", 06755, false, 022, 02755},
    {"a-st", 07777, false, 022, 0777},
    // X: execute only for a directory or a mode that some class can execute
    {"a+X", 0, false, 022, 0},
    {"a+X", 0100, false, 022, 0111},
    {"a+X", 0, true, 022, 0111},
    {"u+x,a+X", 0, false, 022, 0111},
    {"a+rX", 0600, false, 022, 0644},
    {"go+X", 0744, false, 022, 0755},
    {"+X", 0010, false, 022, 0111},
    // copy forms take one class's bits as they stand at that point
    {"g=u", 0, false, 022, 0},
    {"u=rwx,g=u", 0, false, 022, 0770},
    {"u=rw,go=u", 0, false, 022, 0666},
    {"g=u", 0754, false, 022, 0774},
    {"o=g", 0750, false, 022, 0755},
    {"u+g", 0070, false, 022, 0770},
    {"a-u", 04755, false, 022, 04000},
    {"u=rx,g=u-x", 0, false, 022, 0540},
    {"o-g", 0777, false, 022, 0770},
};

class Umask {
public:
    explicit Umask(mode_t mask) : saved_(umask(mask)) {}
    ~Umask() { umask(saved_); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t saved_;
};

std::string octal(mode_t mode)
{
    char text[16];
    snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
    return text;
}

std::string describe(const ModeCase &c)
{
    return std::string("\"") + c.text + "\" on " + octal(c.start) + (c.directory ? " (directory)" : "") +
           " under umask " + octal(c.umask);
}

// What coreutils' chmod makes of the text on a file or directory holding
// the starting bits.
mode_t chmod_result(const TempDir &dir, const ModeCase &c)
{
    std::string path = dir / "target";
    if (c.directory)
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    else
        write_file(path, "", 0600);
    EXPECT_EQ(chmod(path.c_str(), c.start), 0);
    // chmod complains (status 1) when the umask kept bits from changing;
    // the mode it did set is what counts here.
    RunResult run = run_program({"/bin/chmod", "--", c.text, path});
    EXPECT_TRUE(run.status == 0 || run.status == 1) << run.err;
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    if (c.directory)
        rmdir(path.c_str());
    else
        unlink(path.c_str());
    return st.st_mode & 07777;
}

mode_t compiled_result(const ModeCase &c)
{
    void *compiled = setmode(c.text);
    if (compiled == nullptr) {
        ADD_FAILURE() << "refused " << describe(c);
        return 0;
    }
    mode_t type = c.directory ? S_IFDIR : S_IFREG;
    mode_t mode = getmode(compiled, type | c.start);
    free(compiled);
    EXPECT_EQ(mode & S_IFMT, type) << "file type bits lost for " << describe(c);
    return mode & 07777;
}

} // namespace

TEST(ModeText, AgreesWithChmod)
{
    TempDir dir;
    for (const ModeCase &c : MODE_CASES) {
        Umask mask(c.umask);
        EXPECT_EQ(octal(chmod_result(dir, c)), octal(c.want)) << "chmod: " << describe(c);
        EXPECT_EQ(octal(compiled_result(c)), octal(c.want)) << describe(c);
    }
}

// The installer applies a compiled text to 0: only the bits the text sets.
TEST(ModeText, AppliedToZero)
{
    Umask mask(022);
    struct Case {
        const char *text;
        mode_t want;
    } cases[] = {{"u+x", 0100}, {"0755", 0755}, {"a+X", 0}, {"go=u", 0}, {"+t", 01000}};
    for (const Case &c : cases) {
        void *compiled = setmode(c.text);
        ASSERT_NE(compiled, nullptr) << c.text;
        EXPECT_EQ(octal(getmode(compiled, 0)), octal(c.want)) << c.text;
        free(compiled);
    }
}

// The umask is read when the text is compiled, not when it is applied, and
// compiling leaves it as it was.
TEST(ModeText, UmaskReadAtCompileTime)
{
    void *compiled = nullptr;
    {
        Umask mask(027);
        compiled = setmode("+rwx");
        ASSERT_NE(compiled, nullptr);
        mode_t now = umask(027);
        EXPECT_EQ(octal(now), octal(027));
    }
    Umask other(0);
    EXPECT_EQ(octal(getmode(compiled, 0)), octal(0750));
    free(compiled);
}

TEST(ModeText, MalformedTextsRefused)
{
    const char *texts[] = {
        "",       "8",         "9",        "a+q",
        "0x1",    "+,",        "u+r,",     ",u+r",     ",",       "u=rwx,,g=r", "u",      "ugo",
        "077777", "010000",    "07778",    "0777777777777777777777777", "644 ",  " 644",  "-1",
        "u+r x",  "u+gr",           "u+rw,g",   "U+x",     "u+R",       "u=7",     "1e3",
        "u+x\n",  "a+rwxq",
    };
    for (const char *text : texts) {
        errno = 0;
        void *compiled = setmode(text);
        EXPECT_EQ(compiled, nullptr) << "accepted \"" << text << "\"";
        EXPECT_EQ(errno, EINVAL) << "\"" << text << "\"";
        free(compiled);
    }
    errno = 0;
    EXPECT_EQ(setmode(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// A long text compiles into as many clauses as it has operators.
TEST(ModeText, LongSymbolicText)
{
    std::string text = "u+r";
    for (int i = 0; i < 2000; i++)
        text += i % 2 == 0 ? "-r+w" : ",g=u";
    void *compiled = setmode(text.c_str());
    ASSERT_NE(compiled, nullptr);
    EXPECT_EQ(octal(getmode(compiled, 0)), octal(0220));
    free(compiled);
}
