#include "platform/vis.h"

#include <gtest/gtest.h>

#include <cstdio>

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

// The link target's C style keeps only the escapes that every mtree reader
// decodes; every other byte that needs one is written in octal.
const Row byte_table[] = {
    {"letter", "a", "a", "a"},
    {"first graphic", "!", "!", "!"},
    {"last graphic", "~", "~", "~"},
    {"space", " ", "\\040", "\\s"},
    {"tab", "\t", "\\011", "\\t"},
    {"newline", "\n", "\\012", "\\n"},
    {"backslash", "\\", "\\134", "\\\\"},
    {"number sign", "#", "\\043", "\\043"},
    {"carriage return", "\r", "\\015", "\\r"},
    {"backspace", "\b", "\\010", "\\b"},
    {"bell", "\a", "\\007", "\\a"},
    {"vertical tab", "\v", "\\013", "\\v"},
    {"form feed", "\f", "\\014", "\\f"},
    {"0x01", "\x01", "\\001", "\\001"},
    {"0x1B", "\x1b", "\\033", "\\033"},
    {"0x1F", "\x1f", "\\037", "\\037"},
    {"0x7F", "\x7f", "\\177", "\\177"},
    {"0x80", "\x80", "\\200", "\\200"},
    {"0x81", "\x81", "\\201", "\\201"},
    {"0x8A", "\x8a", "\\212", "\\212"},
    {"0xA0", "\xa0", "\\240", "\\240"},
    {"0xA1", "\xa1", "\\241", "\\241"},
    {"0xE9", "\xe9", "\\351", "\\351"},
    {"0xFE", "\xfe", "\\376", "\\376"},
    {"0xFF", "\xff", "\\377", "\\377"},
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
    EXPECT_EQ(std::string(out.data()), "\\201\\377\\001\\177");
    EXPECT_EQ(out[4 * widest.size() + 1], '!');
}

TEST(Strsvis, ExtraCharactersAreEscaped)
{
    EXPECT_EQ(encoded("a=b", VIS_OCTAL, "="), "a\\075b");
    EXPECT_EQ(encoded("a=b", VIS_CSTYLE, "="), "a\\075b");
    EXPECT_EQ(encoded("a#b c", VIS_OCTAL, ""), "a#b\\040c");
}

namespace {

// One byte as the table above encodes it, for texts built from many.
std::string expected_byte(unsigned char c, int flags, const std::string &extra)
{
    for (const Row &row : byte_table)
        if (row.byte.size() == 1 && static_cast<unsigned char>(row.byte[0]) == c)
            return (flags & VIS_CSTYLE) ? row.cstyle : row.octal;
    bool plain = c >= 0x21 && c <= 0x7E && c != '\\' && extra.find(static_cast<char>(c)) == std::string::npos;
    if (plain)
        return std::string(1, static_cast<char>(c));
    char octal[5];
    snprintf(octal, sizeof octal, "\\%03o", c);
    return octal;
}

std::string expected_text(const std::string &text, int flags, const std::string &extra)
{
    std::string out;
    for (char c : text)
        out += expected_byte(static_cast<unsigned char>(c), flags, extra);
    return out;
}

} // namespace

// Long names are looked at many bytes at a time: one byte that needs an
// escape must be found wherever it stands, in the first bytes, between
// two groups, or in the last bytes that overlap the ones before them.
TEST(Strsvis, AnEscapeIsFoundAtEveryPlaceOfLongAndShortTexts)
{
    const unsigned char bytes[] = {0x01, ' ', '#', '\\', 0x7E, 0x7F, 0x80, 0xA0, 0xFF, '!', 0x20, 0x21};
    for (size_t length = 1; length <= 40; length++) {
        for (size_t at = 0; at < length; at++) {
            for (unsigned char c : bytes) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(c);
                for (int flags : {VIS_OCTAL, VIS_CSTYLE}) {
                    ASSERT_EQ(encoded(text, flags), expected_text(text, flags, LOG_SPECIALS))
                        << "length " << length << ", byte " << static_cast<int>(c) << " at " << at;
                }
            }
        }
        // Without an escape every byte is copied where it stands.
        std::string plain;
        for (size_t i = 0; i < length; i++)
            plain += static_cast<char>('A' + i % 26);
        EXPECT_EQ(encoded(plain, VIS_OCTAL), plain);
    }
}

// More graphic extras than are looked for in groups: each byte alone.
TEST(Strsvis, ManyGraphicExtrasAreAllEscaped)
{
    const std::string extra = "=%&*#";
    std::string text = "a=b%c&d*e#f-g=h%i&j*k#l-m=n%o&p*q#r";
    EXPECT_EQ(encoded(text, VIS_OCTAL, extra.c_str()), expected_text(text, VIS_OCTAL, extra));
    EXPECT_EQ(encoded(text, VIS_CSTYLE, extra.c_str()), expected_text(text, VIS_CSTYLE, extra));
}
