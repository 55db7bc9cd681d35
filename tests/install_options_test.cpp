// The command line of install: every refusal with its exact text and status,
// the id and link-letter rules, and the choice of mode.
#include "install/install.h"
#include "install/options.h"
#include "platform/pwcache.h"
#include "support/checked_child.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string USAGE =
    "usage: install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 file2\n"
    "       install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 ... fileN directory\n"
    "       install -dU [-vU] [-g group] [-m mode] [-N dbdir] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               directory ...\n";

// A folder with a source file "src", an existing regular target "old", a
// directory "dir", a FIFO "fifo" and links to them.
struct Stage {
    TempDir dir;
    Stage()
    {
        write_file(dir / "src", "new contents\n");
        write_file(dir / "old", "old contents\n");
        mkdir((dir / "dir").c_str(), 0755);
        mkfifo((dir / "fifo").c_str(), 0644);
        link((dir / "src").c_str(), (dir / "src-hard").c_str());
        symlink("src", (dir / "src-soft").c_str());
        symlink("dir", (dir / "dir-link").c_str());
    }
};

} // namespace

TEST(InstallOptions, UsageTextIsOneBlockOf573Bytes)
{
    TempDir dir;
    RunResult r = run_install(dir, {});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, USAGE);
    EXPECT_EQ(r.err.size(), 573u);
    EXPECT_EQ(r.out, "");
}

// Every refusal of the command line: exact standard error and status.
TEST(InstallOptions, FailureTable)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<std::string> env = {};
    };
    const Case cases[] = {
        {{"-x", "src", "a"}, 64, "install: invalid option -- 'x'\n" + USAGE},
        // Options end at the first operand: "-m" here is the target.
        {{"src", "dir", "-m"}, 64, "install: target directory `-m' does not exist\n" + USAGE},
        {{"-m"}, 64, "install: option requires an argument -- 'm'\n" + USAGE},
        {{"src"}, 64, USAGE},
        {{"-v", "--"}, 64, USAGE},
        {{"-m", "u+q", "src", "a"}, 64, "install: invalid file mode: u+q\n"},
        // -m is judged as soon as it is read, before a later bad option.
        {{"-m", "9", "-x", "src", "a"}, 64, "install: invalid file mode: 9\n"},
        {{"-l", "sx", "src", "a"}, 1, "install: x: invalid link type\n"},
        {{"-l", "S", "src", "a"}, 1, "install: S: invalid link type\n"},
        {{"-d", "-s", "a"}, 64, "install: -d and -s may not be specified together\n" + USAGE},
        {{"-d", "-s", "a"}, 64, "install: -d and -s may not be specified together\n" + USAGE,
         {"DONTSTRIP="}},
        {{"src", "a"}, 0, "install: DONTSTRIP set - will not strip installed binaries\n",
         {"DONTSTRIP="}},
        {{"-h", "SHA256", "src", "a"}, 64, "install: unknown digest `SHA256'\n" + USAGE},
        {{"-h", "sha256", "src", "a"}, 0, ""},
        {{"-g", "no-such-group", "src", "a"}, 1, "install: unknown group no-such-group\n"},
        {{"-o", "no-such-user", "src", "a"}, 1, "install: unknown user no-such-user\n"},
        {{"-o", "no-such-user", "-g", "no-such-group", "src", "a"}, 1,
         "install: unknown group no-such-group\n"},
        {{"-g", "12x", "src", "a"}, 1, "install: unknown group 12x\n"},
        {{"-o", "", "src", "a"}, 1, "install: unknown user \n"},
        {{"-o", "99999999999999999999999", "src", "a"}, 1,
         "install: unknown user 99999999999999999999999\n"},
        {{"-o", "4294967296", "src", "a"}, 1, "install: unknown user 4294967296\n"},
        {{"-g", "4294967296", "src", "a"}, 1, "install: unknown group 4294967296\n"},
        {{"-o", "4294967295", "-g", "-1", "src", "a"}, 0, ""},
        {{"-B", "/../x", "src", "old"}, 64,
         "install: backup suffix `/../x' holds a slash: a backup would leave the target's folder\n"},
        {{"-b", "-B", ".d/", "src", "old"}, 64,
         "install: backup suffix `.d/' holds a slash: a backup would leave the target's folder\n"},
        {{"-U", "-o", "no-such-user", "-g", "no-such-group", "-f", "bogus", "src", "a"}, 0, ""},
        {{"-f", "bogus", "src", "a"}, 64, "install: bogus: invalid flag\n"},
        {{"-f", "nodump,bogus", "src", "a"}, 64, "install: bogus: invalid flag\n"},
        {{"-M", "no-dir/log", "src", "a"}, 71,
         "install: open no-dir/log: No such file or directory\n"},
        {{"src", "old", "missing"}, 64, "install: target directory `missing' does not exist\n" + USAGE},
        {{"src", "old", "old"}, 64, "install: target `old' is not a directory\n" + USAGE},
        {{"-l", "s", "src", "old", "dir-link"}, 64, "install: dir-link: Not a directory\n"},
        {{"missing", "old"}, 71, "install: missing: No such file or directory\n"},
        {{"src", "fifo"}, 71, "install: fifo: Inappropriate file type or format\n"},
        {{"src", "/dev/null"}, 71, "install: /dev/null: Inappropriate file type or format\n"},
        {{"src", "src"}, 64, "install: src and src are the same file\n"},
        {{"src", "src-hard"}, 64, "install: src and src-hard are the same file\n"},
        {{"src", "src-soft"}, 64, "install: src and src-soft are the same file\n"},
        {{"src-soft", "src"}, 64, "install: src-soft and src are the same file\n"},
    };
    for (const auto &c : cases) {
        Stage stage;
        RunResult r = run_install(stage.dir, c.args, c.env);
        std::string line;
        for (const auto &a : c.args)
            line += "[" + a + "] ";
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.err, c.err) << line;
    }
}

