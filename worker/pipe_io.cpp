#include "worker/pipe_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Blocks until `fd` is ready for `events`. Returns false when the peer behind
// `peer_pidfd` has ended while `fd` stayed idle, or when poll itself fails.
bool wait_ready(int fd, short events, int peer_pidfd) {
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

}  // namespace

bool pipe_read_all(int fd, std::span<char> data, int peer_pidfd) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = read(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;  // End-of-file: the other side is gone for good.
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLIN, peer_pidfd)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool pipe_write_all(int fd, std::span<const char> data, int peer_pidfd) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return false;  // A pipe never takes nothing; do not spin on it.
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_ready(fd, POLLOUT, peer_pidfd)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool pipe_discard(int fd, std::uint64_t count, int peer_pidfd) {
  char scratch[64 * 1024];
  while (count > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
    if (!pipe_read_all(fd, {scratch, chunk}, peer_pidfd)) return false;
    count -= chunk;
  }
  return true;
}

bool pipe_read_u64(int fd, std::uint64_t& value, int peer_pidfd) {
  char bytes[sizeof value];
  if (!pipe_read_all(fd, bytes, peer_pidfd)) return false;
  std::memcpy(&value, bytes, sizeof value);
  return true;
}

bool pipe_write_u64(int fd, std::uint64_t value, int peer_pidfd) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return pipe_write_all(fd, bytes, peer_pidfd);
}
