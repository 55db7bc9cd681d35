// Running something as another user from a test: the build folder may sit in
// a clone that only its owner can enter (a 0700 home folder), so the program
// is first copied into a scratch folder that everyone may enter.
#pragma once

#include <string>
#include <sys/types.h>

// The account the tests run others as.
constexpr uid_t NOBODY = 65534;

// In a forked child: drops every supplementary group, then takes user's
// group and user id of the same number; true when all of it took. The
// change clears a parent-death signal: a runner asks for it afterwards.
bool become(uid_t user);

// True when every folder on the way to path, path itself included when it is
// a folder, lets others search it: a user who is neither owner nor in the
// group can then reach what lies there.
bool reachable_by_others(const std::string &path);

// A copy of program (mode 0755) in a scratch folder of mode 0755 that others
// can reach, made once per program and test process and removed when the
// process exits. Empty, with the reason in why, when no such folder can be
// made; callers skip then.
std::string copy_for_other_users(const std::string &program, std::string &why);
