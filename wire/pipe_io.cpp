#include "wire/pipe_io.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace pipeshard {

namespace {

enum class Wait : std::uint8_t { READY, PEER_GONE, TIMED_OUT, FAILED };

PipeStatus status_of(Wait wait) {
  switch (wait) {
    case Wait::READY:
      return PipeStatus::OK;
    case Wait::PEER_GONE:
      return PipeStatus::PEER_GONE;
    case Wait::TIMED_OUT:
      return PipeStatus::TIMED_OUT;
    case Wait::FAILED:
      return PipeStatus::FAILED;
  }
  return PipeStatus::FAILED;
}

bool cancelled(const PipePeer& peer) { return peer.cancel != nullptr && *peer.cancel != 0; }

// Milliseconds a wait may last: -1 for no limit, else what is left of the
// deadline rounded up (0 once it has passed), at most `slice_ms` when that is
// not -1.
int wait_ms(const PipePeer& peer, int slice_ms) {
  int ms = slice_ms;
  if (peer.deadline_ns >= 0) {
    const std::int64_t left_ns = peer.deadline_ns - pipe_clock_ns();
    // Rounded up without adding first: a deadline may lie at the clock's end.
    const std::int64_t left_ms = left_ns <= 0 ? 0 : left_ns / 1'000'000 + (left_ns % 1'000'000 != 0);
    const int capped = static_cast<int>(std::min<std::int64_t>(left_ms, 1 << 30));
    ms = ms < 0 ? capped : std::min(ms, capped);
  }
  return ms;
}

bool past_deadline(const PipePeer& peer) {
  return peer.deadline_ns >= 0 && pipe_clock_ns() >= peer.deadline_ns;
}

// Polls `fd` for `events`, and the peer's pidfd when there is one (or looks
// in on its pid between slices). READY once `fd` is ready.
Wait wait_polled(int fd, short events, const PipePeer& peer) {
  pollfd fds[2] = {{fd, events, 0}, {peer.pidfd, POLLIN, 0}};
  const nfds_t count = peer.pidfd >= 0 ? 2 : 1;
  const int slice_ms = peer.pidfd < 0 && peer.pid > 0 ? PIPE_CHILD_CHECK_MS : -1;
  for (;;) {
    if (cancelled(peer)) return Wait::TIMED_OUT;
    const int ms = wait_ms(peer, slice_ms);
    const int ready = poll(fds, count, ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::FAILED;
    }
    // Bytes already in the pipe still count after the peer has gone.
    if (ready > 0 && fds[0].revents != 0) return Wait::READY;
    if (count == 2 && fds[1].revents != 0) return Wait::PEER_GONE;
    if (ready == 0) {
      if (past_deadline(peer)) return Wait::TIMED_OUT;
      if (peer.pidfd < 0 && peer.pid > 0 && pipe_child_has_ended(peer.pid)) {
        return Wait::PEER_GONE;
      }
    }
  }
}

// Waits until `fd` has bytes.
Wait wait_readable(int fd, const PipePeer& peer) {
  if (peer.read_watch < 0) return wait_polled(fd, POLLIN, peer);
  for (;;) {
    if (cancelled(peer)) return Wait::TIMED_OUT;
    epoll_event events[2];
    const int ready = epoll_wait(peer.read_watch, events, 2, wait_ms(peer, -1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::FAILED;
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == fd) return Wait::READY;  // Bytes still count after the peer has gone.
    }
    if (ready > 0) return Wait::PEER_GONE;
    if (past_deadline(peer)) return Wait::TIMED_OUT;
  }
}

// Waits before the next try at writing to a full `fd`: polls it when there is
// no peer, and otherwise naps `nap_ns` (see pipe_write_all). READY when the
// write should be tried again.
Wait wait_writable(int fd, const PipePeer& peer, long nap_ns) {
  if (peer.pidfd < 0 && peer.pid <= 0) return wait_polled(fd, POLLOUT, peer);
  if (cancelled(peer)) return Wait::TIMED_OUT;
  if (peer.deadline_ns >= 0) {
    const std::int64_t left_ns = peer.deadline_ns - pipe_clock_ns();
    if (left_ns <= 0) return Wait::TIMED_OUT;
    nap_ns = static_cast<long>(std::min<std::int64_t>(nap_ns, left_ns));
  }
  const timespec nap{nap_ns / 1'000'000'000, nap_ns % 1'000'000'000};
  if (peer.pidfd < 0) {
    // A nap cut short by a signal is as good as a whole one: try again.
    nanosleep(&nap, nullptr);
    return pipe_child_has_ended(peer.pid) ? Wait::PEER_GONE : Wait::READY;
  }
  pollfd ended{peer.pidfd, POLLIN, 0};
  const int ready = ppoll(&ended, 1, &nap, nullptr);
  if (ready > 0) return Wait::PEER_GONE;
  if (ready < 0 && errno != EINTR) return Wait::FAILED;
  return Wait::READY;
}

}  // namespace

