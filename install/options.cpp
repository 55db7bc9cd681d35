// The command line of install: the options into install_options and the
// checks that need the whole command line.
#include "install/getid/account_db.h"
#include "install/digest.h"
#include "install/install.h"
#include "install/metalog.h"
#include "install/options.h"
#include "platform/err.h"
#include "platform/exit_status.h"
#include "platform/fflags.h"
#include "platform/mode.h"
#include "platform/pwcache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

constinit InstallOptions install_options;

namespace {


// '+' keeps glibc from permuting: options end at the first operand.
constexpr char OPTION_STRING[] = "+B:bCcD:df:g:h:l:M:m:N:o:pSsT:Uv";

constexpr std::string_view USAGE_TEXT =
    "usage: install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 file2\n"
    "       install [-bCcpSsUv] [-f flags] [-g group] [-m mode] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               [-B suffix] [-l linkflags] [-N dbdir]\n"
    "               file1 ... fileN directory\n"
    "       install -dU [-vU] [-g group] [-m mode] [-N dbdir] [-o owner]\n"
    "               [-M log] [-D dest] [-h hash] [-T tags]\n"
    "               directory ...\n";
static_assert(USAGE_TEXT.size() == 573);

// A link letter clears the bits of its group before setting its own, so the
// last letter of a group wins and the two groups combine.
struct LinkLetter {
    char letter;
    int bit;
    int group;
};
constexpr int LinkTextGroup = LinkAbsolute | LinkRelative;
constexpr int LinkKindGroup = LinkHard | LinkSymbolic | LinkMixed;
constexpr LinkLetter LINK_LETTERS[] = {
    {'a', LinkAbsolute, LinkTextGroup}, {'r', LinkRelative, LinkTextGroup},
    {'h', LinkHard, LinkKindGroup},     {'s', LinkSymbolic, LinkKindGroup},
    {'m', LinkMixed, LinkKindGroup},
};

void apply_link_letters(const char *letters)
{
    for (const char *p = letters; *p != '\0'; p++) {
        const LinkLetter *found = nullptr;
        for (const auto &entry : LINK_LETTERS)
            if (entry.letter == *p)
                found = &entry;
        if (found == nullptr)
            errx(EX_REFUSED_NAME, "%c: invalid link type", *p);
        install_options.linkFlags = (install_options.linkFlags & ~found->group) | found->bit;
    }
}

void compile_mode(const char *text)
{
    void *compiled = setmode(text);
    if (compiled == nullptr)
        errx(EX_USAGE, "invalid file mode: %s", text);
    install_options.mode = static_cast<uint16_t>(getmode(compiled, 0));
    free(compiled);
}

// At once, so the files are in force for -o and -g wherever -N stands, and
// a bad directory stops the program before later options are looked at.
void use_account_db(const char *dir)
{
    if (open_account_db(dir) == 0)
        err(EX_OSERR, "Unable to use user and group databases in `%s'", dir);
}

void apply_option(int letter, char *argument)
{
    InstallOptions &o = install_options;
    switch (letter) {
    case 'B': o.backupSuffix = argument; o.makeBackup = true; break;
    case 'b': o.makeBackup = true; break;
    case 'C': o.compareFirst = true; break;
    case 'c': break;
    case 'D': o.destDir = argument; break;
    case 'd': o.directoryMode = true; break;
    case 'f': o.flagsGiven = true; o.flagsText = argument; break;
    case 'g': o.groupGiven = true; o.groupName = argument; break;
    case 'h': o.digestName = argument; break;
    case 'l': apply_link_letters(argument); break;
    case 'M': o.metalogPath = argument; break;
    case 'm': o.modeGiven = true; compile_mode(argument); break;
    case 'N': use_account_db(argument); break;
    case 'o': o.ownerGiven = true; o.ownerName = argument; break;
    case 'p': o.preserveTimes = true; o.compareFirst = true; break;
    case 'S': o.safeCopy = true; break;
    case 's': o.stripFiles = true; break;
    case 'T': o.tags = argument; break;
    case 'U': o.unprivileged = true; break;
    case 'v': o.verbose = true; break;
    default: show_usage();
    }
}

// Names first, then numbers: a group called "100" means that group.
template <typename Id>
uint32_t resolve_id(const char *text, int (*by_name)(const char *, Id *), const char *what)
{
    Id found;
    if (by_name(text, &found) != -1)
        return static_cast<uint32_t>(found);
    uint32_t id;
    if (!id_from_text(text, &id))
        errx(EX_REFUSED_NAME, "unknown %s %s", what, text);
    return id;
}

// The all-ones id, as -1 or 4294967295, asks for no change. Under -U no name
// is looked up, so only the number itself can say so.
bool leaves_as_it_is(const char *text, uint32_t resolved)
{
    if (text == nullptr)
        return false;
    uint32_t number = resolved;
    if (install_options.unprivileged && !id_from_text(text, &number))
        return false;
    return number == UINT32_MAX;
}

void resolve_owner_and_group()
{
    InstallOptions &o = install_options;
    bool lookUp = !o.unprivileged;
    o.gid = lookUp && o.groupName != nullptr ? resolve_id(o.groupName, gid_from_group, "group")
                                             : UINT32_MAX;
    o.uid = lookUp && o.ownerName != nullptr ? resolve_id(o.ownerName, uid_from_user, "user")
                                             : UINT32_MAX;
    // An owner left as it is gets no uname in the log, as without -o: no
    // reader of the log could resolve "-1" to anyone.
    if (leaves_as_it_is(o.groupName, o.gid))
        o.groupName = nullptr;
    if (leaves_as_it_is(o.ownerName, o.uid))
        o.ownerName = nullptr;
}

void resolve_file_flags()
{
    InstallOptions &o = install_options;
    if (o.flagsText == nullptr || o.unprivileged)
        return;
    if (strtofflags(&o.flagsText, &o.fileFlags, nullptr) != 0)
        errx(EX_USAGE, "%s: invalid flag", o.flagsText);
    // The log records the text: one field, whatever separated its words.
    join_fflags_words(o.flagsText);
    o.fileFlagsSet = true;
}

void open_metalog()
{
    InstallOptions &o = install_options;
    if (o.metalogPath == nullptr) {
        o.digestKind = DigestKind::None;
        return;
    }
    // A build that packs the tree relies on the record: without it nothing
    // is installed.
    o.metalog = open_metalog_file(o.metalogPath);
    if (o.metalog == nullptr)
        err(EX_OSERR, "open %s", o.metalogPath);
}

} // namespace

