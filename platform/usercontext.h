// Applying an account's settings to the calling process. Linux has no login
// classes: what there is to apply is the group list, the group and user ids,
// the search path and umask that a login would give (from the login
// settings file, /etc/login.defs), and the account's entries in the
// environment.
#pragma once

#include <pwd.h>
#include <sys/types.h>

// The parts of an account's settings that can be asked for; LOGIN_SETALL
// asks for every one.
constexpr unsigned LOGIN_SETGROUP = 0x001; // supplementary groups and group id
constexpr unsigned LOGIN_SETPATH = 0x004;  // PATH
constexpr unsigned LOGIN_SETUMASK = 0x020; // the file creation mask
constexpr unsigned LOGIN_SETUSER = 0x040;  // user id, for good
constexpr unsigned LOGIN_SETENV = 0x080;   // USER, LOGNAME, HOME, SHELL
constexpr unsigned LOGIN_SETALL = 0x7ff;

// There are no login-class records; the parameter keeps the familiar shape
// and must be null.
struct login_cap;

// Applies the settings flags names for the account pwd, with uid as the user
// id: initgroups, setgid and setuid in that order, each checked, then PATH,
// the umask and the environment. After LOGIN_SETUSER the process cannot
// regain its former ids. 0 on success, -1 with errno on the first failure.
//
// PATH is ENV_SUPATH of the login settings for uid 0 and ENV_PATH for
// everyone else (and for uid 0 when there is no ENV_SUPATH), with or without
// the leading "PATH="; "/usr/local/bin:/usr/bin:/bin" when the file or the
// entry is missing or unusable. The umask is UMASK, a number in C notation
// (leading 0 octal, 0x hexadecimal) from 0 to 0777; 022 otherwise. The file
// is read before the user id changes.
int setusercontext(login_cap *lc, const passwd *pwd, uid_t uid, unsigned flags);

