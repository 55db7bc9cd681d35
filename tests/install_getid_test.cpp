// The account files of -N: both scanners line by line, the opening and its
// refusals, the stay-open rule, and the files in force through the program.
#include "install/getid/account_db.h"
#include "platform/err.h"
#include "platform/pwcache.h"
#include "support/in_child.h"
#include "support/installer.h"
#include "support/process.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string NOT_FOUND = "(not found)";

// Files of a staging system whose names this host does not have, and one
// ("daemon") that it has under other ids.
const std::string STAGE_GROUP = "# staging groups\n"
                                "stagegroup:*:4343:stageuser\n"
                                "daemon:*:4545:\n";
const std::string STAGE_PASSWD = "# staging users\n"
                                 "stageuser:*:4242:4343::0:0:Stage User:/home/stage:/bin/sh\n"
                                 "daemon:*:4444:4545::0:0:Staged daemon:/:/sbin/nologin\n";

void write_account_files(const std::string &dir, const std::string &group, const std::string &passwd)
{
    write_file(dir + "/group", group);
    write_file(dir + "/master.passwd", passwd);
}

bool in_line(const char *text, const char *line)
{
    auto at = reinterpret_cast<uintptr_t>(text);
    auto start = reinterpret_cast<uintptr_t>(line);
    return at >= start && at < start + ACCOUNT_LINE_SIZE;
}

// name:password:gid:member,member,...
std::string render(const struct group *g)
{
    if (g == nullptr)
        return NOT_FOUND;
    const char *line = account_db_state.groupLine;
    EXPECT_TRUE(in_line(g->gr_name, line) && in_line(g->gr_passwd, line));
    EXPECT_EQ(g->gr_mem, account_db_state.memberList);
    std::string text = std::string(g->gr_name) + ":" + g->gr_passwd + ":" + std::to_string(g->gr_gid) + ":";
    for (char **member = g->gr_mem; *member != nullptr; member++) {
        EXPECT_TRUE(in_line(*member, line));
        text += member == g->gr_mem ? "" : ",";
        text += *member;
    }
    return text;
}

// name:password:uid:gid:gecos:home:shell
std::string render(const struct passwd *pw)
{
    if (pw == nullptr)
        return NOT_FOUND;
    const char *line = account_db_state.passwdLine;
    for (const char *text : {pw->pw_name, pw->pw_passwd, pw->pw_gecos, pw->pw_dir, pw->pw_shell})
        EXPECT_TRUE(in_line(text, line));
    return std::string(pw->pw_name) + ":" + pw->pw_passwd + ":" + std::to_string(pw->pw_uid) + ":" +
           std::to_string(pw->pw_gid) + ":" + pw->pw_gecos + ":" + pw->pw_dir + ":" + pw->pw_shell;
}

struct Lookup {
    const char *name; // null: by id
    uint32_t id;
    std::string want; // the record rendered, or NOT_FOUND
};

struct ScanCase {
    const char *what;
    std::string file;
    std::vector<Lookup> lookups;
};

// Two-letter member names, so 250 of them fit in one line.
std::string member_names(int count)
{
    std::string list;
    for (int i = 0; i < count; i++) {
        list += i == 0 ? "" : ",";
        list += static_cast<char>('a' + i / 26);
        list += static_cast<char>('a' + i % 26);
    }
    return list;
}

// A group line of exactly length characters before its newline.
std::string group_line_of(size_t length) { return "big:" + std::string(length - 7, 'p') + ":7:"; }

// A password line of exactly length characters before its newline.
std::string passwd_line_of(size_t length)
{
    return "big:*:7:8::0:0:" + std::string(length - 21, 'g') + ":/h:/s";
}

// Runs the lookups of one case against its file in a fresh directory, with
// the stay-open flag 0: each lookup opens the file and closes it again.
template <typename Scan> void run_scan_case(const ScanCase &c, bool groupSide, Scan lookup)
{
    TempDir dir;
    if (groupSide)
        write_account_files(dir.path(), c.file, "");
    else
        write_account_files(dir.path(), "", c.file);
    ASSERT_EQ(open_account_db(dir.path().c_str()), 1) << c.what;
    ASSERT_EQ(groupSide ? group_db_set(0) : passwd_db_set(0), 1) << c.what;
    for (const Lookup &l : c.lookups) {
        EXPECT_EQ(lookup(l), l.want) << c.what << ": " << (l.name != nullptr ? l.name : "by id");
        EXPECT_EQ(groupSide ? account_db_state.groupFile : account_db_state.passwdFile, nullptr)
            << c.what << ": left open";
    }
    group_db_end();
    passwd_db_end();
}

