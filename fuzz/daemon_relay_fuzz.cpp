// The relay's line cutter, fed one byte stream in the chunks the input
// chooses: the writes it makes to the output file concatenate to the
// stream, none is longer than the 4095 bytes the buffer holds, none is
// empty, each ends with a newline or holds none, and one without a newline
// before the end of the output fills the whole buffer (a line too long for
// it).
//
// Input: a byte that chooses how the stream is cut, then the stream.
// A sequenced-packet socket keeps each write a message of its own, so every
// write is seen with its length.
#include "daemon/relay.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int pipe_in[2] = {-1, -1};
int pieces[2] = {-1, -1};
size_t largest_chunk = LBUF_SIZE - 1;

std::string received;
bool at_end = false;

// One step's writes are drained before the next step, so the socket only
// ever holds what one read of at most largest_chunk bytes can produce.
void drain_pieces()
{
    char buffer[LBUF_SIZE + 1];
    for (;;) {
        ssize_t n = recv(pieces[0], buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EAGAIN)
                return;
            abort();
        }
        if (n == 0 || static_cast<size_t>(n) > LBUF_SIZE - 1)
            abort();
        bool endsLine = buffer[n - 1] == '\n';
        if (!endsLine && memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr)
            abort();
        if (!endsLine && !at_end && static_cast<size_t>(n) != LBUF_SIZE - 1)
            abort();
        received.append(buffer, static_cast<size_t>(n));
    }
}

// A 1-byte message costs about a kilobyte of socket buffer; one step emits at
// most one piece per byte it read, plus one.
void open_channels()
{
    if (pipe(pipe_in) != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pieces) != 0)
        abort();
    int wanted = 16 << 20;
    if (setsockopt(pieces[1], SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0)
        setsockopt(pieces[1], SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    int granted = 0;
    socklen_t length = sizeof granted;
    getsockopt(pieces[1], SOL_SOCKET, SO_SNDBUF, &granted, &length);
    largest_chunk = static_cast<size_t>(granted) / 2048;
    if (largest_chunk > LBUF_SIZE - 1)
        largest_chunk = LBUF_SIZE - 1;
    if (largest_chunk < 16)
        abort();
}

size_t queued_bytes(int fd)
{
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0)
        abort();
    return static_cast<size_t>(queued);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (pipe_in[0] < 0)
        open_channels();
    received.clear();
    at_end = false;
    // A fresh record for each input, as a new supervisor would start with.
    static Relay relay;
    relay = Relay{};
    relay.logpar = {.syslogPriority = 0, .outputFd = pieces[1]};

    // Chunk lengths follow from the first byte and the stream itself, so the
    // fuzzer can steer both; every chunk is written, then read by as many
    // steps as the relay needs to take it all.
    unsigned seed = data[0];
    const uint8_t *stream = data + 1;
    size_t length = size - 1;
    size_t offset = 0;
    while (offset < length) {
        seed = seed * 1103515245u + 12345u + stream[offset];
        size_t chunk = 1 + (seed >> 8) % (seed & 1 ? 64 : largest_chunk);
        if (chunk > length - offset)
            chunk = length - offset;
        if (write(pipe_in[1], stream + offset, chunk) != static_cast<ssize_t>(chunk))
            abort();
        offset += chunk;
        // The pipe holds the chunk whole; the relay reads it in steps of at
        // most 4095 bytes less what is pending.
        do {
            if (!listen_child(pipe_in[0], &relay))
                abort();
            drain_pieces();
        } while (queued_bytes(pipe_in[0]) > 0);
    }
    // The end of the output: a fresh pipe for the next input.
    close(pipe_in[1]);
    at_end = true;
    if (listen_child(pipe_in[0], &relay))
        abort();
    drain_pieces();
    close(pipe_in[0]);
    if (pipe(pipe_in) != 0)
        abort();
    if (received.size() != length || memcmp(received.data(), stream, length) != 0)
        abort();
    return 0;
}
