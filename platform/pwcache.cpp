/*
 * Turns user and group names into numeric ids, remembering the last answer for each kind.
 * uid_from_user and gid_from_group choose between the registered operations and the system's
 * database, and cached_lookup consults that choice only when the name differs from the remembered
 * one. Registering new operations drops the remembered answer, so an id from the former source is
 * not handed out. The operations and answers are unlocked globals, so threads that share them need
 * their own locking.
 */
#include "platform/pwcache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Set, typename End, typename ByName, typename ById> struct Database {
    Set set = nullptr;
    End end = nullptr;
    ByName byName = nullptr;
    ById byId = nullptr;
    bool opened = false;  // set has been called since registration
};

constinit Database<GroupSetOp, GroupEndOp, GroupByNameOp, GroupByIdOp> group_db;
constinit Database<UserSetOp, UserEndOp, UserByNameOp, UserByIdOp> user_db;

// The last answer, found or not: the installer asks for one owner and one
// group, each of them possibly twice.
struct LastLookup {
    bool valid = false;
    bool found = false;
    unsigned id = 0;
    char name[256] = {};
};

constinit LastLookup last_user;
constinit LastLookup last_group;

void remember(LastLookup *last, const char *name, bool found, unsigned id)
{
    size_t length = strlen(name);
    // A name of 255 characters still fits with its terminating zero; a longer one leaves the slot
    // invalid and is looked up afresh each time, never compared in a cut form.
    last->valid = length < sizeof last->name;
    if (!last->valid)
        return;
    memcpy(last->name, name, length + 1);
    last->found = found;
    last->id = id;
}

// Keeps a registered database open across lookups; whether it can be opened
// shows in the lookups themselves.
template <typename Db> void open_once(Db *db)
{
    if (!db->opened) {
        // The flag is raised whatever set returns, so set runs once per registration, at the first
        // lookup that needs it.
        db->set(1);
        db->opened = true;
    }
}

// getpwnam_r and getgrnam_r want room for the strings of the entry; a group
// with many members may need more than the first guess. lookup(buffer, size)
// gives the library's error number and stores the id when found.
template <typename Lookup> bool with_growing_buffer(Lookup lookup)
{
    // The size doubles from 1024 to 1048576 bytes, eleven tries at most; an entry that needs more
    // counts as not found.
    for (size_t size = 1024; size <= (1u << 20); size *= 2) {
        char *buffer = static_cast<char *>(malloc(size));
        if (buffer == nullptr)
            return false;
        bool found = false;
        int code = lookup(buffer, size, &found);
        // The entry's strings point into this buffer, so lookup must have copied out what it needs
        // by now.
        free(buffer);
        if (code != ERANGE)
            return found;
    }
    return false;
}

bool system_uid(const char *name, unsigned *id)
{
    return with_growing_buffer([&](char *buffer, size_t size, bool *found) {
        struct passwd entry;
        struct passwd *result = nullptr;
        int code = getpwnam_r(name, &entry, buffer, size, &result);
        // An unknown name also gives code 0, but with a null result, so both are tested.
        if (code == 0 && result != nullptr) {
            *id = result->pw_uid;
            *found = true;
        }
        return code;
    });
}

bool system_gid(const char *name, unsigned *id)
{
    return with_growing_buffer([&](char *buffer, size_t size, bool *found) {
        struct group entry;
        struct group *result = nullptr;
        int code = getgrnam_r(name, &entry, buffer, size, &result);
        if (code == 0 && result != nullptr) {
            *id = result->gr_gid;
            *found = true;
        }
        return code;
    });
}

bool registered_uid(const char *name, unsigned *id)
{
    open_once(&user_db);
    struct passwd *entry = user_db.byName(name);
    if (entry == nullptr)
        return false;
    *id = entry->pw_uid;
    return true;
}

bool registered_gid(const char *name, unsigned *id)
{
    open_once(&group_db);
    struct group *entry = group_db.byName(name);
    if (entry == nullptr)
        return false;
    *id = entry->gr_gid;
    return true;
}

template <typename Lookup> int cached_lookup(LastLookup *last, const char *name, unsigned *id, Lookup lookup)
{
    if (name == nullptr)
        return -1;
    // The id is collected here first, so the caller's value stays untouched when the name is
    // unknown.
    unsigned found_id = 0;
    bool found;
    // A remembered failure answers here too, without another lookup.
    if (last->valid && strcmp(last->name, name) == 0) {
        found = last->found;
        found_id = last->id;
    } else {
        found = lookup(name, &found_id);
        remember(last, name, found, found_id);
    }
    if (!found)
        return -1;
    *id = found_id;
    return 0;
}

} // namespace

int pwcache_groupdb(GroupSetOp set, GroupEndOp end, GroupByNameOp byName, GroupByIdOp byId)
{
    if (set == nullptr || end == nullptr || byName == nullptr || byId == nullptr)
        return -1;
    // The false makes the next lookup call the new set operation.
    group_db = {set, end, byName, byId, false};
    last_group.valid = false;
    return 0;
}

int pwcache_userdb(UserSetOp set, UserEndOp end, UserByNameOp byName, UserByIdOp byId)
{
    if (set == nullptr || end == nullptr || byName == nullptr || byId == nullptr)
        return -1;
    user_db = {set, end, byName, byId, false};
    last_user.valid = false;
    return 0;
}

int uid_from_user(const char *name, uid_t *uid)
{
    unsigned id = 0;
    // Registration refuses null operations, so a non-null byName means that a whole set is
    // registered.
    if (cached_lookup(&last_user, name, &id, user_db.byName != nullptr ? registered_uid : system_uid) != 0)
        return -1;
    *uid = id;
    return 0;
}

int gid_from_group(const char *name, gid_t *gid)
{
    unsigned id = 0;
    if (cached_lookup(&last_group, name, &id, group_db.byName != nullptr ? registered_gid : system_gid) != 0)
        return -1;
    *gid = id;
    return 0;
}