// Runs body in a child, as the program's own name, with what it returns on
// standard output: for what registers, warns or ends the process.
RunResult run_child(const std::function<std::string()> &body)
{
    RunResult r = run_in_child([&] {
        set_program_name("install");
        std::string text = body();
        fwrite(text.data(), 1, text.size(), stdout);
    });
    EXPECT_EQ(r.status, 0);
    return r;
}

// A directory path of exactly length characters, made under base.
std::string make_dir_of_length(const std::string &base, size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        size_t room = length - path.size() - 1;
        path += '/';
        path.append(room > 200 ? 100 : room, 'd');
        mkdir(path.c_str(), 0755);
    }
    return path;
}

} // namespace

TEST(AccountScan, GroupLines)
{
    const std::string long_tail = std::string(1023, 'x') + "tail:*:9:\n";
    std::string members199 = member_names(199);
    const ScanCase cases[] = {
        {"comment", "#hidden:*:3:\nshown:*:4:\n",
         {{"#hidden", 0, NOT_FOUND}, {"shown", 0, "shown:*:4:"}, {nullptr, 3, NOT_FOUND}}},
        {"space before #", " #shown:*:3:\n", {{" #shown", 0, " #shown:*:3:"}}},
        {"# inside", "a#b:*:3:\n", {{"a#b", 0, "a#b:*:3:"}}},
        {"1022 characters", group_line_of(1022) + "\n", {{"big", 0, group_line_of(1022)}}},
        {"1023 characters", group_line_of(1023) + "\nnext:*:8:\n",
         {{"big", 0, NOT_FOUND}, {nullptr, 7, NOT_FOUND}, {"next", 0, "next:*:8:"}}},
        {"tail of an over-long line", long_tail + "after:*:8:\n",
         {{"tail", 0, NOT_FOUND}, {nullptr, 9, NOT_FOUND}, {"after", 0, "after:*:8:"}}},
        {"last line without newline", "first:*:1:\nlast:*:2:",
         {{"first", 0, "first:*:1:"}, {"last", 0, NOT_FOUND}}},
        {"NUL byte drops its line only", std::string("nul\0x:*:1:\nnext:*:2:\n", 21),
         {{"nul", 0, NOT_FOUND}, {"next", 0, "next:*:2:"}}},
        {"NUL byte after the fields", std::string("g:*:5:\0x\ng:*:6:\n", 16), {{"g", 0, "g:*:6:"}}},
        {"empty member field", "g:*:5:\n", {{"g", 0, "g:*:5:"}}},
        {"no member field", "g:*:5\n", {{"g", 0, "g:*:5:"}, {nullptr, 5, "g:*:5:"}}},
        {"two fields", "g:*\n", {{"g", 0, NOT_FOUND}, {nullptr, 0, NOT_FOUND}}},
        {"one field", "g\n", {{"g", 0, NOT_FOUND}}},
        {"four fields", "g:*:5:a,b\n", {{"g", 0, "g:*:5:a,b"}}},
        {"two commas", "g:*:5:a,,b\n", {{"g", 0, "g:*:5:a,b"}}},
        {"leading and trailing commas", "g:*:5:,a,\n", {{"g", 0, "g:*:5:a"}}},
        {"comma then space", "g:*:5:a, b\n", {{"g", 0, "g:*:5:a"}}},
        {"':' inside the members", "g:*:5:a:b,c\n", {{"g", 0, "g:*:5:a:b,c"}}},
        {"250 members", "g:*:5:" + member_names(250) + "\n", {{"g", 0, "g:*:5:" + members199}}},
        {"199 members", "g:*:5:" + members199 + "\n", {{"g", 0, "g:*:5:" + members199}}},
        {"empty id", "g:*::\n", {{"g", 0, "g:*:0:"}, {nullptr, 0, "g:*:0:"}}},
        {"-1", "g:*:-1:\n", {{"g", 0, NOT_FOUND}, {nullptr, UINT32_MAX, NOT_FOUND}}},
        {"4294967295", "g:*:4294967295:\n", {{nullptr, UINT32_MAX, "g:*:4294967295:"}}},
        {"4294967296", "g:*:4294967296:\n", {{"g", 0, NOT_FOUND}, {nullptr, 0, NOT_FOUND}}},
        {"beyond unsigned long", "g:*:99999999999999999999999:\n", {{"g", 0, NOT_FOUND}}},
        {"text after the number", "g:*:5x:\nh:*:5 :\n", {{"g", 0, NOT_FOUND}, {"h", 0, NOT_FOUND}}},
        {"not a number", "g:*:x:\n", {{"g", 0, NOT_FOUND}, {nullptr, 0, NOT_FOUND}}},
        {"leading space and sign", "g:*: +5:\n", {{"g", 0, "g:*:5:"}}},
        {"first valid match wins", "dup:one:1:\ndup:two:2:\n",
         {{"dup", 0, "dup:one:1:"}, {nullptr, 2, "dup:two:2:"}}},
        {"first of one id wins", "a:*:7:\nb:*:7:\n", {{nullptr, 7, "a:*:7:"}}},
        {"invalid line does not end the search", "dup:*:x:\nb:*:7 :\ndup:*:2:\nb:*:7:\n",
         {{"dup", 0, "dup:*:2:"}, {nullptr, 7, "b:*:7:"}}},
        {"exact name", "stage:*:1:\nstagegroup:*:2:\n",
         {{"stagegroup", 0, "stagegroup:*:2:"}, {"stag", 0, NOT_FOUND}}},
        {"two lookups in a row", STAGE_GROUP,
         {{"stagegroup", 0, "stagegroup:*:4343:stageuser"}, {"daemon", 0, "daemon:*:4545:"}}},
        {"empty file", "", {{"g", 0, NOT_FOUND}, {nullptr, 0, NOT_FOUND}}},
    };
    for (const ScanCase &c : cases)
        run_scan_case(c, true, [](const Lookup &l) {
            return render(l.name != nullptr ? group_db_by_name(l.name) : group_db_by_id(l.id));
        });
}