TEST(InstallOptions, FileFlagsAreNotJudgedWithoutNeed)
{
    // Under -U the -f text is never parsed, so nothing is refused; the file
    // is installed as usual.
    Stage stage;
    RunResult r = run_install(stage.dir, {"-U", "-f", "bogus", "src", "a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(stage.dir / "a"), "new contents\n");
}

TEST(InstallOptions, IdsFromText)
{
    struct Case {
        const char *text;
        bool accepted;
        uint32_t id;
    } const cases[] = {
        {"0", true, 0},
        {"1234", true, 1234},
        {" 7", true, 7},
        {"+7", true, 7},
        {"-1", true, UINT32_MAX},
        {" -1", true, UINT32_MAX},
        {"-0", true, 0},
        {"-2", true, UINT32_MAX - 1},
        {"-2147483648", true, 2147483648u},
        {"4294967295", true, UINT32_MAX},
        {"+4294967295", true, UINT32_MAX},
        // Beyond 32 bits a number would wrap onto another id, root among them.
        {"4294967296", false, 0},
        {"4294968530", false, 0},
        {"-4294967296", false, 0},
        {"-4294967295", false, 0},
        {"-2147483649", false, 0},
        {"18446744073709551615", false, 0},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {"12x", false, 0},
        {"12 ", false, 0},
        {"0x10", false, 0},
    };
    for (const auto &c : cases) {
        uint32_t id = 4242;
        bool accepted = id_from_text(c.text, &id);
        EXPECT_EQ(accepted, c.accepted) << "[" << c.text << "]";
        EXPECT_EQ(id, c.accepted ? c.id : 4242u) << "[" << c.text << "]";
    }
}

namespace {

// An account database that knows one group and one user, both called "100",
// at ids that are not 100.
struct group numeric_group;
struct passwd numeric_user;
int db_set(int) { return 1; }
void db_end() {}
struct group *group_named(const char *name)
{
    if (strcmp(name, "100") != 0)
        return nullptr;
    numeric_group = {};
    numeric_group.gr_name = const_cast<char *>("100");
    numeric_group.gr_gid = 4242;
    return &numeric_group;
}
struct group *group_numbered(gid_t gid) { return gid == 4242 ? group_named("100") : nullptr; }
struct passwd *user_named(const char *name)
{
    if (strcmp(name, "100") != 0)
        return nullptr;
    numeric_user = {};
    numeric_user.pw_name = const_cast<char *>("100");
    numeric_user.pw_uid = 4343;
    return &numeric_user;
}
struct passwd *user_numbered(uid_t uid) { return uid == 4343 ? user_named("100") : nullptr; }

} // namespace

// A name that is a number is a name first: the cache is asked before the
// text is read as an id. Registration lasts for the process, so each case
// runs in a child.
TEST(InstallOptions, NamesThatAreNumbersAreNamesFirst)
{
    struct Case {
        const char *owner;
        const char *group;
        uint32_t uid;
        uint32_t gid;
    } const cases[] = {
        {"100", "100", 4343, 4242},
        {"101", "101", 101, 101},
        {"4343", "4242", 4343, 4242},
    };
    for (const auto &c : cases) {
        int status = checked_in_child([&] {
            ASSERT_EQ(pwcache_groupdb(db_set, db_end, group_named, group_numbered), 0);
            ASSERT_EQ(pwcache_userdb(db_set, db_end, user_named, user_numbered), 0);
            const char *words[] = {"install", "-o", c.owner, "-g", c.group, "src", "dst"};
            char *argv[8] = {};
            for (size_t i = 0; i < 7; i++)
                argv[i] = const_cast<char *>(words[i]);
            optind = 0;
            int first = read_options(7, argv);
            settle_options(7 - first);
            EXPECT_EQ(install_options.uid, c.uid) << "-o " << c.owner;
            EXPECT_EQ(install_options.gid, c.gid) << "-g " << c.group;
        });
        EXPECT_EQ(status, 0) << c.owner;
    }
}

TEST(InstallOptions, LinkLettersAreReadWhateverTheirOrder)
{
    // Links themselves are made by a later module; the letters are judged
    // now, accumulate over several -l and never refuse a valid combination.
    const std::vector<std::string> accepted[] = {
        {"-l", "sh"}, {"-l", "hs"}, {"-l", "rs"}, {"-l", "am"}, {"-l", ""}, {"-l", "a", "-l", "s"},
    };
    for (const auto &letters : accepted) {
        Stage stage;
        std::vector<std::string> args = letters;
        args.insert(args.end(), {"src", "a"});
        RunResult r = run_install(stage.dir, args);
        EXPECT_EQ(r.status, 0) << letters[1] << ": " << r.err;
    }
}

TEST(InstallOptions, BackupOptions)
{
    struct Case {
        std::vector<std::string> options;
        const char *backup; // nullptr: none is made
    } const cases[] = {
        {{}, nullptr},
        {{"-c"}, nullptr},
        {{"-b"}, "old.old"},
        {{"-B", ".prev"}, "old.prev"},
        {{"-b", "-B", "~"}, "old~"},
    };
    for (const auto &c : cases) {
        Stage stage;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "old"});
        RunResult r = run_install(stage.dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(stage.dir / "old"), "new contents\n");
        if (c.backup != nullptr)
            EXPECT_EQ(read_file(stage.dir / c.backup), "old contents\n") << c.backup;
        else
            EXPECT_NE(access((stage.dir / "old.old").c_str(), F_OK), 0);
    }
}

