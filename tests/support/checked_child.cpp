#include "support/checked_child.h"

#include "support/in_child.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

int checked_in_child(const std::function<void()> &body)
{
    RunResult r = run_in_child([&] {
        body();
        // A failure inside the child is only known to the child.
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    });
    fwrite(r.out.data(), 1, r.out.size(), stdout);
    fwrite(r.err.data(), 1, r.err.size(), stderr);
    return r.status;
}
