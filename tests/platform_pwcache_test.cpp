/*
 * Looks names up through uid_from_user and gid_from_group, first against the system's accounts and
 * then against small tables registered in their place. The fake operations read global tables and
 * hand back one shared record per kind, so a test changes the answers by pointing the globals
 * elsewhere and registering again. Outputs are preset to a marker such as 7 or 77, which must
 * survive a failed lookup. Repeats and alternations are there to catch a remembered answer given
 * for the wrong name or database.
 */
#include "platform/pwcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Registration lasts for the whole process, so the cases that register run
// in a child; the gtest assertions there print their failures as they occur.
template <typename F> void in_child(F body)
{
    // Text still buffered at the fork would be printed by both processes.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        // _exit does not flush stdio, so without this the child's failure messages could be lost.
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has not exited in this sense, so a crash fails the test too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failures above, status " << status;
}

// A small account database standing in for the files of a directory. Its
// records are rewritten by every lookup, as the real module's are.
struct FakeAccount {
    const char *name;
    unsigned id;
};

// Globals, because the registered operations are plain functions with no argument through which a
// table could be passed.
const FakeAccount *fake_users = nullptr;
size_t fake_user_count = 0;
const FakeAccount *fake_groups = nullptr;
size_t fake_group_count = 0;
// Each successful lookup overwrites its record, so a pointer kept from an earlier answer would
// show the later account.
struct passwd user_record;
struct group group_record;

// Exact match, first entry wins, null when the name is absent or the table is empty.
const FakeAccount *find_account(const FakeAccount *table, size_t count, const char *name)
{
    for (size_t i = 0; i < count; i++)
        if (strcmp(table[i].name, name) == 0)
            return &table[i];
    return nullptr;
}

// The tables are in memory, so there is nothing to open, rewind or close.
int fake_set(int) { return 1; }
void fake_end() {}

struct passwd *fake_user_by_name(const char *name)
{
    const FakeAccount *found = find_account(fake_users, fake_user_count, name);
    if (found == nullptr)
        return nullptr;
    user_record = {};
    // The field is not const, hence the cast; it points into the table and is not a copy.
    user_record.pw_name = const_cast<char *>(found->name);
    user_record.pw_uid = found->id;
    return &user_record;
}

// The cases go from name to id, but registration still demands an operation for the other
// direction.
struct passwd *fake_user_by_id(uid_t) { return nullptr; }

struct group *fake_group_by_name(const char *name)
{
    const FakeAccount *found = find_account(fake_groups, fake_group_count, name);
    if (found == nullptr)
        return nullptr;
    group_record = {};
    group_record.gr_name = const_cast<char *>(found->name);
    group_record.gr_gid = found->id;
    return &group_record;
}

struct group *fake_group_by_id(gid_t) { return nullptr; }

constexpr FakeAccount FIRST_USERS[] = {{"alice", 1234}, {"bob", 1235}};
constexpr FakeAccount SECOND_USERS[] = {{"alice", 999}};
// 4294967294 is 2^32 - 2, too large for a signed 32-bit number, so an id passed through one would
// be at risk.
constexpr FakeAccount GROUPS[] = {{"staff", 50}, {"wheel", 4294967294u}};

// The tables are set before registering. The same four functions are passed each time, so a second
// call differs from the first in the table behind them alone. A failed ASSERT here ends this
// function, not the test that called it.
void register_fake(const FakeAccount *users, size_t count)
{
    fake_users = users;
    fake_user_count = count;
    fake_groups = GROUPS;
    fake_group_count = std::size(GROUPS);
    ASSERT_EQ(pwcache_userdb(fake_set, fake_end, fake_user_by_name, fake_user_by_id), 0);
    ASSERT_EQ(pwcache_groupdb(fake_set, fake_end, fake_group_by_name, fake_group_by_id), 0);
}

} // namespace

