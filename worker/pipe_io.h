// The only code that moves bytes through the pipes. Both ends of every pipe
// use these helpers, so a field always arrives whole or not at all.
#pragma once

#include <cstdint>
#include <span>

// The process at the far end of a pipe, watched while a helper waits on a
// non-blocking end, so that the wait gives up once that process has ended.
// `pidfd` refers to it; -1 watches nobody, and a wait then lasts until the end
// is ready. `read_watch` is -1 or an epoll instance from pipe_read_watch_new
// for the end being read and this pidfd: read waits then sleep in it.
struct PipePeer {
  int pidfd = -1;
  int read_watch = -1;
};

// Returns an epoll instance (close-on-exec) that watches `read_fd` for bytes
// and `pidfd` for the end of its process, or -1 when it cannot be made.
// Sleeping in it costs less than polling the two descriptors afresh each time
// (about half a context switch less per lookup, as measured).
int pipe_read_watch_new(int read_fd, int pidfd);

// Reads exactly data.size() bytes from `fd`, finishing short reads and
// retrying EINTR. When `fd` is non-blocking, waits for bytes; with a peer,
// that wait also gives up once the peer has ended and no byte is waiting.
// Returns true when every byte arrived; false on end-of-file, on an error that
// cannot be retried, or on a dead peer. On false, a prefix of `data` may have
// been filled and the stream is out of step.
bool pipe_read_all(int fd, std::span<char> data, PipePeer peer = {});

// Writes all of `data` to `fd`, with the same retries and failures as
// pipe_read_all. On false, a prefix may have been written.
//
// When a non-blocking `fd` is full and there is a peer, the write waits by
// napping on the peer's pidfd (PIPE_WRITE_NAP_NS at a time) and trying again,
// never by polling the pipe: once anything has polled a pipe, the kernel wakes
// its reader at every write into it rather than only at a write into an empty
// pipe, and on a busy pipe those wakeups cost a context switch every few
// requests for as long as the pipe lives. A dead peer still ends the wait at
// once, and a nap is short beside the time a reader takes to drain a full
// pipe of small requests, so the reader does not run dry meanwhile. A field
// that must wait more than once is larger than the pipe, and its reader
// drains the pipe at the speed of memory: each further nap in the same call
// is half the one before, down to PIPE_WRITE_NAP_MIN_NS (the kernel adds its
// timer slack, 50 us by default, to each).
bool pipe_write_all(int fd, std::span<const char> data, PipePeer peer = {});
inline constexpr long PIPE_WRITE_NAP_NS = 100'000;
inline constexpr long PIPE_WRITE_NAP_MIN_NS = 10'000;

// Reads and drops exactly `count` bytes, in bounded chunks, so the stream stays
// in step when there is nowhere to keep them. Same results as pipe_read_all.
bool pipe_discard(int fd, std::uint64_t count, PipePeer peer = {});

// One 64-bit length field in native byte order.
bool pipe_read_u64(int fd, std::uint64_t& value, PipePeer peer = {});
bool pipe_write_u64(int fd, std::uint64_t value, PipePeer peer = {});
