// Checks that hold a manual page to the program it documents: the option
// letters of the usage text, the synopsis as the page renders it, and the
// page rendering cleanly.
#pragma once

#include <string>

struct ManualCase {
    const char *program; // the built program, run without operands for its usage text
    int usageStatus;     // the status it exits with then
    const char *page;    // path of the mdoc source
};

// Each runs as a whole check with gtest expectations.
void expect_synopsis_is_the_usage_text(const ManualCase &c);
void expect_every_option_documented(const ManualCase &c);
void expect_page_renders_cleanly(const ManualCase &c);
