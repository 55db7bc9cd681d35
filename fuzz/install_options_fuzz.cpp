// The number of -o and -g when no name matches: id_from_text takes a whole
// text of blanks, a sign and decimal digits within 32 bits (a signed 32-bit
// number with a minus), a minus giving the complement within those bits.
#include "install/install.h"
#include "install/options.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool reference(const std::string &text, uint32_t *id)
{
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    unsigned __int128 magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        if (magnitude > UINT64_MAX)
            return false;
    }
    if (digits == 0 || i != text.size())
        return false;
    if (magnitude > (negative ? uint64_t{INT32_MAX} + 1 : uint64_t{UINT32_MAX}))
        return false;
    uint64_t value = static_cast<uint64_t>(magnitude);
    if (negative)
        value = 0 - value;
    *id = static_cast<uint32_t>(value);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; i++)
        if (data[i] != 0)
            text += static_cast<char>(data[i]);
    uint32_t got = 0x5a5a5a5a, want = 0;
    bool accepted = id_from_text(text.c_str(), &got);
    if (accepted != reference(text, &want))
        abort();
    if (accepted ? got != want : got != 0x5a5a5a5a)
        abort();
    return 0;
}