TEST(AccountScan, PasswdLines)
{
    const std::string ten = "u:pw:1:2:class:0:0:Gecos:/home/u:/bin/sh";
    const std::string shown = "u:pw:1:2:Gecos:/home/u:/bin/sh";
    const ScanCase cases[] = {
        {"ten fields", ten + "\n", {{"u", 0, shown}, {nullptr, 1, shown}}},
        {"eleven fields", ten + ":extra\n", {{"u", 0, shown}}},
        {"eleven, the last empty", ten + ":\n", {{"u", 0, shown}}},
        {"twelve fields", ten + ":extra:more\n", {{"u", 0, NOT_FOUND}, {nullptr, 1, NOT_FOUND}}},
        {"nine fields", "u:pw:1:2:class:0:0:Gecos:/home/u\n", {{"u", 0, NOT_FOUND}}},
        {"four fields", "u:pw:1:2\n", {{"u", 0, NOT_FOUND}}},
        {"class ended by the newline", "u:pw:1:2:class\n", {{"u", 0, NOT_FOUND}}},
        {"empty fields", "u:::::::::\n", {{"u", 0, "u::0:0:::"}, {nullptr, 0, "u::0:0:::"}}},
        {"comment", "#" + ten + "\n", {{"#u", 0, NOT_FOUND}, {nullptr, 1, NOT_FOUND}}},
        {"space before #", " #" + ten + "\n", {{" #u", 0, " #u:pw:1:2:Gecos:/home/u:/bin/sh"}}},
        {"1022 characters", passwd_line_of(1022) + "\n",
         {{"big", 0, "big:*:7:8:" + std::string(1001, 'g') + ":/h:/s"}}},
        {"1023 characters", passwd_line_of(1023) + "\n" + ten + "\n",
         {{"big", 0, NOT_FOUND}, {"u", 0, shown}}},
        {"tail of an over-long line", std::string(1500, 'x') + ten + "\n", {{"u", 0, NOT_FOUND}}},
        {"last line without newline", ten, {{"u", 0, NOT_FOUND}}},
        {"-1", "u:pw:-1:2:c:0:0:g:/h:/s\nv:pw:1:-1:c:0:0:g:/h:/s\n",
         {{"u", 0, NOT_FOUND}, {nullptr, UINT32_MAX, NOT_FOUND}, {"v", 0, NOT_FOUND}}},
        {"4294967295", "u:pw:4294967295:4294967295:c:0:0:g:/h:/s\n",
         {{nullptr, UINT32_MAX, "u:pw:4294967295:4294967295:g:/h:/s"}}},
        {"4294967296", "u:pw:4294967296:2:c:0:0:g:/h:/s\nv:pw:1:4294967296:c:0:0:g:/h:/s\n",
         {{"u", 0, NOT_FOUND}, {nullptr, 0, NOT_FOUND}, {"v", 0, NOT_FOUND}}},
        {"text after the number", "u:pw:1x:2:c:0:0:g:/h:/s\nv:pw:1:2 :c:0:0:g:/h:/s\n",
         {{"u", 0, NOT_FOUND}, {"v", 0, NOT_FOUND}}},
        {"first valid match wins", "u:one:1:2:c:0:0:g:/h:/s\nu:two:3:4:c:0:0:g:/h:/s\n",
         {{"u", 0, "u:one:1:2:g:/h:/s"}, {nullptr, 3, "u:two:3:4:g:/h:/s"}}},
        {"invalid line does not end the search", "u:bad:1:2:c:0:0:g:/h\nu:good:5:6:c:0:0:g:/h:/s\n",
         {{"u", 0, "u:good:5:6:g:/h:/s"}}},
        {"by id skips other ids", "a:*:1:1:c:0:0:g:/h:/s\nb:*:2:2:c:0:0:g:/h:/s\n",
         {{nullptr, 2, "b:*:2:2:g:/h:/s"}, {nullptr, 3, NOT_FOUND}}},
        {"two lookups in a row", STAGE_PASSWD,
         {{"stageuser", 0, "stageuser:*:4242:4343:Stage User:/home/stage:/bin/sh"},
          {"daemon", 0, "daemon:*:4444:4545:Staged daemon:/:/sbin/nologin"}}},
    };
    for (const ScanCase &c : cases)
        run_scan_case(c, false, [](const Lookup &l) {
            return render(l.name != nullptr ? passwd_db_by_name(l.name) : passwd_db_by_id(l.id));
        });
}

