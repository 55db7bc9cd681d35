#include "platform/vis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr const char *LOG_SPECIALS = " \t\n\\#";

std::string encoded(const std::string &text, int flags, const char *extra = LOG_SPECIALS)
{
    std::vector<char> out(4 * text.size() + 1, 'X');
    int n = strsvis(out.data(), text.c_str(), flags, extra);
    EXPECT_EQ(static_cast<size_t>(n), std::string(out.data()).size());
    return out.data();
}

struct Row {
    const char *what;
    std::string byte;
    const char *octal;
    const char *cstyle;
};

const Row byte_table[] = {
    {"letter", "a", "a", "a"},
    {"first graphic", "!", "!", "!"},
    {"last graphic", "~", "~", "~"},
    {"space", " ", "\\040", "\\s"},
    {"tab", "\t", "\\011", "\\t"},
    {"newline", "\n", "\\012", "\\n"},
    {"backslash", "\\", "\\134", "\\\\"},
    {"number sign", "#", "\\043", "\\#"},
    {"carriage return", "\r", "\\015", "\\r"},
    {"backspace", "\b", "\\010", "\\b"},
    {"bell", "\a", "\\007", "\\a"},
    {"vertical tab", "\v", "\\013", "\\v"},
    {"form feed", "\f", "\\014", "\\f"},
    {"0x01", "\x01", "\\001", "\\^A"},
    {"0x1B", "\x1b", "\\033", "\\^["},
    {"0x1F", "\x1f", "\\037", "\\^_"},
    {"0x7F", "\x7f", "\\177", "\\^?"},
    {"0x80", "\x80", "\\200", "\\M^@"},
    {"0x81", "\x81", "\\201", "\\M^A"},
    {"0x8A", "\x8a", "\\212", "\\M^J"},
    {"0xA0", "\xa0", "\\240", "\\240"},
    {"0xA1", "\xa1", "\\241", "\\M-!"},
    {"0xE9", "\xe9", "\\351", "\\M-i"},
    {"0xFE", "\xfe", "\\376", "\\M-~"},
    {"0xFF", "\xff", "\\377", "\\M^?"},
};

} // namespace

TEST(Strsvis, ByteTableForPathsAndLinkTargets)
{
    for (const Row &row : byte_table) {
        EXPECT_EQ(encoded(row.byte, VIS_OCTAL), row.octal) << row.what;
        EXPECT_EQ(encoded(row.byte, VIS_CSTYLE), row.cstyle) << row.what;
    }
}

TEST(Strsvis, EveryGraphicByteOutsideTheExtrasIsKept)
{
    for (int c = 0x21; c <= 0x7E; c++) {
        if (c == '\\' || c == '#')
            continue;
        std::string one(1, static_cast<char>(c));
        EXPECT_EQ(encoded(one, VIS_OCTAL), one) << c;
        EXPECT_EQ(encoded(one, VIS_CSTYLE), one) << c;
    }
}

// The octal form is always three digits, whatever follows, so a decoder
// never takes a following digit for part of the escape.
TEST(Strsvis, OctalEscapesAreThreeDigitsEvenBeforeDigits)
{
    EXPECT_EQ(encoded("\x01" "7 1", VIS_OCTAL), "\\0017\\0401");
    EXPECT_EQ(encoded("", VIS_OCTAL), "");
}

// Four bytes of output per input byte is the most any byte needs; a text
// made only of the widest bytes fills the buffer exactly.
TEST(Strsvis, WidestTextFitsFourTimesItsLength)
{
    std::string widest = "\x81\xff\x01\x7f";
    std::vector<char> out(4 * widest.size() + 1 + 8, '!');
    strsvis(out.data(), widest.c_str(), VIS_CSTYLE, LOG_SPECIALS);
    EXPECT_EQ(std::string(out.data()), "\\M^A\\M^?\\^A\\^?");
    EXPECT_EQ(out[4 * widest.size() + 1], '!');
}

TEST(Strsvis, ExtraCharactersAreEscaped)
{
    EXPECT_EQ(encoded("a=b", VIS_OCTAL, "="), "a\\075b");
    EXPECT_EQ(encoded("a=b", VIS_CSTYLE, "="), "a\\=b");
    EXPECT_EQ(encoded("a#b c", VIS_OCTAL, ""), "a#b\\040c");
}
