// The account files of a directory (-N): "group" and "master.passwd",
// scanned line by line to answer the name cache's user and group lookups in
// place of the system's database.
#pragma once

#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

constexpr size_t ACCOUNT_PATH_SIZE = 1024;
constexpr size_t ACCOUNT_LINE_SIZE = 1024;
// A group record lists at most this many members; the rest are ignored.
constexpr size_t MAX_GROUP_MEMBERS = 199;

// The module's one record. A returned group or user record points into the
// line buffer of its file and stays valid until the next lookup in that
// file: callers copy what they keep.
struct AccountDbState {
    char groupPath[ACCOUNT_PATH_SIZE];
    char passwdPath[ACCOUNT_PATH_SIZE];
    FILE *groupFile;
    FILE *passwdFile;
    int groupStayOpen;
    int passwdStayOpen;
    char groupLine[ACCOUNT_LINE_SIZE];
    char passwdLine[ACCOUNT_LINE_SIZE];
    struct group groupRecord;
    char *memberList[MAX_GROUP_MEMBERS + 1];
    struct passwd passwdRecord;
};

extern constinit AccountDbState account_db_state;

// Opens dir/group and dir/master.passwd and registers the lookups below with
// the name cache. Non-zero on success; 0 when a file cannot be opened (with
// a warning naming it, errno telling why) or the cache refuses the
// operations. A path that does not fit its buffer is refused with
// ENAMETOOLONG, never cut. A second call closes the first directory's files.
int open_account_db(const char *dir);

// The operations the name cache calls. set: 1 when the file is ready, 0 when
// it cannot be opened. With a stay-open flag of 0 a file is closed after
// each lookup and reopened by the next.
int group_db_set(int stayOpen);
void group_db_end();
struct group *group_db_by_name(const char *name);
struct group *group_db_by_id(gid_t gid);
int passwd_db_set(int stayOpen);
void passwd_db_end();
struct passwd *passwd_db_by_name(const char *name);
struct passwd *passwd_db_by_id(uid_t uid);

// The scanners read lines from file's current position until one is a valid
// entry that matches: by name when name is not null, by id otherwise. 1 with
// account_db_state's record filled (its texts in that file's line buffer),
// 0 at end of file or on a read error. Comment lines, lines of 1023 or more
// characters, a last line without a newline, lines holding a NUL byte and
// malformed lines are skipped.
int scan_group_file(FILE *file, gid_t gid, const char *name);
int scan_passwd_file(FILE *file, uid_t uid, const char *name);