TEST(AccountScan, ScannersReadAnyStream)
{
    // The scanners go on from where the stream stands: one call per match.
    char text[] = "a:*:1:\nb:*:2:\nbad\nc:*:1:x,y\n";
    FILE *file = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(file, nullptr);
    std::vector<std::string> found;
    while (scan_group_file(file, 1, nullptr) == 1)
        found.push_back(render(&account_db_state.groupRecord));
    fclose(file);
    EXPECT_EQ(found, (std::vector<std::string>{"a:*:1:", "c:*:1:x,y"}));
}

TEST(AccountDb, StayOpenRule)
{
    TempDir dir;
    write_account_files(dir.path(), STAGE_GROUP, STAGE_PASSWD);
    ASSERT_EQ(open_account_db(dir.path().c_str()), 1);
    // Opened, and kept from any program the installer starts.
    for (FILE *file : {account_db_state.groupFile, account_db_state.passwdFile}) {
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // Kept open, and every lookup starts again from the first line.
    ASSERT_EQ(passwd_db_set(1), 1);
    EXPECT_EQ(render(passwd_db_by_name("daemon")), "daemon:*:4444:4545:Staged daemon:/:/sbin/nologin");
    EXPECT_NE(account_db_state.passwdFile, nullptr);
    EXPECT_EQ(render(passwd_db_by_id(4242)), "stageuser:*:4242:4343:Stage User:/home/stage:/bin/sh");
    EXPECT_NE(account_db_state.passwdFile, nullptr);
    // Closed after each lookup with 0, reopened by the next.
    ASSERT_EQ(passwd_db_set(0), 1);
    EXPECT_NE(passwd_db_by_name("stageuser"), nullptr);
    EXPECT_EQ(account_db_state.passwdFile, nullptr);
    EXPECT_NE(passwd_db_by_name("daemon"), nullptr);
    EXPECT_EQ(account_db_state.passwdFile, nullptr);
    // end closes; set reopens.
    group_db_end();
    EXPECT_EQ(account_db_state.groupFile, nullptr);
    ASSERT_EQ(group_db_set(1), 1);
    EXPECT_NE(account_db_state.groupFile, nullptr);
    group_db_end();
}

TEST(AccountDb, FileGoneBetweenLookups)
{
    // With the stay-open flag 0 a lookup reopens the file by its path: a
    // file removed since is a warning and no answer; set fails the same
    // way and leaves the flag alone.
    TempDir dir;
    write_account_files(dir.path(), STAGE_GROUP, STAGE_PASSWD);
    RunResult r = run_child([&] {
        std::string text = std::to_string(open_account_db(dir.path().c_str()));
        text += std::to_string(group_db_set(0));
        text += group_db_by_name("stagegroup") != nullptr ? " found" : " none";
        unlink((dir / "group").c_str());
        text += group_db_by_name("stagegroup") != nullptr ? " found " : " none ";
        text += std::to_string(group_db_set(1));
        text += std::to_string(account_db_state.groupStayOpen);
        return text + "\n";
    });
    EXPECT_EQ(r.out, "11 found none 00\n");
    std::string warning = "install: Can't open `" + dir.path() + "/group': No such file or directory\n";
    EXPECT_EQ(r.err, warning + warning);
}

TEST(AccountDb, PathsThatDoNotFitAreRefusedNotCut)
{
    // "group" and "master.passwd" beside the full paths, and decoys at the
    // names a cut path would give: a long directory must never be answered
    // from them.
    struct Case {
        size_t dirLength;
        const char *refused; // the file whose path does not fit; null: none
    } const cases[] = {
        {1009, nullptr},         // dir/master.passwd is 1023 characters
        {1010, "master.passwd"}, // cut, it would be dir/master.passw
        {1017, "master.passwd"}, // dir/group still fits
        {1018, "group"},
        {1023, "group"},         // cut, it would be the directory itself
        {1100, "group"},
    };
    for (const Case &c : cases) {
        TempDir base;
        std::string dir = make_dir_of_length(base.path(), c.dirLength);
        ASSERT_EQ(dir.size(), c.dirLength);
        write_account_files(dir, STAGE_GROUP, STAGE_PASSWD);
        for (const char *decoy : {"/grou", "/maste", "/master.passw"})
            write_file(dir + decoy, "stageuser:*:1:1::0:0:decoy:/:/bin/sh\n");
        RunResult r = run_child([&] {
            int opened = open_account_db(dir.c_str());
            std::string text = "opened=" + std::to_string(opened);
            if (opened == 0)
                text += std::string(" ") + strerror(errno);
            // A refused path is not kept: nothing reopens it later.
            text += " set=" + std::to_string(group_db_set(1)) + std::to_string(passwd_db_set(1));
            uid_t uid = 0;
            int found = uid_from_user("stageuser", &uid);
            return text + " found=" + std::to_string(found) + " uid=" + std::to_string(uid) + "\n";
        });
        if (c.refused == nullptr) {
            EXPECT_EQ(r.out, "opened=1 set=11 found=0 uid=4242\n") << c.dirLength;
            EXPECT_EQ(r.err, "") << c.dirLength;
            continue;
        }
        std::string sets = std::string(c.refused) == "group" ? "00" : "10";
        EXPECT_EQ(r.out, "opened=0 File name too long set=" + sets + " found=-1 uid=0\n") << c.dirLength;
        std::string shown = (dir + "/" + c.refused).substr(0, ACCOUNT_PATH_SIZE - 1);
        EXPECT_EQ(r.err, "install: Can't open `" + shown + "': File name too long\n") << c.dirLength;
    }
}

namespace {

// A source file "src", the staging files in "db", a second directory
// "db2" that knows stageuser under another id, and "nopasswd" with a
// group file alone.
struct Stage {
    TempDir dir;
    Stage()
    {
        write_file(dir / "src", "contents\n");
        for (const char *sub : {"db", "db2", "nopasswd"})
            mkdir((dir / sub).c_str(), 0755);
        write_account_files(dir / "db", STAGE_GROUP, STAGE_PASSWD);
        write_account_files(dir / "db2", "stagegroup:*:5353:\n",
                            "stageuser:*:5252:5353::0:0:Second:/:/bin/sh\n");
        write_file(dir / "nopasswd/group", STAGE_GROUP);
    }
};

std::string joined(const std::vector<std::string> &args)
{
    std::string line;
    for (const auto &a : args) {
        line += '[';
        line.append(a, 0, 40);
        line += "] ";
    }
    return line;
}

} // namespace

TEST(AccountDbProgram, OwnerAndGroupComeFromTheFiles)
{
    if (!running_as_root())
        GTEST_SKIP() << "needs root";
    struct Case {
        std::vector<std::string> args;
        uid_t uid;
        gid_t gid;
    } const cases[] = {
        {{"-N", "db", "-o", "stageuser", "-g", "stagegroup", "src", "out"}, 4242, 4343},
        // -N is in force for -o and -g wherever it stands.
        {{"-o", "stageuser", "-g", "stagegroup", "-N", "db", "src", "out"}, 4242, 4343},
        {{"-o", "stageuser", "-N", "db", "-g", "stagegroup", "src", "out"}, 4242, 4343},
        // A name this system has means what the files say.
        {{"-N", "db", "-o", "daemon", "-g", "daemon", "src", "out"}, 4444, 4545},
        // Names the files lack are read as numbers.
        {{"-N", "db", "-o", "4711", "-g", "4712", "src", "out"}, 4711, 4712},
        {{"-N", "db", "-o", "stageuser", "-g", "99", "src", "out"}, 4242, 99},
        // The last -N wins.
        {{"-N", "db", "-N", "db2", "-o", "stageuser", "-g", "stagegroup", "src", "out"}, 5252, 5353},
        {{"-N", "db2", "-N", "db", "-o", "stageuser", "-g", "stagegroup", "src", "out"}, 4242, 4343},
        // Directory mode too.
        {{"-d", "-N", "db", "-o", "stageuser", "-g", "stagegroup", "out"}, 4242, 4343},
        {{"-d", "-o", "daemon", "-g", "stagegroup", "-N", "db", "out/deeper"}, 4444, 4343},
    };
    for (const Case &c : cases) {
        Stage stage;
        RunResult r = run_install(stage.dir, c.args);
        ASSERT_EQ(r.status, 0) << joined(c.args) << r.err;
        EXPECT_EQ(r.err, "") << joined(c.args);
        struct stat st;
        ASSERT_EQ(stat((stage.dir / c.args.back()).c_str(), &st), 0) << joined(c.args);
        EXPECT_EQ(st.st_uid, c.uid) << joined(c.args);
        EXPECT_EQ(st.st_gid, c.gid) << joined(c.args);
    }
}

TEST(AccountDbProgram, TheLogNamesWhatWasTyped)
{
    // The metadata log records the names as given; the ids on the disk come
    // from the files. Under -U nothing is looked up or applied, but the
    // names are still logged and -N still has to be usable.
    struct Case {
        std::vector<std::string> args;
        bool needsRoot;
    } const cases[] = {
        {{"-U", "-N", "db", "-M", "log", "-o", "stageuser", "-g", "stagegroup", "src", "out"}, false},
        {{"-N", "db", "-M", "log", "-o", "stageuser", "-g", "stagegroup", "src", "out"}, true},
    };
    for (const Case &c : cases) {
        if (c.needsRoot && !running_as_root())
            continue;
        Stage stage;
        RunResult r = run_install(stage.dir, c.args);
        ASSERT_EQ(r.status, 0) << joined(c.args) << r.err;
        EXPECT_EQ(read_file(stage.dir / "log"),
                  "./out type=file uname=stageuser gname=stagegroup mode=0755 size=9\n")
            << joined(c.args);
        struct stat st;
        ASSERT_EQ(stat((stage.dir / "out").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.needsRoot ? 4242 : getuid()) << joined(c.args);
        EXPECT_EQ(st.st_gid, c.needsRoot ? 4343 : getgid()) << joined(c.args);
    }
}

TEST(AccountDbProgram, Refusals)
{
    const std::string missing = "install: Can't open `missing/group': No such file or directory\n"
                                "install: Unable to use user and group databases in `missing': "
                                "No such file or directory\n";
    const std::string long_dir(1020, 'd');
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } const cases[] = {
        {{"-N", "missing", "src", "out"}, 71, missing},
        {{"-N", "nopasswd", "src", "out"}, 71,
         "install: Can't open `nopasswd/master.passwd': No such file or directory\n"
         "install: Unable to use user and group databases in `nopasswd': No such file or directory\n"},
        {{"-U", "-N", "missing", "src", "out"}, 71, missing},
        // A bad -N ends the program before later options are looked at...
        {{"-N", "missing", "-m", "bad", "src", "out"}, 71, missing},
        {{"-N", "missing", "-x", "src", "out"}, 71, missing},
        {{"-N", "missing", "-N", "db", "src", "out"}, 71, missing},
        // ...and after the earlier ones.
        {{"-m", "bad", "-N", "missing", "src", "out"}, 64, "install: invalid file mode: bad\n"},
        {{"-N", "db", "-N", "missing", "src", "out"}, 71, missing},
        // The system's database is no longer asked.
        {{"-N", "db", "-g", "root", "src", "out"}, 1, "install: unknown group root\n"},
        {{"-g", "root", "-N", "db", "src", "out"}, 1, "install: unknown group root\n"},
        {{"-o", "root", "-N", "db", "src", "out"}, 1, "install: unknown user root\n"},
        {{"-N", "db", "-o", "nosuchuser", "src", "out"}, 1, "install: unknown user nosuchuser\n"},
        // Names of the other file do not count.
        {{"-N", "db", "-g", "stageuser", "src", "out"}, 1, "install: unknown group stageuser\n"},
        // A path that does not fit is refused, not cut to fit.
        {{"-N", long_dir, "src", "out"}, 71,
         "install: Can't open `" + long_dir + "/gr': File name too long\n"
         "install: Unable to use user and group databases in `" + long_dir + "': File name too long\n"},
    };
    for (const Case &c : cases) {
        Stage stage;
        RunResult r = run_install(stage.dir, c.args);
        EXPECT_EQ(r.status, c.status) << joined(c.args);
        EXPECT_EQ(r.err, c.err) << joined(c.args);
        EXPECT_NE(access((stage.dir / "out").c_str(), F_OK), 0) << joined(c.args);
    }
}

TEST(AccountDbProgram, AccountFilesMustBeRegularFiles)
{
    // A FIFO would hang the run and /dev/zero feed it for ever: anything but
    // a regular file is the failure to open it.
    const std::string wrongType = "Inappropriate file type or format";
    struct Case {
        const char *name;
        const char *file; // the one of the two that is not a regular file
        void (*make)(const std::string &path);
    } const cases[] = {
        {"fifo", "group", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"zero", "group", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"folder", "group", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
        {"fifo", "master.passwd", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"zero", "master.passwd",
         [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
    };
    for (const Case &c : cases) {
        Stage stage;
        std::string db = stage.dir / "odd";
        ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
        write_account_files(db, STAGE_GROUP, STAGE_PASSWD);
        ASSERT_EQ(unlink((db + "/" + c.file).c_str()), 0);
        c.make(db + "/" + c.file);
        RunResult r = run_install(stage.dir, {"-N", "odd", "-o", "stageuser", "src", "out"});
        EXPECT_EQ(r.status, 71) << c.name << " " << c.file;
        EXPECT_EQ(r.err, std::string("install: Can't open `odd/") + c.file + "': " + wrongType +
                             "\ninstall: Unable to use user and group databases in `odd': " +
                             wrongType + "\n")
            << c.name << " " << c.file;
        EXPECT_NE(access((stage.dir / "out").c_str(), F_OK), 0) << c.name;
    }
}
