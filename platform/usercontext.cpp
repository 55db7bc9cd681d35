#include "platform/usercontext.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <unistd.h>

namespace {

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
    if ((flags & LOGIN_SETGROUP) != 0 && set_groups(pwd) != 0)
        return -1;
    if ((flags & LOGIN_SETUSER) != 0 && set_user(uid) != 0)
        return -1;
    if ((flags & LOGIN_SETENV) != 0 && set_environment(pwd) != 0)
        return -1;
    return 0;
}
