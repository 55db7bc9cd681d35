// The scene of a test that plays another user against root: a folder "att"
// that nobody owns, inside a test folder others can reach, and beside it a
// folder "victim" (0700) that only root may use.
#pragma once

#include "support/tempdir.h"

#include <functional>
#include <string>

struct AttackerFolder {
    TempDir dir;
    std::string att = dir / "att";
    std::string victim = dir / "victim";
    // Why the test cannot run here; empty when it can.
    std::string skipped;

    AttackerFolder();
    std::string operator/(const std::string &name) const { return dir / name; }
    // Runs the neighbour's step as nobody, in a child; a failed step fails
    // the test.
    void as_nobody(const std::function<void()> &step);
    // Still root's, mode 0700.
    void expect_victim_untouched(const std::string &label = "") const;
};
