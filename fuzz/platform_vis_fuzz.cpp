// The metadata log's encodings of a path (octal escapes) and of a link
// target (C-style escapes): decoding the text gives back the bytes, the
// text holds nothing that would end or split an mtree field, and it is
// byte for byte what the encoding table gives one byte at a time, however
// the encoder looks at many bytes together.
#include "platform/vis.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *LOG_EXTRA = " \t\n\\#";
constexpr VisSpecials LOG_SPECIALS = vis_specials(LOG_EXTRA);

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

// The encoding table, one byte at a time.
std::string by_table(const std::string &source, int flags)
{
    static constexpr struct {
        char byte;
        char letter;
    } C_NAMES[] = {{'\n', 'n'}, {'\r', 'r'}, {'\b', 'b'}, {'\a', 'a'}, {'\v', 'v'},
                   {'\t', 't'}, {'\f', 'f'}, {' ', 's'},  {'\\', '\\'}};
    std::string out;
    for (char c : source) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x21 && byte <= 0x7E && c != '\\' && c != '#') {
            out += c;
            continue;
        }
        char letter = 0;
        for (const auto &n : C_NAMES)
            if (flags == VIS_CSTYLE && n.byte == c)
                letter = n.letter;
        out += '\\';
        if (letter != 0) {
            out += letter;
        } else {
            out += static_cast<char>('0' + (byte >> 6));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        }
    }
    return out;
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
    if (encoded.substr(0, static_cast<size_t>(length)) != by_table(source, flags))
        abort();
    // The log's own set, prepared at compile time, takes the same road.
    std::string prepared(4 * source.size() + 1, '\x55');
    int preparedLength =
        strsvis_prepared(prepared.data(), source.c_str(), source.size(), flags, LOG_SPECIALS);
    if (preparedLength != length || prepared.compare(0, static_cast<size_t>(length) + 1,
                                                     encoded, 0, static_cast<size_t>(length) + 1) != 0)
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
