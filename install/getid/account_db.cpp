// Opening the account files of a directory and the operations the name
// cache calls on them.
#include "install/getid/account_db.h"
#include "platform/err.h"
#include "platform/open_regular.h"
#include "platform/pwcache.h"
#include "platform/keep_errno.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

constinit AccountDbState account_db_state = {};

namespace {

// Only a regular file: a FIFO would hang the run and a device such as
// /dev/zero feed it without end. Close-on-exec: a program started later
// (the strip program) must not inherit the account files.
FILE *open_account_file(const char *path)
{
    int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr)
        close_keep_errno(fd);
    return stream;
}

// 1 when the file is open and at its start, 0 when it cannot be opened.
// An empty path means no directory is in force: nothing to say.
int ready_file(const char *path, FILE **stream)
{
    if (*stream != nullptr) {
        rewind(*stream);
        return 1;
    }
    if (path[0] == '\0')
        return 0;
    *stream = open_account_file(path);
    if (*stream == nullptr) {
        warn("Can't open `%s'", path);
        return 0;
    }
    return 1;
}

void close_file(FILE **stream)
{
    if (*stream != nullptr) {
        fclose(*stream);
        *stream = nullptr;
    }
}

int ready_group_file() { return ready_file(account_db_state.groupPath, &account_db_state.groupFile); }
int ready_passwd_file() { return ready_file(account_db_state.passwdPath, &account_db_state.passwdFile); }

// False when dir/name does not fit; path then holds as much as fits.
bool format_path(char *path, const char *dir, const char *name)
{
    int length = snprintf(path, ACCOUNT_PATH_SIZE, "%s/%s", dir, name);
    return length >= 0 && static_cast<size_t>(length) < ACCOUNT_PATH_SIZE;
}

// A cut path names some other file: refuse it, showing it as far as it
// goes, and keep nothing that a later operation could open.
int refuse_long_path(char *path)
{
    errno = ENAMETOOLONG;
    warn("Can't open `%s'", path);
    path[0] = '\0';
    return 0;
}

struct group *find_group(gid_t gid, const char *name)
{
    AccountDbState &s = account_db_state;
    if (!ready_group_file())
        return nullptr;
    int found = scan_group_file(s.groupFile, gid, name);
    if (s.groupStayOpen == 0)
        group_db_end();
    return found ? &s.groupRecord : nullptr;
}

struct passwd *find_user(uid_t uid, const char *name)
{
    AccountDbState &s = account_db_state;
    if (!ready_passwd_file())
        return nullptr;
    int found = scan_passwd_file(s.passwdFile, uid, name);
    if (s.passwdStayOpen == 0)
        passwd_db_end();
    return found ? &s.passwdRecord : nullptr;
}

} // namespace

int open_account_db(const char *dir)
{
    AccountDbState &s = account_db_state;
    if (dir == nullptr)
        return 0;
    close_file(&s.groupFile);
    close_file(&s.passwdFile);
    bool groupFits = format_path(s.groupPath, dir, "group");
    bool passwdFits = format_path(s.passwdPath, dir, "master.passwd");
    if (!groupFits) {
        s.passwdPath[0] = '\0'; // the longer name cannot fit either
        return refuse_long_path(s.groupPath);
    }
    if (!ready_group_file())
        return 0;
    if (!passwdFits)
        return refuse_long_path(s.passwdPath);
    if (!ready_passwd_file())
        return 0;
    if (pwcache_groupdb(group_db_set, group_db_end, group_db_by_name, group_db_by_id) == -1)
        return 0;
    return pwcache_userdb(passwd_db_set, passwd_db_end, passwd_db_by_name, passwd_db_by_id) == -1 ? 0 : 1;
}

int group_db_set(int stayOpen)
{
    if (!ready_group_file())
        return 0;
    account_db_state.groupStayOpen = stayOpen;
    return 1;
}

void group_db_end() { close_file(&account_db_state.groupFile); }
struct group *group_db_by_name(const char *name) { return find_group(0, name); }
struct group *group_db_by_id(gid_t gid) { return find_group(gid, nullptr); }

int passwd_db_set(int stayOpen)
{
    if (!ready_passwd_file())
        return 0;
    account_db_state.passwdStayOpen = stayOpen;
    return 1;
}

void passwd_db_end() { close_file(&account_db_state.passwdFile); }
struct passwd *passwd_db_by_name(const char *name) { return find_user(0, name); }
struct passwd *passwd_db_by_id(uid_t uid) { return find_user(uid, nullptr); }
