// Expectations checked inside a forked child: for code that changes what a
// process can do (its ids, its directory, its own argument area) and must
// not change this test program.
#pragma once

#include <functional>

// Runs body in a child through run_in_child and returns the child's status:
// 0 when body returned and no expectation failed in the child, 1 when one
// did, or the child's own status when body ended it. What the child printed,
// its failure reports included, is passed on to this process's output.
int checked_in_child(const std::function<void()> &body);
