// The only code that moves bytes through the pipes. Both ends of every pipe
// use these helpers, so a field always arrives whole or not at all.
#pragma once

#include <cstdint>
#include <span>

// Reads exactly data.size() bytes from `fd`, finishing short reads and
// retrying EINTR. When `fd` is non-blocking, waits for it with poll; if
// `peer_pidfd` is not -1, that wait also gives up once the process behind the
// pidfd has ended and no byte is waiting.
// Returns true when every byte arrived; false on end-of-file, on an error that
// cannot be retried, or on a dead peer. On false, a prefix of `data` may have
// been filled and the stream is out of step.
bool pipe_read_all(int fd, std::span<char> data, int peer_pidfd = -1);

// Writes all of `data` to `fd`, with the same retries, waits and failures as
// pipe_read_all. On false, a prefix may have been written.
bool pipe_write_all(int fd, std::span<const char> data, int peer_pidfd = -1);

// Reads and drops exactly `count` bytes, in bounded chunks, so the stream stays
// in step when there is nowhere to keep them. Same results as pipe_read_all.
bool pipe_discard(int fd, std::uint64_t count, int peer_pidfd = -1);

// One 64-bit length field in native byte order.
bool pipe_read_u64(int fd, std::uint64_t& value, int peer_pidfd = -1);
bool pipe_write_u64(int fd, std::uint64_t value, int peer_pidfd = -1);
