// Shared by the two account-file fuzz targets: how an input is read, and
// the line check both make of every record a scanner returns.
#pragma once

#include "install/getid/account_db.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// The first line of an input is the key sought: "=digits" an id, anything
// else a name. The rest is the file.
struct AccountFuzzInput {
    bool byName;
    std::string name;
    uint32_t id;
    std::string file;
};

inline AccountFuzzInput split_account_fuzz_input(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    size_t newline = text.find('\n');
    std::string_view key = text.substr(0, newline);
    AccountFuzzInput input;
    input.file = newline == std::string_view::npos ? "" : std::string(text.substr(newline + 1));
    input.byName = !key.starts_with('=');
    input.name = std::string(key);
    input.id = input.byName ? 0 : static_cast<uint32_t>(strtoul(input.name.c_str() + 1, nullptr, 10));
    return input;
}

// Every text of a returned record lies in the line buffer and ends there.
inline bool text_in_line(const char *text, const char *line)
{
    auto at = reinterpret_cast<uintptr_t>(text);
    auto start = reinterpret_cast<uintptr_t>(line);
    if (text == nullptr || at < start || at >= start + ACCOUNT_LINE_SIZE)
        return false;
    return memchr(text, '\0', start + ACCOUNT_LINE_SIZE - at) != nullptr;
}

// A record can only come from a line the scanners examine: one that begins
// at the start of the file or after a newline, ends with a newline, has at
// most 1022 characters before it, holds no NUL byte and does not begin
// with '#'. True when such a line begins with prefix.
inline bool examined_line_begins_with(std::string_view file, std::string_view prefix)
{
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string_view::npos)
            return false;
        std::string_view line = file.substr(start, end - start);
        if (line.size() <= ACCOUNT_LINE_SIZE - 2 && line.find('\0') == std::string_view::npos &&
            !line.starts_with('#') && line.starts_with(prefix))
            return true;
        start = end + 1;
    }
    return false;
}
