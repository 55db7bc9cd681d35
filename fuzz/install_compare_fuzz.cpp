// Comparing two files: the result says identical exactly when the bytes are
// the same, whatever sizes the caller passes; unequal sizes are different;
// the digest slot is filled only for identical files, with the digest of
// their bytes; neither descriptor is moved. The first input byte
// picks where the rest splits into the two files and which kind of change
// is tried; sizes up to a few kilobytes keep to the read comparison, a
// flag byte pads both files into the mapping window.
#include "install/install.h"
#include "install/compare.h"
#include "install/digest.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int file_holding(const std::string &bytes)
{
    int fd = memfd_create("compare", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        abort();
    return fd;
}

std::string digest_text(const std::string &bytes)
{
    DigestContext context;
    digest_start(&context);
    digest_feed(&context, bytes.data(), bytes.size());
    char *text = digest_finish(&context);
    std::string result = text != nullptr ? text : "";
    free(text);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    install_options.digestKind = DigestKind::Sha256;
    size_t split = data[0] % (size - 1) + 1;
    bool padded = (data[1] & 1) != 0;
    std::string from(reinterpret_cast<const char *>(data) + 1, split);
    std::string to(reinterpret_cast<const char *>(data) + 1 + split, size - 1 - split);
    if ((data[0] & 0x80) != 0)
        to = from; // identical files are rare otherwise
    if (padded) {
        // Into the mapping window: 262,145 bytes and more.
        from.insert(0, 262145, 'p');
        to.insert(0, 262145, 'p');
    }
    int fromFd = file_holding(from);
    int toFd = file_holding(to);

    char *digest = nullptr;
    int result = compare_file_contents(fromFd, from.size(), toFd, to.size(), &digest);
    bool same = from == to;
    if ((result == 0) != same)
        abort();
    if (same != (digest != nullptr))
        abort();
    if (digest != nullptr && digest_text(from) != digest)
        abort();
    free(digest);
    // Read by offset or mapped, the descriptors stay where writing them
    // left them.
    if (lseek(fromFd, 0, SEEK_CUR) != static_cast<off_t>(from.size()) ||
        lseek(toFd, 0, SEEK_CUR) != static_cast<off_t>(to.size()))
        abort();

    // Sizes that disagree with each other are different without a read,
    // whatever the bytes.
    if (compare_file_contents(fromFd, from.size(), toFd, from.size() + 1, nullptr) == 0)
        abort();
    close(fromFd);
    close(toFd);
    return 0;
}