void show_usage()
{
    fwrite(USAGE_TEXT.data(), 1, USAGE_TEXT.size(), stderr);
    exit(EX_USAGE);
}

bool id_from_text(const char *text, uint32_t *id)
{
    char *end;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    // strtoul leaves end at the start when it finds no digit at all.
    if (end == text || *end != '\0' || errno != 0)
        return false;
    // A minus negates within the id's own 32 bits, so "-1" is the all-ones
    // id. A number that does not fit 32 bits, as an unsigned one or with its
    // minus as a signed one, would wrap onto another user: 4294967296 onto
    // root, -4294967295 onto 1.
    const char *sign = text + strspn(text, " \t\n\v\f\r");
    bool negative = *sign == '-';
    unsigned long magnitude = negative ? 0 - value : value;
    if (magnitude > (negative ? uint64_t{INT32_MAX} + 1 : uint64_t{UINT32_MAX}))
        return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

int read_options(int argc, char **argv)
{
    // getopt names the program by argv[0]; make its messages match ours.
    argv[0] = const_cast<char *>(program_name());
    int letter;
    while ((letter = getopt(argc, argv, OPTION_STRING)) != -1)
        apply_option(letter, optarg);
    return optind;
}

void settle_options(int operandCount)
{
    InstallOptions &o = install_options;
    if (o.stripFiles && o.directoryMode) {
        warnx("-d and -s may not be specified together");
        show_usage();
    }
    if (getenv("DONTSTRIP") != nullptr) {
        warnx("DONTSTRIP set - will not strip installed binaries");
        o.stripFiles = false;
    }
    if (operandCount == 0 || (operandCount == 1 && !o.directoryMode))
        show_usage();
    // An empty suffix names the target itself: the old file would be
    // unlinked as its own earlier backup, or renamed onto itself.
    if (o.makeBackup && !o.directoryMode && o.backupSuffix[0] == '\0')
        errx(EX_USAGE, "empty backup suffix: a backup would replace the file it keeps");
    // The backup stays beside the file it keeps: a '/' would put it in
    // another folder, one that someone else may control.
    if (o.makeBackup && !o.directoryMode && strchr(o.backupSuffix, '/') != nullptr)
        errx(EX_USAGE, "backup suffix `%s' holds a slash: a backup would leave the target's folder",
             o.backupSuffix);
    if (o.digestName != nullptr && !digest_kind_from_name(o.digestName, &o.digestKind)) {
        warnx("unknown digest `%s'", o.digestName);
        show_usage();
    }
    // The comparison after stripping needs the stripped result beside the
    // target, not already over it.
    if (o.stripFiles && o.compareFirst)
        o.safeCopy = true;
    resolve_owner_and_group();
    resolve_file_flags();
    refuse_unloggable_texts();
    open_metalog();
}