TEST(NameCache, SystemDatabase)
{
    uid_t uid = 77;
    gid_t gid = 77;
    // Repeated and alternating lookups exercise the remembered answer.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(uid_from_user("root", &uid), 0);
        EXPECT_EQ(uid, 0u);
        EXPECT_EQ(gid_from_group("root", &gid), 0);
        EXPECT_EQ(gid, 0u);
        uid = 77;
        gid = 77;
        EXPECT_EQ(uid_from_user("no-such-user-a1", &uid), -1);
        EXPECT_EQ(uid, 77u);
        EXPECT_EQ(gid_from_group("no-such-group-a1", &gid), -1);
        EXPECT_EQ(gid, 77u);
    }
    EXPECT_EQ(uid_from_user("", &uid), -1);
    std::string long_name(300, 'x');
    EXPECT_EQ(uid_from_user(long_name.c_str(), &uid), -1);
    // Asked twice, so that whatever the first lookup of an overlong name left behind is put to the
    // test.
    EXPECT_EQ(uid_from_user(long_name.c_str(), &uid), -1);
    if (struct passwd *nobody = getpwnam("nobody")) {
        // Copied out first, because getpwnam's record is static and the next lookup may overwrite
        // it.
        uid_t want = nobody->pw_uid;
        EXPECT_EQ(uid_from_user("nobody", &uid), 0);
        EXPECT_EQ(uid, want);
    }
}

TEST(NameCache, RegisteredDatabaseAnswersInstead)
{
    in_child([] {
        register_fake(FIRST_USERS, std::size(FIRST_USERS));
        uid_t uid = 7;
        gid_t gid = 7;
        EXPECT_EQ(uid_from_user("alice", &uid), 0);
        EXPECT_EQ(uid, 1234u);
        EXPECT_EQ(uid_from_user("bob", &uid), 0);
        EXPECT_EQ(uid, 1235u);
        EXPECT_EQ(uid_from_user("alice", &uid), 0);
        EXPECT_EQ(uid, 1234u);
        EXPECT_EQ(gid_from_group("wheel", &gid), 0);
        EXPECT_EQ(gid, 4294967294u);
        // The system database is no longer asked.
        uid = 7;
        gid = 7;
        EXPECT_EQ(uid_from_user("root", &uid), -1);
        EXPECT_EQ(uid, 7u);
        EXPECT_EQ(gid_from_group("root", &gid), -1);
        EXPECT_EQ(gid, 7u);

        // A second registration (a second database directory) replaces
        // the first, and nothing remembered from the first is answered.
        register_fake(SECOND_USERS, std::size(SECOND_USERS));
        EXPECT_EQ(uid_from_user("alice", &uid), 0);
        EXPECT_EQ(uid, 999u);
        // Known to the first table alone: 1235 here would be an answer left from before the second
        // registration.
        EXPECT_EQ(uid_from_user("bob", &uid), -1);
    });
}

