// The only code that moves bytes through the pipes. Both ends of every pipe
// use these helpers, so a field always arrives whole or not at all.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pipeshard {

// The process at the far end of a pipe, watched while a helper waits on a
// non-blocking end, so that the wait gives up once that process has ended.
// `pidfd` refers to it. Without a pidfd, `pid` (when not 0) names it as a
// child of this process, and the wait looks in on it between slices of
// PIPE_CHILD_CHECK_MS; with neither, a wait lasts until the end is ready.
// `read_watch` is -1 or an epoll instance from pipe_read_watch_new for the end
// being read and this pidfd: read waits then sleep in it.
// `deadline_ns` (CLOCK_MONOTONIC nanoseconds, -1 for none) bounds every wait
// of a call, and a non-zero `*cancel` (set by a signal handler installed
// without SA_RESTART, which interrupts the wait) ends it at once.
// `read_spin_ns` (0 for none): a read that finds a non-blocking end empty
// tries again for up to this long before it sleeps, once per call. Worth it
// only where the peer runs on another CPU at the same time and answers within
// the spin: a sleeping reader's wakeup then costs more than the spin (see
// bench/pool_bench.cpp, lookups, unpinned); where both share one CPU the
// spin only delays the peer. `read_spin`, when set, is the record by which
// the spin backs off while it does not pay (see detail::ReadSpin).
namespace detail {
struct ReadSpin;
}
struct PipePeer {
  int pidfd = -1;
  int read_watch = -1;
  pid_t pid = 0;
  std::int64_t deadline_ns = -1;
  const volatile std::sig_atomic_t* cancel = nullptr;
  std::int64_t read_spin_ns = 0;
  detail::ReadSpin* read_spin = nullptr;
};

namespace detail {

// How a reader's spins have fared lately, kept from one wait to the next by
// whoever waits on the same peer. A spin that sees the bytes arrive is a hit;
// one that runs out is a miss, after which the next `skip` waits sleep at
// once: 1 after a first miss, twice as many after each further one, up to
// READ_SPIN_SKIP_MAX, and none again after a hit. A spin only pays while the
// peer runs on another CPU and answers within it; when busy processes beside
// it keep the peer waiting for a CPU, a spin mostly runs out and takes the
// CPU that the peer (or they) could use (bench/pool_bench.cpp,
// lookup_loaded): the spin then costs one miss per READ_SPIN_SKIP_MAX waits,
// and on a quiet machine it hits and keeps spinning.
struct ReadSpin {
  std::uint32_t skip = 0;     // Waits still to sleep without spinning.
  std::uint32_t backoff = 0;  // What the last miss set `skip` to; 0 after a hit.
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t skipped = 0;  // Waits that slept without spinning.
};
inline constexpr std::uint32_t READ_SPIN_SKIP_MAX = 1024;

}  // namespace detail

inline constexpr int PIPE_CHILD_CHECK_MS = 10;

enum class PipeStatus : std::uint8_t {
  OK,
  CLOSED,     // End-of-file: the other side is gone for good.
  PEER_GONE,  // The peer ended while the pipe had nothing for us / no room.
  TIMED_OUT,  // The deadline passed, or the wait was cancelled.
  FAILED,     // An error that cannot be retried.
};

// What a transfer came to, and how many bytes it moved before that.
struct PipeResult {
  PipeStatus status = PipeStatus::OK;
  std::size_t done = 0;
  explicit operator bool() const { return status == PipeStatus::OK; }
};

// The current CLOCK_MONOTONIC time in nanoseconds.
std::int64_t pipe_clock_ns();

// Returns an epoll instance (close-on-exec, not below descriptor 3) that
// watches `read_fd` for bytes and `pidfd` for the end of its process, or -1
// when it cannot be made. Sleeping in it costs less than polling the two
// descriptors afresh each time (bench/pipe_bench.cpp, lookup_round_trip).
int pipe_read_watch_new(int read_fd, int pidfd);

// Reads exactly data.size() bytes from `fd`, finishing short reads and
// retrying EINTR. When `fd` is non-blocking, waits for bytes; with a peer,
// that wait also gives up once the peer has ended and no byte is waiting, and
// at the peer's deadline. Anything but OK leaves a prefix of `data` filled
// (`done` bytes) and the stream out of step.
PipeResult pipe_read_all(int fd, std::span<char> data, PipePeer peer = {});

