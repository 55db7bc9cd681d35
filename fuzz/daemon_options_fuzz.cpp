// The numbers of -m and -R: leading_number reads what the standard
// string-to-long conversion reads (blanks, a sign, digits in base 10, or in
// the base the text names), saturating on overflow, and keeps the low 32
// bits; it refuses only a text without a leading number.
#include "daemon/options.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// false when no digit is converted.
bool reference(const std::string &text, int base, int32_t *value)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (base == 0) {
        // "0x" counts as a prefix only when a hexadecimal digit follows;
        // otherwise the 0 alone is the number.
        if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] | 0x20) == 'x' &&
            digit_value(text[i + 2]) < 16) {
            base = 16;
            i += 2;
        } else if (i < text.size() && text[i] == '0') {
            base = 8;
        } else {
            base = 10;
        }
    }
    unsigned __int128 magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && digit_value(text[i]) < base; i++, digits++) {
        magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(text[i]));
        if (magnitude > (static_cast<unsigned __int128>(1) << 64))
            magnitude = static_cast<unsigned __int128>(1) << 64;
    }
    if (digits == 0)
        return false;
    // Out of range, strtol gives LONG_MAX or LONG_MIN.
    int64_t number;
    if (!negative)
        number = magnitude > INT64_MAX ? INT64_MAX : static_cast<int64_t>(magnitude);
    else if (magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1)
        number = INT64_MIN;
    else
        number = static_cast<int64_t>(-static_cast<__int128>(magnitude));
    *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(number)));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; i++)
        if (data[i] != 0)
            text += static_cast<char>(data[i]);
    for (int base : {10, 0}) {
        int32_t got = 0x5a5a5a5a, want = 0;
        bool accepted = leading_number(text.c_str(), base, &got);
        if (accepted != reference(text, base, &want))
            abort();
        if (accepted && got != want)
            abort();
        if (!accepted && got != 0x5a5a5a5a)
            abort();
    }
    return 0;
}