std::int64_t pipe_clock_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool pipe_child_has_ended(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // ECHILD: reaped by someone else, or never ours.
  }
  return info.si_pid != 0;
}

int pipe_fd_above_stdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

int pipe_read_watch_new(int read_fd, int pidfd) {
  const int watch = pipe_fd_above_stdio(epoll_create1(EPOLL_CLOEXEC));
  if (watch < 0) return -1;
  epoll_event bytes{};
  bytes.events = EPOLLIN;
  bytes.data.fd = read_fd;
  epoll_event ended{};
  ended.events = EPOLLIN;
  ended.data.fd = pidfd;
  if (epoll_ctl(watch, EPOLL_CTL_ADD, read_fd, &bytes) != 0 ||
      epoll_ctl(watch, EPOLL_CTL_ADD, pidfd, &ended) != 0) {
    close(watch);
    return -1;
  }
  return watch;
}

namespace {

// The spin of one read call (see PipePeer::read_spin_ns): at its first empty
// read it spins, unless the record says to skip it; the spin is over once
// bytes come or its time is up.
class ReadSpinner {
 public:
  explicit ReadSpinner(const PipePeer& peer)
      : peer_(peer), state_(peer.read_spin_ns > 0 ? State::NOT_YET : State::OVER) {}

  // Bytes came.
  void got_bytes() {
    if (state_ != State::SPINNING) return;
    state_ = State::OVER;
    if (peer_.read_spin != nullptr) {
      ++peer_.read_spin->hits;
      peer_.read_spin->backoff = 0;
    }
  }

  // The pipe was empty: true to try it again at once, false to sleep.
  bool try_again() {
    if (state_ == State::NOT_YET) {
      detail::ReadSpin* record = peer_.read_spin;
      if (record != nullptr && record->skip > 0) {
        --record->skip;
        ++record->skipped;
        state_ = State::OVER;
      } else {
        state_ = State::SPINNING;
        end_ns_ = pipe_clock_ns() + peer_.read_spin_ns;
        if (peer_.deadline_ns >= 0) end_ns_ = std::min(end_ns_, peer_.deadline_ns);
      }
    }
    if (state_ != State::SPINNING) return false;
    if (cancelled(peer_)) {
      state_ = State::OVER;  // No miss: the wait ends at once.
      return false;
    }
    if (pipe_clock_ns() < end_ns_) return true;
    state_ = State::OVER;
    if (detail::ReadSpin* record = peer_.read_spin; record != nullptr) {
      ++record->misses;
      record->backoff =
          std::min(std::max(2 * record->backoff, std::uint32_t{1}), detail::READ_SPIN_SKIP_MAX);
      record->skip = record->backoff;
    }
    return false;
  }

 private:
  enum class State : std::uint8_t { NOT_YET, SPINNING, OVER };
  const PipePeer& peer_;
  State state_;
  std::int64_t end_ns_ = 0;
};

}  // namespace

PipeResult pipe_read_all(int fd, std::span<char> data, PipePeer peer) {
  std::size_t done = 0;
  ReadSpinner spin(peer);
  while (done < data.size()) {
    const ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      spin.got_bytes();
    } else if (n == 0) {
      return {PipeStatus::CLOSED, done};
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (spin.try_again()) continue;
      const Wait wait = wait_readable(fd, peer);
      if (wait != Wait::READY) return {status_of(wait), done};
    } else if (errno != EINTR) {
      return {PipeStatus::FAILED, done};
    } else if (cancelled(peer)) {
      return {PipeStatus::TIMED_OUT, done};
    }
  }
  return {PipeStatus::OK, done};
}

PipeResult pipe_read_some(int fd, std::span<char> data, PipePeer peer) {
  ReadSpinner spin(peer);
  if (peer.read_wait_first && peer.read_spin_ns == 0) {
    const Wait wait = wait_readable(fd, peer);
    if (wait != Wait::READY) return {status_of(wait), 0};
  }
  for (;;) {
    const ssize_t n = read(fd, data.data(), data.size());
    if (n > 0) {
      spin.got_bytes();
      return {PipeStatus::OK, static_cast<std::size_t>(n)};
    }
    if (n == 0) return {PipeStatus::CLOSED, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (spin.try_again()) continue;
      const Wait wait = wait_readable(fd, peer);
      if (wait != Wait::READY) return {status_of(wait), 0};
    } else if (errno != EINTR) {
      return {PipeStatus::FAILED, 0};
    } else if (cancelled(peer)) {
      return {PipeStatus::TIMED_OUT, 0};
    }
  }
}

