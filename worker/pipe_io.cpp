#include "worker/pipe_io.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Polls `fd` for `events`, and `peer_pidfd` when it is not -1. Returns true
// once `fd` is ready; false when the peer has ended while `fd` stayed idle, or
// when poll itself fails.
bool wait_polled(int fd, short events, int peer_pidfd) {
  pollfd fds[2] = {{fd, events, 0}, {peer_pidfd, POLLIN, 0}};
  const nfds_t count = peer_pidfd >= 0 ? 2 : 1;
  for (;;) {
    const int ready = poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Bytes already in the pipe still count after the peer has gone.
    if (fds[0].revents != 0) return true;
    if (count == 2 && fds[1].revents != 0) return false;
  }
}

// Waits until `fd` has bytes; false when the peer has ended first, or when the
// wait itself fails.
bool wait_readable(int fd, PipePeer peer) {
  if (peer.read_watch < 0) return wait_polled(fd, POLLIN, peer.pidfd);
  for (;;) {
    epoll_event events[2];
    const int ready = epoll_wait(peer.read_watch, events, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.fd == fd) return true;  // Bytes still count after the peer has gone.
    }
    if (ready > 0) return false;
  }
}

// Waits before the next try at writing to a full `fd`: polls it when there is
// no peer, and otherwise naps `nap_ns` on the peer's pidfd (see
// pipe_write_all). True when the write should be tried again; false when the
// peer has ended or the wait fails.
bool wait_writable(int fd, PipePeer peer, long nap_ns) {
  if (peer.pidfd < 0) return wait_polled(fd, POLLOUT, -1);
  pollfd ended{peer.pidfd, POLLIN, 0};
  const timespec nap{0, nap_ns};
  const int ready = ppoll(&ended, 1, &nap, nullptr);
  // A nap cut short by a signal is as good as a whole one: try again.
  return ready == 0 || (ready < 0 && errno == EINTR);
}

}  // namespace

int pipe_read_watch_new(int read_fd, int pidfd) {
  const int watch = epoll_create1(EPOLL_CLOEXEC);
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

bool pipe_read_all(int fd, std::span<char> data, PipePeer peer) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;  // End-of-file: the other side is gone for good.
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_readable(fd, peer)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool pipe_write_all(int fd, std::span<const char> data, PipePeer peer) {
  std::size_t done = 0;
  long nap_ns = PIPE_WRITE_NAP_NS;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;  // A pipe never takes nothing; do not spin on it.
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_writable(fd, peer, nap_ns)) return false;
      nap_ns = std::max(nap_ns / 2, PIPE_WRITE_NAP_MIN_NS);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool pipe_discard(int fd, std::uint64_t count, PipePeer peer) {
  char scratch[64 * 1024];
  while (count > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
    if (!pipe_read_all(fd, {scratch, chunk}, peer)) return false;
    count -= chunk;
  }
  return true;
}

bool pipe_read_u64(int fd, std::uint64_t& value, PipePeer peer) {
  char bytes[sizeof value];
  if (!pipe_read_all(fd, bytes, peer)) return false;
  std::memcpy(&value, bytes, sizeof value);
  return true;
}

bool pipe_write_u64(int fd, std::uint64_t value, PipePeer peer) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return pipe_write_all(fd, bytes, peer);
}
