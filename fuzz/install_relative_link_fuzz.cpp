// The text of a relative symbolic link: followed from the target's folder
// it names the source; it is refused only when it does not fit the buffer,
// and never written past it. The input is two paths separated by a newline;
// they are made absolute and resolved-looking (no empty, "." or ".."
// components) as the installer's callers hand them over, and the raw bytes
// are tried as well for memory safety alone.
#include "install/install.h"
#include "install/link.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t BUFFER = 1024;
constexpr size_t ROOMY = 16384;

// Every piece between slashes, empty ones included.
std::vector<std::string> pieces(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = path.find('/', start)) != std::string::npos; start = end + 1)
        parts.push_back(path.substr(start, end - start));
    parts.push_back(path.substr(start));
    return parts;
}

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> parts;
    for (const std::string &part : pieces(path))
        if (!part.empty() && part != "." && part != "..")
            parts.push_back(part);
    return parts;
}

std::string joined(const std::vector<std::string> &parts)
{
    std::string path;
    for (const std::string &part : parts)
        path += "/" + part;
    return path.empty() ? "/" : path;
}

// Where text leads when followed from folder, by names alone (the paths
// hold no symbolic links).
std::vector<std::string> follow(std::vector<std::string> folder, const std::string &text)
{
    for (const std::string &part : pieces(text)) {
        if (part == "..") {
            // Climbing above the root would be a wrong text, not a
            // shortcut: the kernel would stay at the root.
            if (folder.empty())
                abort();
            folder.pop_back();
        } else if (!part.empty() && part != ".") {
            folder.push_back(part);
        }
    }
    return folder;
}

void check_resolved(const std::string &source, const std::string &target)
{
    std::vector<char> text(BUFFER + 64, 'X');
    bool made = relative_link_text(source.c_str(), target.c_str(), text.data(), BUFFER);
    for (size_t i = BUFFER; i < text.size(); i++)
        if (text[i] != 'X')
            abort();
    std::vector<char> roomy(ROOMY);
    if (!relative_link_text(source.c_str(), target.c_str(), roomy.data(), roomy.size()))
        abort(); // the inputs are short enough for the roomy buffer
    size_t length = strlen(roomy.data());
    if (made != (length < BUFFER))
        abort();
    if (made && strcmp(text.data(), roomy.data()) != 0)
        abort();
    std::string link = roomy.data();
    if (!link.empty() && link[0] == '/')
        abort();
    std::vector<std::string> folder = components(target);
    folder.pop_back();
    if (follow(folder, link) != components(source))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t newline = input.find('\n');
    std::string first = input.substr(0, newline);
    std::string second = newline == std::string::npos ? "" : input.substr(newline + 1);
    for (std::string *raw : {&first, &second})
        raw->erase(std::remove(raw->begin(), raw->end(), '\0'), raw->end());

    // Raw texts, whatever they hold: only the buffer's bounds are checked.
    for (size_t small : {size_t{1}, size_t{4}, BUFFER}) {
        std::vector<char> text(small + 8, 'X');
        relative_link_text(first.c_str(), second.c_str(), text.data(), small);
        for (size_t i = small; i < text.size(); i++)
            if (text[i] != 'X')
                abort();
    }

    std::vector<std::string> target = components(second);
    if (target.empty())
        target.push_back("link");
    check_resolved(joined(components(first)), joined(target));
    return 0;
}
