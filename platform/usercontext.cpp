#include "platform/usercontext.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *LOGIN_DEFS_PATH = "/etc/login.defs";

constexpr const char *FALLBACK_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr mode_t FALLBACK_UMASK = 022;
constexpr const char *BLANKS = " \t";

// One line of the settings file; longer lines are skipped whole.
constexpr size_t LINE_MAX_BYTES = 4096;

struct LoginDefs {
    char suPath[LINE_MAX_BYTES] = "";
    char path[LINE_MAX_BYTES] = "";
    char umask[64] = "";
};

// A value too long to keep is no usable value: the fallback applies.
void store(char *to, size_t size, const char *value, size_t length)
{
    if (length >= size)
        length = 0;
    memcpy(to, value, length);
    to[length] = '\0';
}

// "NAME value": blanks around the value are not part of it, nor are double
// quotes around it. Comment lines begin with '#'; a later entry replaces an
// earlier one.
void read_entry(char *line, LoginDefs *defs)
{
    line += strspn(line, BLANKS);
    if (*line == '#' || *line == '\0')
        return;
    size_t nameLength = strcspn(line, BLANKS);
    char *value = line + nameLength;
    value += strspn(value, BLANKS);
    size_t length = strlen(value);
    while (length > 0 && strchr(" \t\r", value[length - 1]) != nullptr)
        length--;
    if (length >= 2 && value[0] == '"' && value[length - 1] == '"') {
        value++;
        length -= 2;
    }
    struct Entry {
        const char *name;
        char *to;
        size_t size;
    };
    const Entry entries[] = {
        {"ENV_SUPATH", defs->suPath, sizeof defs->suPath},
        {"ENV_PATH", defs->path, sizeof defs->path},
        {"UMASK", defs->umask, sizeof defs->umask},
    };
    for (const Entry &entry : entries)
        if (strlen(entry.name) == nameLength && memcmp(entry.name, line, nameLength) == 0)
            store(entry.to, entry.size, value, length);
}

// A missing or unreadable file leaves every entry empty: the fallbacks apply.
void read_login_defs(LoginDefs *defs)
{
    FILE *file = fopen(LOGIN_DEFS_PATH, "re");
    if (file == nullptr)
        return;
    char line[LINE_MAX_BYTES];
    bool skipping = false;
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t length = strlen(line);
        bool whole = length > 0 && line[length - 1] == '\n';
        if (whole)
            line[length - 1] = '\0';
        if (!skipping && (whole || feof(file)))
            read_entry(line, defs);
        skipping = !whole;
    }
    fclose(file);
}

// The value names the search path itself, or is written as its assignment.
const char *search_path_of(const char *value)
{
    if (strncmp(value, "PATH=", 5) == 0)
        value += 5;
    if (*value == '\0' || strchr(value, '=') != nullptr)
        return nullptr;
    return value;
}

const char *login_path(const LoginDefs &defs, uid_t uid)
{
    const char *path = nullptr;
    if (uid == 0 && defs.suPath[0] != '\0')
        path = search_path_of(defs.suPath);
    else if (defs.path[0] != '\0')
        path = search_path_of(defs.path);
    return path != nullptr ? path : FALLBACK_PATH;
}

mode_t login_umask(const LoginDefs &defs)
{
    if (defs.umask[0] == '\0')
        return FALLBACK_UMASK;
    char *end;
    errno = 0;
    long value = strtol(defs.umask, &end, 0);
    if (end == defs.umask || *end != '\0' || errno != 0 || value < 0 || value > 0777)
        return FALLBACK_UMASK;
    return static_cast<mode_t>(value);
}

int set_groups(const passwd *pwd)
{
    if (initgroups(pwd->pw_name, pwd->pw_gid) != 0)
        return -1;
    if (setgid(pwd->pw_gid) != 0)
        return -1;
    return 0;
}

// setuid as root sets the real, effective and saved ids alike; a process
// that kept any way back to its former ids must not count as switched.
int set_user(uid_t uid)
{
    uid_t before = geteuid();
    if (setuid(uid) != 0)
        return -1;
    if (uid != before && (setuid(before) == 0 || seteuid(before) == 0)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int set_environment(const passwd *pwd)
{
    const char *shell = pwd->pw_shell != nullptr && pwd->pw_shell[0] != '\0' ? pwd->pw_shell : "/bin/sh";
    const char *home = pwd->pw_dir != nullptr ? pwd->pw_dir : "/";
    if (setenv("USER", pwd->pw_name, 1) != 0 || setenv("LOGNAME", pwd->pw_name, 1) != 0 ||
        setenv("HOME", home, 1) != 0 || setenv("SHELL", shell, 1) != 0)
        return -1;
    return 0;
}

} // namespace

int setusercontext(login_cap *lc, const passwd *pwd, uid_t uid, unsigned flags)
{
    if (lc != nullptr || pwd == nullptr) {
        errno = EINVAL;
        return -1;
    }
    LoginDefs defs;
    if ((flags & (LOGIN_SETPATH | LOGIN_SETUMASK)) != 0)
        read_login_defs(&defs);
    if ((flags & LOGIN_SETGROUP) != 0 && set_groups(pwd) != 0)
        return -1;
    if ((flags & LOGIN_SETUSER) != 0 && set_user(uid) != 0)
        return -1;
    if ((flags & LOGIN_SETPATH) != 0 && setenv("PATH", login_path(defs, uid), 1) != 0)
        return -1;
    if ((flags & LOGIN_SETUMASK) != 0)
        umask(login_umask(defs));
    if ((flags & LOGIN_SETENV) != 0 && set_environment(pwd) != 0)
        return -1;
    return 0;
}
