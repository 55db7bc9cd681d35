#include "support/manual.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace {

const char *const MANDOC = "/usr/bin/mandoc";
const char *const MAN = "/usr/bin/man";

std::string usage_text(const ManualCase &c)
{
    RunResult r = run_program({c.program});
    EXPECT_EQ(r.status, c.usageStatus) << c.program;
    EXPECT_EQ(r.out, "");
    return r.err;
}

// The words of a text, split at any run of white space.
std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> found;
    for (std::string word; in >> word;)
        found.push_back(word);
    return found;
}

// Letters of the options a usage text shows: every word that begins with
// "-" or "[-" ("[-bCcpSsUv]", "[-f", "-dU").
std::set<char> usage_letters(const std::string &usage)
{
    std::set<char> letters;
    for (const std::string &word : words(usage)) {
        size_t at = word.rfind("[-", 0) == 0 ? 2 : word.rfind('-', 0) == 0 ? 1 : 0;
        if (at == 0)
            continue;
        for (; at < word.size() && isalpha(static_cast<unsigned char>(word[at])); at++)
            letters.insert(word[at]);
    }
    return letters;
}

// The source lines of one section (".Sh NAME" up to the next ".Sh").
std::vector<std::string> section_lines(const std::string &page, const std::string &name)
{
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".Sh ", 0) == 0) {
            inside = line == ".Sh " + name;
            continue;
        }
        if (inside)
            lines.push_back(line);
    }
    return lines;
}

// Letters that follow an Fl macro on the given lines; with only = true, just
// those of option list entries (".It Fl x").
std::set<char> flag_letters(const std::vector<std::string> &lines, bool listEntries)
{
    std::set<char> letters;
    for (const std::string &line : lines) {
        if (line.empty() || line[0] != '.' || (listEntries && line.rfind(".It Fl ", 0) != 0))
            continue;
        std::vector<std::string> w = words(line.substr(1));
        for (size_t i = 0; i + 1 < w.size(); i++) {
            if (w[i] != "Fl")
                continue;
            for (char ch : w[i + 1])
                if (isalpha(static_cast<unsigned char>(ch)))
                    letters.insert(ch);
            if (listEntries)
                break; // ".It Fl x Ar value": x only
        }
    }
    return letters;
}

// The page as text, without the backspaces that make bold and underlined
// characters on a terminal ("a\ba", "_\ba").
std::string plain_text(const std::string &rendered)
{
    std::string text;
    for (char ch : rendered) {
        if (ch == '\b' && !text.empty())
            text.pop_back();
        else
            text += ch;
    }
    return text;
}

std::string rendered_synopsis(const ManualCase &c)
{
    RunResult r = run_program({MANDOC, "-Tascii", "-Owidth=500", c.page});
    EXPECT_EQ(r.status, 0) << r.err;
    r.out = plain_text(r.out);
    size_t from = r.out.find("\nSYNOPSIS\n");
    size_t to = r.out.find("\nDESCRIPTION\n");
    EXPECT_NE(from, std::string::npos) << r.out;
    EXPECT_NE(to, std::string::npos) << r.out;
    if (from == std::string::npos || to == std::string::npos)
        return "";
    return r.out.substr(from + 10, to - from - 10);
}

bool have(const char *tool)
{
    return access(tool, X_OK) == 0;
}

} // namespace

void expect_synopsis_is_the_usage_text(const ManualCase &c)
{
    if (!have(MANDOC))
        GTEST_SKIP() << MANDOC << " is missing (tools/deps.sh check installs it)";
    // The usage text shows each form after "usage:" or a blank prefix; the
    // page shows the same words, form after form.
    std::vector<std::string> usage = words(usage_text(c));
    ASSERT_FALSE(usage.empty());
    ASSERT_EQ(usage[0], "usage:");
    usage.erase(usage.begin());
    EXPECT_EQ(words(rendered_synopsis(c)), usage) << c.page;
}

void expect_every_option_documented(const ManualCase &c)
{
    std::set<char> letters = usage_letters(usage_text(c));
    ASSERT_FALSE(letters.empty());
    std::string page = read_file(c.page);
    std::set<char> synopsis = flag_letters(section_lines(page, "SYNOPSIS"), false);
    std::set<char> description = flag_letters(section_lines(page, "DESCRIPTION"), true);
    for (char letter : letters) {
        EXPECT_TRUE(synopsis.count(letter)) << c.page << ": -" << letter << " missing from SYNOPSIS";
        EXPECT_TRUE(description.count(letter))
            << c.page << ": -" << letter << " has no entry in DESCRIPTION";
    }
    // And nothing documented that the program does not take.
    for (char letter : description)
        EXPECT_TRUE(letters.count(letter)) << c.page << ": -" << letter << " is not an option";
}

void expect_page_renders_cleanly(const ManualCase &c)
{
    if (!have(MANDOC) || !have(MAN))
        GTEST_SKIP() << "mandoc or man is missing (tools/deps.sh check installs them)";
    // Cross-references are left out of the lint: whether the pages they name
    // are installed is a matter of the machine, not of this page.
    RunResult lint = run_program({MANDOC, "-Tlint", c.page});
    std::istringstream messages(lint.err + lint.out);
    for (std::string line; std::getline(messages, line);)
        if (line.find("referenced manual not found") == std::string::npos &&
            line.find("mandoc.db") == std::string::npos)
            ADD_FAILURE() << line;
    RunOptions wide;
    wide.setEnv = {"MANWIDTH=80", "MAN_KEEP_FORMATTING=", "LC_ALL=C.UTF-8"};
    RunResult man = run_program({MAN, "--warnings", "-l", c.page}, wide);
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "") << c.page;
    EXPECT_NE(man.out.find("NAME"), std::string::npos) << man.out;
}
