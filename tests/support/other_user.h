// Running something as another user from a test: the build folder may sit in
// a clone that only its owner can enter (a 0700 home folder), so the program
// is first copied into a scratch folder that everyone may enter.
#pragma once

#include <string>

// True when every folder on the way to path, path itself included when it is
// a folder, lets others search it: a user who is neither owner nor in the
// group can then reach what lies there.
bool reachable_by_others(const std::string &path);

// A copy of program (mode 0755) in a scratch folder of mode 0755 that others
// can reach, made once per program and test process and removed when the
// process exits. Empty, with the reason in why, when no such folder can be
// made; callers skip then.
std::string copy_for_other_users(const std::string &program, std::string &why);
