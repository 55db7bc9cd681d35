// The metadata log's encodings of a path (octal escapes) and of a link
// target (C-style escapes): decoding the text gives back the bytes, and the
// text holds nothing that would end or split an mtree field.
#include "platform/vis.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *LOG_EXTRA = " \t\n\\#";

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The escapes every reader of the log decodes (three octal digits, and the
// C names of blanks, controls and the backslash), and nothing else: any
// other form, or an escape cut off at the end, is a failure. Returns the
// decoded bytes through out; false on a malformed text.
bool decode(const char *text, std::string &out)
{
    static constexpr struct {
        char letter;
        char byte;
    } C_NAMES[] = {{'n', '\n'}, {'r', '\r'}, {'b', '\b'}, {'a', '\a'}, {'v', '\v'},
                   {'t', '\t'}, {'f', '\f'}, {'s', ' '},  {'\\', '\\'}};
    for (const char *p = text; *p != '\0';) {
        if (*p != '\\') {
            out += *p++;
            continue;
        }
        p++;
        if (is_octal(p[0]) && is_octal(p[1]) && is_octal(p[2])) {
            int value = (p[0] - '0') * 64 + (p[1] - '0') * 8 + (p[2] - '0');
            if (value > 0xFF)
                return false;
            out += static_cast<char>(value);
            p += 3;
            continue;
        }
        bool named = false;
        for (const auto &n : C_NAMES)
            if (*p == n.letter) {
                out += n.byte;
                named = true;
            }
        if (named) {
            p++;
            continue;
        }
        return false;
    }
    return true;
}

// Every byte printable, never a blank nor a raw '#'; a backslash only ever
// starts one of the escapes decode knows (decode has already checked that).
bool fits_a_field(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x21 || static_cast<unsigned char>(*p) > 0x7E || *p == '#')
            return false;
    return true;
}

void check(const std::string &source, int flags)
{
    std::string encoded(4 * source.size() + 1, '\x55');
    int length = strsvis(encoded.data(), source.c_str(), flags, LOG_EXTRA);
    if (length < 0 || static_cast<size_t>(length) > 4 * source.size())
        abort();
    if (encoded[length] != '\0' || strlen(encoded.c_str()) != static_cast<size_t>(length))
        abort();
    if (!fits_a_field(encoded.c_str()))
        abort();
    std::string decoded;
    if (!decode(encoded.c_str(), decoded) || decoded != source)
        abort();
    // The path form uses nothing but octal escapes.
    if (flags == VIS_OCTAL)
        for (const char *p = strchr(encoded.c_str(), '\\'); p != nullptr; p = strchr(p + 4, '\\'))
            if (!is_octal(p[1]) || !is_octal(p[2]) || !is_octal(p[3]))
                abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The encoder takes C strings: a zero byte cannot be part of a name.
    std::string source;
    for (size_t i = 0; i < size; i++)
        if (data[i] != 0)
            source += static_cast<char>(data[i]);
    check(source, VIS_OCTAL);
    check(source, VIS_CSTYLE);
    return 0;
}