TEST(NameCache, NullOperationsRefused)
{
    in_child([] {
        // Each row leaves out one of the four operations, so each null is refused on its own
        // account.
        struct UserCase {
            UserSetOp set;
            UserEndOp end;
            UserByNameOp byName;
            UserByIdOp byId;
        } users[] = {
            {nullptr, fake_end, fake_user_by_name, fake_user_by_id},
            {fake_set, nullptr, fake_user_by_name, fake_user_by_id},
            {fake_set, fake_end, nullptr, fake_user_by_id},
            {fake_set, fake_end, fake_user_by_name, nullptr},
        };
        struct GroupCase {
            GroupSetOp set;
            GroupEndOp end;
            GroupByNameOp byName;
            GroupByIdOp byId;
        } groups[] = {
            {nullptr, fake_end, fake_group_by_name, fake_group_by_id},
            {fake_set, nullptr, fake_group_by_name, fake_group_by_id},
            {fake_set, fake_end, nullptr, fake_group_by_id},
            {fake_set, fake_end, fake_group_by_name, nullptr},
        };
        for (const UserCase &c : users)
            EXPECT_EQ(pwcache_userdb(c.set, c.end, c.byName, c.byId), -1);
        for (const GroupCase &c : groups)
            EXPECT_EQ(pwcache_groupdb(c.set, c.end, c.byName, c.byId), -1);
        // Refused operations change nothing: the system still answers...
        uid_t uid = 7;
        EXPECT_EQ(uid_from_user("root", &uid), 0);
        EXPECT_EQ(uid, 0u);
        // ...and after a registration, a refused one leaves it in force.
        register_fake(FIRST_USERS, std::size(FIRST_USERS));
        for (const UserCase &c : users)
            EXPECT_EQ(pwcache_userdb(c.set, c.end, c.byName, c.byId), -1);
        EXPECT_EQ(uid_from_user("alice", &uid), 0);
        EXPECT_EQ(uid, 1234u);
        gid_t gid = 7;
        for (const GroupCase &c : groups)
            EXPECT_EQ(pwcache_groupdb(c.set, c.end, c.byName, c.byId), -1);
        EXPECT_EQ(gid_from_group("staff", &gid), 0);
        EXPECT_EQ(gid, 50u);
    });
}

// Names at the edge of what the cache remembers (255 bytes and its
// terminator): each is answered for itself, whether known or not, and a
// longer name that begins like a remembered one is not taken for it.
TEST(NameCache, NamesAtTheEdgeOfTheRememberedLength)
{
    // Static, so that the name pointers in the table stay valid and the lambda can use them
    // without a capture. n256 and other256 both begin with the whole of n255 and differ from each
    // other in the last byte.
    static const std::string n255(255, 'u'), n256(256, 'u'), n257(257, 'u'), other256 = n255 + "v";
    static const FakeAccount users[] = {{n255.c_str(), 1255}, {n256.c_str(), 1256}};
    in_child([] {
        // Set by hand instead of through register_fake, since users and groups share one table
        // here.
        fake_users = users;
        fake_user_count = std::size(users);
        fake_groups = users;
        fake_group_count = std::size(users);
        ASSERT_EQ(pwcache_userdb(fake_set, fake_end, fake_user_by_name, fake_user_by_id), 0);
        ASSERT_EQ(pwcache_groupdb(fake_set, fake_end, fake_group_by_name, fake_group_by_id), 0);
        struct Case {
            const std::string *name;
            int result;
            unsigned id; // 7, the value before, when unknown
        };
        // A name asked twice tests the remembered answer. other256 follows n255 directly: a
        // comparison stopping after 255 bytes would answer 1255 instead of failing. n257 follows
        // n256 for the same reason, and n255 comes back last, after two failures.
        const Case order[] = {
            {&n255, 0, 1255}, {&n255, 0, 1255},   {&other256, -1, 7}, {&n256, 0, 1256},
            {&n256, 0, 1256}, {&n257, -1, 7},     {&n257, -1, 7},     {&n255, 0, 1255},
        };
        for (const Case &c : order) {
            uid_t uid = 7;
            gid_t gid = 7;
            EXPECT_EQ(uid_from_user(c.name->c_str(), &uid), c.result) << c.name->size();
            EXPECT_EQ(uid, c.id) << c.name->size();
            EXPECT_EQ(gid_from_group(c.name->c_str(), &gid), c.result) << c.name->size();
            EXPECT_EQ(gid, c.id) << c.name->size();
        }
    });
    // The system's database knows none of them.
    for (const std::string *name : {&n255, &n256, &n257, &n255}) {
        uid_t uid = 7;
        gid_t gid = 7;
        EXPECT_EQ(uid_from_user(name->c_str(), &uid), -1) << name->size();
        EXPECT_EQ(gid_from_group(name->c_str(), &gid), -1) << name->size();
        EXPECT_EQ(uid, 7u);
        EXPECT_EQ(gid, 7u);
    }
}
