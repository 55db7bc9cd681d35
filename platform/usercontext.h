// Applying an account's settings to the calling process. Linux has no login
// classes: what there is to apply is the group list, the group and user ids,
// and the account's entries in the environment.
#pragma once

#include <pwd.h>
#include <sys/types.h>

// The parts of an account's settings that can be asked for; LOGIN_SETALL
// asks for every one.
constexpr unsigned LOGIN_SETGROUP = 0x001; // supplementary groups and group id
constexpr unsigned LOGIN_SETUSER = 0x040;  // user id, for good
constexpr unsigned LOGIN_SETENV = 0x080;   // USER, LOGNAME, HOME, SHELL
constexpr unsigned LOGIN_SETALL = 0x7ff;

// There are no login-class records; the parameter keeps the familiar shape
// and must be null.
struct login_cap;

// Applies the settings flags names for the account pwd, with uid as the user
// id: initgroups, setgid and setuid in that order, each checked, then the
// environment. After LOGIN_SETUSER the process cannot regain its former ids.
// 0 on success, -1 with errno on the first failure.
int setusercontext(login_cap *lc, const passwd *pwd, uid_t uid, unsigned flags);