PipeResult pipe_read_now(int fd, std::span<char> data) {
  for (;;) {
    const ssize_t n = read(fd, data.data(), data.size());
    if (n > 0) return {PipeStatus::OK, static_cast<std::size_t>(n)};
    if (n == 0) return {PipeStatus::CLOSED, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {PipeStatus::OK, 0};
    if (errno != EINTR) return {PipeStatus::FAILED, 0};
  }
}

PipeResult pipe_write_now(int fd, std::span<const char> data) {
  for (;;) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) return {PipeStatus::OK, static_cast<std::size_t>(n)};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {PipeStatus::OK, 0};
    if (errno == EPIPE) return {PipeStatus::CLOSED, 0};
    if (errno != EINTR) return {PipeStatus::FAILED, 0};
  }
}

PipeStatus pipe_wait_ready(std::span<pollfd> fds, std::int64_t nap_ns, const PipePeer& peer) {
  for (;;) {
    if (cancelled(peer)) return PipeStatus::TIMED_OUT;
    std::int64_t wait_ns = nap_ns;
    if (peer.deadline_ns >= 0) {
      const std::int64_t left_ns = peer.deadline_ns - pipe_clock_ns();
      if (left_ns <= 0) return PipeStatus::TIMED_OUT;
      wait_ns = wait_ns < 0 ? left_ns : std::min(wait_ns, left_ns);
    }
    const timespec limit{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
    const int ready = ppoll(fds.data(), fds.size(), wait_ns < 0 ? nullptr : &limit, nullptr);
    if (ready > 0) return PipeStatus::OK;
    if (ready < 0 && errno != EINTR) return PipeStatus::FAILED;
    if (ready == 0 && wait_ns == nap_ns) return PipeStatus::OK;  // The nap is over.
  }
}

namespace {

// pipe_write_gather with room for `iov.size()` pieces a call.
PipeResult write_pieces(int fd, std::span<const std::span<const char>> pieces, const PipePeer& peer,
                        std::span<iovec> iov) {
  std::size_t next = 0;  // The first piece not wholly written...
  std::size_t into = 0;  // ...and how much of it was.
  std::size_t done = 0;
  std::size_t done_at_nap = 0;
  long nap_ns = PIPE_WRITE_NAP_NS;
  bool napped = false;
  for (;;) {
    while (next < pieces.size() && into == pieces[next].size()) {
      ++next;
      into = 0;
    }
    if (next == pieces.size()) return {PipeStatus::OK, done};
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < iov.size(); ++i) {
      const std::span<const char> piece = pieces[i].subspan(i == next ? into : 0);
      if (!piece.empty()) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
    // One piece goes with write, which is what a reader of strace expects.
    const ssize_t n = count == 1 ? write(fd, iov[0].iov_base, iov[0].iov_len)
                                 : writev(fd, iov.data(), static_cast<int>(count));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
        const std::size_t step = std::min(left, pieces[next].size() - into);
        into += step;
        left -= step;
        if (into == pieces[next].size()) {
          ++next;
          into = 0;
        }
      }
    } else if (n == 0) {
      return {PipeStatus::FAILED, done};  // A pipe never takes nothing; do not spin on it.
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (napped) {
        nap_ns = done > done_at_nap ? std::max(nap_ns / 2, PIPE_WRITE_NAP_MIN_NS)
                                    : std::min(nap_ns * 2, PIPE_WRITE_NAP_MAX_NS);
      }
      const Wait wait = wait_writable(fd, peer, nap_ns);
      if (wait != Wait::READY) return {status_of(wait), done};
      napped = true;
      done_at_nap = done;
    } else if (errno != EINTR) {
      return {PipeStatus::FAILED, done};
    } else if (cancelled(peer)) {
      return {PipeStatus::TIMED_OUT, done};
    }
  }
}

}  // namespace

PipeResult pipe_write_all(int fd, std::span<const char> data, PipePeer peer) {
  const std::span<const char> pieces[] = {data};
  iovec iov[1];
  return write_pieces(fd, pieces, peer, iov);
}

PipeResult pipe_write_gather(int fd, std::span<const std::span<const char>> pieces, PipePeer peer) {
  std::array<iovec, IOV_MAX> iov;
  return write_pieces(fd, pieces, peer, iov);
}

PipeResult pipe_discard(int fd, std::uint64_t count, PipePeer peer) {
  char scratch[64 * 1024];
  std::size_t done = 0;
  while (count > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
    const PipeResult result = pipe_read_all(fd, {scratch, chunk}, peer);
    done += result.done;
    if (!result) return {result.status, done};
    count -= chunk;
  }
  return {PipeStatus::OK, done};
}

PipeResult pipe_read_u64(int fd, std::uint64_t& value, PipePeer peer) {
  char bytes[sizeof value];
  const PipeResult result = pipe_read_all(fd, bytes, peer);
  if (result) std::memcpy(&value, bytes, sizeof value);
  return result;
}

PipeResult pipe_write_u64(int fd, std::uint64_t value, PipePeer peer) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return pipe_write_all(fd, bytes, peer);
}

}  // namespace pipeshard
