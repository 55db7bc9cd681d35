// Appending within a buffer: what fits, what is cut, and the length that
// tells a caller the text was cut.
#include "platform/strlcat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

struct Row {
    const char *start;  // what the buffer holds before
    const char *added;
    size_t size;        // the buffer size passed
    const char *result; // what the buffer holds after
    size_t returned;
};

const Row rows[] = {
    {"", "", 8, "", 0},
    {"ab", "cd", 8, "abcd", 4},
    {"ab", "cdefg", 8, "abcdefg", 7},      // exactly fills: 7 bytes and the NUL
    {"ab", "cdefgh", 8, "abcdefg", 8},     // one byte too many: cut, and said so
    {"ab", "cdefghijk", 8, "abcdefg", 11},
    {"abcdefg", "x", 8, "abcdefg", 8},     // already full
    {"ab", "cd", 3, "ab", 4},              // no room beyond the NUL
    {"", "abc", 1, "", 3},
    {"/", "name", 1024, "/name", 5},
};

TEST(Strlcat, AppendsWhatFitsAndReturnsTheWholeLength)
{
    for (const Row &row : rows) {
        char buffer[32];
        memset(buffer, 'Z', sizeof buffer);
        strcpy(buffer, row.start);
        size_t returned = strlcat(buffer, row.added, row.size);
        EXPECT_EQ(returned, row.returned) << row.start << " + " << row.added;
        EXPECT_STREQ(buffer, row.result) << row.start << " + " << row.added;
        // Nothing is written past the buffer size given.
        for (size_t i = std::max(row.size, strlen(row.start) + 1); i < sizeof buffer; i++)
            EXPECT_EQ(buffer[i], 'Z') << "byte " << i << " of " << row.start;
    }
}

TEST(Strlcat, AnUnterminatedBufferIsFullAndUntouched)
{
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(strlcat(buffer, "xy", sizeof buffer), 6u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), "abcd");
}

TEST(Strlcat, AZeroSizeWritesNothing)
{
    char buffer[2] = {'q', '\0'};
    EXPECT_EQ(strlcat(buffer, "abc", 0), 3u);
    EXPECT_EQ(buffer[0], 'q');
}

} // namespace
