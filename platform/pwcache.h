// The user and group name cache. Lookups go to the operations registered
// with pwcache_userdb / pwcache_groupdb when there are any (the account files
// of a directory), to the system's database otherwise.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

using GroupSetOp = int (*)(int stayOpen);
using GroupEndOp = void (*)();
using GroupByNameOp = struct group *(*)(const char *name);
using GroupByIdOp = struct group *(*)(gid_t gid);
using UserSetOp = int (*)(int stayOpen);
using UserEndOp = void (*)();
using UserByNameOp = struct passwd *(*)(const char *name);
using UserByIdOp = struct passwd *(*)(uid_t uid);

// Register the operations, in the order set, end, by name, by id. -1 when
// they are refused (a null operation), 0 otherwise.
int pwcache_groupdb(GroupSetOp set, GroupEndOp end, GroupByNameOp byName, GroupByIdOp byId);
int pwcache_userdb(UserSetOp set, UserEndOp end, UserByNameOp byName, UserByIdOp byId);

// 0 and the id stored through the pointer when the name is known, -1 when not
// (the id is then left alone). The last answer for each is remembered until
// the next registration.
int uid_from_user(const char *name, uid_t *uid);
int gid_from_group(const char *name, gid_t *gid);
