// Flag texts: strtofflags accepts a list exactly when every word is a flag
// name, gives the bits of the names, leaves an accepted text as it was and
// points at the first refused word alone; join_fflags_words turns an
// accepted text into its words joined by commas, which reads as the same
// bits; and the bits written back as names read in again as the same bits.
#include "platform/fflags.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Name {
    const char *name;
    unsigned long bits;
    bool clears;
};

// Written down from the manual, not taken from the parser's table.
constexpr Name NAMES[] = {
    {"schg", SF_IMMUTABLE, false},   {"schange", SF_IMMUTABLE, false},
    {"simmutable", SF_IMMUTABLE, false},
    {"uchg", UF_IMMUTABLE, false},   {"uchange", UF_IMMUTABLE, false},
    {"uimmutable", UF_IMMUTABLE, false},
    {"sappnd", SF_APPEND, false},    {"sappend", SF_APPEND, false},
    {"uappnd", UF_APPEND, false},    {"uappend", UF_APPEND, false},
    {"nodump", UF_NODUMP, false},    {"dump", UF_NODUMP, true},
};

// A name, or its "no" form, which clears what the name sets.
const Name *lookup(const std::string &word, bool *negated)
{
    for (const Name &n : NAMES)
        if (word == n.name) {
            *negated = false;
            return &n;
        }
    if (word.compare(0, 2, "no") == 0)
        for (const Name &n : NAMES)
            if (!n.clears && word.compare(2, std::string::npos, n.name) == 0) {
                *negated = true;
                return &n;
            }
    return nullptr;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

struct Reading {
    bool ok = true;
    size_t refusedAt = 0;
    std::string refused;
    std::string joined; // the words, comma-separated
    unsigned long set = 0, clear = 0;
};

Reading read_reference(const std::string &text)
{
    Reading r;
    for (size_t i = 0; i < text.size();) {
        if (is_separator(text[i])) {
            i++;
            continue;
        }
        size_t end = i;
        while (end < text.size() && !is_separator(text[end]))
            end++;
        std::string word = text.substr(i, end - i);
        bool negated = false;
        const Name *n = lookup(word, &negated);
        if (n == nullptr) {
            r.ok = false;
            r.refusedAt = i;
            r.refused = word;
            return r;
        }
        (n->clears != negated ? r.clear : r.set) |= n->bits;
        r.joined += (r.joined.empty() ? "" : ",") + word;
        i = end;
    }
    return r;
}

// The way back: the bits as names, comma-separated.
std::string names_of(unsigned long set, unsigned long clear)
{
    static constexpr struct {
        unsigned long bit;
        const char *on, *off;
    } BITS[] = {{SF_IMMUTABLE, "schg", "noschg"}, {UF_IMMUTABLE, "uchg", "nouchg"},
                {SF_APPEND, "sappnd", "nosappnd"}, {UF_APPEND, "uappnd", "nouappnd"},
                {UF_NODUMP, "nodump", "dump"}};
    std::string text;
    for (const auto &b : BITS) {
        if (set & b.bit)
            text += std::string(text.empty() ? "" : ",") + b.on;
        if (clear & b.bit)
            text += std::string(text.empty() ? "" : ",") + b.off;
    }
    return text;
}

constexpr unsigned long KNOWN = SF_IMMUTABLE | UF_IMMUTABLE | SF_APPEND | UF_APPEND | UF_NODUMP;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; i++)
        if (data[i] != 0)
            text += static_cast<char>(data[i]);
    Reading want = read_reference(text);

    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char *p = buffer.data();
    unsigned long set = 0x5a5a, clear = 0xa5a5;
    int result = strtofflags(&p, &set, &clear);
    if (result != (want.ok ? 0 : 1))
        abort();
    if (!want.ok) {
        if (p != buffer.data() + want.refusedAt || want.refused != p)
            abort();
        return 0;
    }
    if (p != buffer.data() || text != p || set != want.set || clear != want.clear)
        abort();
    if ((set | clear) & ~KNOWN)
        abort();

    // Without a clear mask the bits to set are the same.
    std::vector<char> again(text.begin(), text.end());
    again.push_back('\0');
    char *q = again.data();
    unsigned long setOnly = 0;
    if (strtofflags(&q, &setOnly, nullptr) != 0 || setOnly != set)
        abort();

    // As the log records it: one field, the same flags.
    std::vector<char> joined(text.begin(), text.end());
    joined.push_back('\0');
    join_fflags_words(joined.data());
    if (want.joined != joined.data())
        abort();
    char *j = joined.data();
    unsigned long setJoined = 0, clearJoined = 0;
    if (strtofflags(&j, &setJoined, &clearJoined) != 0 || setJoined != set || clearJoined != clear)
        abort();

    // And back: the names of the bits read in as the same bits.
    std::string written = names_of(set, clear);
    std::vector<char> back(written.begin(), written.end());
    back.push_back('\0');
    char *r = back.data();
    unsigned long setBack = 0, clearBack = 0;
    if (strtofflags(&r, &setBack, &clearBack) != 0 || setBack != set || clearBack != clear)
        abort();
    return 0;
}