// Reads what one read gives, at least one byte and at most data.size(), from
// `fd`, retrying EINTR; when `fd` is non-blocking, waits for bytes as
// pipe_read_all does (with its spin). `done` is the count read; CLOSED at
// end-of-file, with none. REQUIRES: !data.empty().
PipeResult pipe_read_some(int fd, std::span<char> data, PipePeer peer = {});

// For a side that keeps transfers to many pipes going at once and waits on
// them together (pipe_wait_ready): moves what the non-blocking `fd` gives or
// takes now, with one call and without waiting (EINTR retried). OK with
// `done` bytes, 0 when the pipe is empty, or full; CLOSED at end-of-file (a
// read) or with no reader left (a write); FAILED on any other error.
PipeResult pipe_read_now(int fd, std::span<char> data);
PipeResult pipe_write_now(int fd, std::span<const char> data);

// pipe_write_now for a run of pieces that go out one after another: one
// writev (a write where there is one piece) of as many as `pieces` holds.
PipeResult pipe_write_now(int fd, std::span<const iovec> pieces);

// pipe_read_now, but where the pipe is empty it tries again for as long as
// `peer`'s spin allows (read_spin_ns, backed off through `read_spin`; see
// PipePeer) before it gives up: OK with 0 bytes then. For a reader that
// expects an answer from a peer awake on another CPU.
PipeResult pipe_read_spinning(int fd, std::span<char> data, const PipePeer& peer);

// Waits until one of `fds` is ready for its events (their `revents` say
// which), or `nap_ns` has passed (-1: no nap), or `peer`'s deadline or cancel
// flag ends the wait (the peer's descriptors are not watched here: put its
// pidfd among `fds`). Where `peer.read_watch` is an epoll instance that
// watches exactly `fds` (pipe_read_watch_new), the wait sleeps in it rather
// than polling them afresh. OK when something is ready or the nap is over;
// TIMED_OUT; FAILED. A signal only ends the wait through the cancel flag.
PipeStatus pipe_wait_ready(std::span<pollfd> fds, std::int64_t nap_ns, const PipePeer& peer);

// Writes all of `data` to `fd`, with the same retries and failures as
// pipe_read_all; `done` bytes were written.
//
// When a non-blocking `fd` is full and there is a peer, the write waits by
// napping on the peer's pidfd and trying again, never by polling the pipe:
// once anything has polled a pipe, the kernel wakes its reader at every write
// into it rather than only at a write into an empty pipe, and on a busy pipe
// those wakeups cost a context switch every few requests for as long as the
// pipe lives. A dead peer still ends the wait at once. A nap after which the
// reader took bytes is followed by a shorter one (down to
// PIPE_WRITE_NAP_MIN_NS: a field larger than the pipe drains at the speed of
// memory); a nap after which it took none by a longer one (up to
// PIPE_WRITE_NAP_MAX_NS), so that a writer stuck behind a stopped reader
// costs next to no CPU. The kernel adds its timer slack to each nap.
PipeResult pipe_write_all(int fd, std::span<const char> data, PipePeer peer = {});
inline constexpr long PIPE_WRITE_NAP_NS = 100'000;

inline constexpr long PIPE_WRITE_NAP_MIN_NS = 10'000;
inline constexpr long PIPE_WRITE_NAP_MAX_NS = 100'000'000;

// Writes every byte of `pieces`, in order, as one stream (writev, as many
// pieces a call as the kernel takes), with pipe_write_all's retries, waits and
// failures; `done` counts the bytes written.
PipeResult pipe_write_gather(int fd, std::span<const std::span<const char>> pieces, PipePeer peer = {});

// One 64-bit length field in native byte order.
PipeResult pipe_read_u64(int fd, std::uint64_t& value, PipePeer peer = {});
PipeResult pipe_write_u64(int fd, std::uint64_t value, PipePeer peer = {});

// True when `pid`, a child of this process, has ended (or is no child of ours
// any more: someone reaped it). Leaves a zombie unreaped.
bool pipe_child_has_ended(pid_t pid);

// Returns `fd` itself when it is 3 or above; otherwise a close-on-exec copy
// of it at 3 or above, closing `fd` (-1, with `fd` closed, when no copy can
// be had). A descriptor made while 0, 1 or 2 is closed takes that number,
// and code that writes to standard error or reads standard input would then
// reach a pipe.
int pipe_fd_above_stdio(int fd);

}  // namespace pipeshard