TEST(InstallOptions, DispatchOfTheThreeModes)
{
    Stage stage;
    // Two operands onto a missing name: installed at that name.
    EXPECT_EQ(run_install(stage.dir, {"src", "fresh"}).status, 0);
    EXPECT_EQ(read_file(stage.dir / "fresh"), "new contents\n");
    // Into a directory: every source, in order.
    EXPECT_EQ(run_install(stage.dir, {"src", "old", "dir"}).status, 0);
    EXPECT_EQ(read_file(stage.dir / "dir/src"), "new contents\n");
    EXPECT_EQ(read_file(stage.dir / "dir/old"), "old contents\n");
    // A symbolic link to a directory is followed unless -l s asks for links.
    EXPECT_EQ(run_install(stage.dir, {"fresh", "dir-link"}).status, 0);
    EXPECT_EQ(read_file(stage.dir / "dir/fresh"), "new contents\n");
    // Directory mode: each operand is a path to create.
    RunResult r = run_install(stage.dir, {"-d", "-v", "made/deep", "made2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "install: mkdir made\ninstall: mkdir made/deep\ninstall: mkdir made2\n");
    struct stat st;
    ASSERT_EQ(stat((stage.dir / "made/deep").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(InstallOptions, SymbolicLinkToDirectoryIsANameUnderLinkS)
{
    // With -l s and two operands the link's own path is the target: it is
    // not installed into.
    Stage stage;
    RunResult r = run_install(stage.dir, {"-l", "s", "src", "dir-link"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(access((stage.dir / "dir/src").c_str(), F_OK), 0);
}

TEST(InstallOptions, ModesThroughTheProgram)
{
    struct Case {
        std::vector<std::string> options;
        unsigned mode;
    } const cases[] = {
        {{}, 0755},
        {{"-m", "0644"}, 0644},
        {{"-m", "600"}, 0600},
        {{"-m", "4755"}, 04755},
        {{"-m", "u+x"}, 0100},
        {{"-m", "u=rwx,go=rx"}, 0755},
        {{"-m", "a=r"}, 0444},
        {{"-m", "0"}, 0},
        {{"-U", "-m", "4755"}, 0755},
        {{"-m", "644", "-m", "g+w"}, 020}, // the last -m wins
    };
    for (const auto &c : cases) {
        Stage stage;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src", "a"});
        RunResult r = run_install(stage.dir, args);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat((stage.dir / "a").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << args[args.size() - 3];
    }
}

TEST(InstallOptions, MalformedModesAreRefused)
{
    const char *const texts[] = {"",    "8",      "a+q",   "0x1", "+,",   "755x",
                                 "077777", "u=rw,", "rwx", "=z",  "9999", "u+r x"};
    for (const char *text : texts) {
        Stage stage;
        RunResult r = run_install(stage.dir, {"-m", text, "src", "a"});
        EXPECT_EQ(r.status, 64) << "[" << text << "]";
        EXPECT_EQ(r.err, std::string("install: invalid file mode: ") + text + "\n");
        EXPECT_NE(access((stage.dir / "a").c_str(), F_OK), 0);
    }
}

// A text written into the log as it was typed must stay one field of one
// line; the whole run is refused before anything is installed or logged.
TEST(InstallOptions, TextsThatWouldSplitTheLogLineAreRefused)
{
    const std::string tail = " holds a blank, tab or newline, which the metadata log cannot record\n";
    struct Case {
        std::vector<std::string> options;
        std::string err;
        std::vector<std::string> operands = {"src", "target"};
    };
    const Case cases[] = {
        {{"-U", "-o", "a b"}, "install: -o owner" + tail},
        {{"-U", "-g", "wheel\t"}, "install: -g group" + tail},
        {{"-T", "pkg=a\n./etc/shadow type=file mode=04777"}, "install: -T tags" + tail},
        {{"-U", "-f", "nodump, uchg"}, "install: -f flags" + tail},
        // A number that the lookup would take: leading blanks are allowed there.
        {{"-o", " 0"}, "install: -o owner" + tail},
        {{"-d", "-U", "-T", "a b"}, "install: -T tags" + tail, {"target"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        TempDir dir;
        write_file(dir / "src", "contents\n");
        std::vector<std::string> args = c.options;
        args.push_back("-M");
        args.push_back("log");
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        RunResult r = run_install(dir, args);
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(access((dir / "target").c_str(), F_OK), 0) << "installed";
        EXPECT_NE(access((dir / "log").c_str(), F_OK), 0) << "the log was opened";

        // Without a log the same text harms nothing and is not judged.
        args = c.options;
        if (c.options[0] == "-o")
            continue; // a real lookup, which only root may apply
        args.insert(args.end(), c.operands.begin(), c.operands.end());
        r = run_install(dir, args);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// The log keeps the words that were accepted, in the form they were given,
// with commas between them and nothing else.
TEST(InstallOptions, ParsedFlagsAreLoggedAsTheirWordsJoinedByCommas)
{
    TempDir dir;
    write_file(dir / "src", "contents\n");
    struct Case {
        const char *flags;
        const char *logged;
    };
    const Case cases[] = {
        {"nodump, dump", "nodump,dump"},
        {"\t,nodump  ,, ", "nodump"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        unlink((dir / "log").c_str());
        unlink((dir / "target").c_str());
        RunResult r = run_install(dir, {"-f", c.flags, "-m", "0644", "-M", "log", "src", "target"});
        if (r.status != 0 && r.err.find("Operation not supported") != std::string::npos)
            GTEST_SKIP() << "no file attributes where the test folder is";
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "log"), std::string("./target type=file mode=0644 size=9 flags=") + c.logged + "\n");
    }
}

// A build's install mode may take every word after an option letter it does
// not know as a file, so -M, -D and -h are given their arguments attached,
// alone or behind other letters: the same log as the separate words give.
TEST(InstallOptions, AttachedArgumentsOfTheLogOptions)
{
    const std::vector<std::string> forms[] = {
        {"-U", "-M", "log", "-D", "stage", "-h", "sha256"},
        {"-U", "-Mlog", "-Dstage", "-hsha256"},
        {"-UMlog", "-Dstage", "-vhsha256"},
    };
    const std::string want = "./usr/bin/src type=file uname=root gname=wheel mode=0555 size=13 "
                             "sha256=128ad17d8fa462647ec5c88f46dc706f05bae1625adca9e00bbd2ff97e02d279\n";
    for (const auto &form : forms) {
        Stage stage;
        ASSERT_EQ(mkdir((stage.dir / "stage").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((stage.dir / "stage/usr").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((stage.dir / "stage/usr/bin").c_str(), 0755), 0);
        std::vector<std::string> args = form;
        args.insert(args.end(), {"-o", "root", "-g", "wheel", "-m", "0555", "src", "stage/usr/bin/"});
        RunResult r = run_install(stage.dir, args);
        ASSERT_EQ(r.status, 0) << form[1] << ": " << r.err;
        EXPECT_EQ(read_file(stage.dir / "log"), want) << form[1];
        EXPECT_EQ(read_file(stage.dir / "stage/usr/bin/src"), "new contents\n");
    }
}
