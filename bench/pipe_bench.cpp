// The store across processes, each measured beside its floor: the same
// reads and writes, one call per field, written as plainly as possible
// between two processes on two blocking pipes.
//
//   lookup_round_trip: shard_map_lookup of a present one-character key
//     (parent: 3 writes, 2 reads; worker: 3 reads, 2 writes).
//   insert_stream: 200,000 shard_map_insert calls of a one-character key
//     and a five-byte value (parent: 5 writes each; worker: 5 reads each),
//     timed until the worker has read them all (one lookup at the end).
//
// pipeshard is shard_map_create's pool (a list, a system call a field);
// pipeshard_coalesced is the same list with ShardMapOptions::coalesced: the
// parent writes each request with one call, and the worker reads through a
// buffer and writes each reply with one call.
//
// Each runs by turns with its floor (see paired.h). The floor_getppid contender
// adds the worker's one getppid per request to the floor's peer, to show what
// that check costs; floor_getppid_epoll also waits for each reply as the
// parent must, so that a dead worker cannot hang it (a non-blocking reply
// pipe, and a sleep in epoll_wait over it and the peer's pidfd). Times are
// per lookup and per insert.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>

#include "bench/bench_support.h"
#include "bench/paired.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

constexpr char kKey[] = "k";
constexpr char kValue[] = "Nixor";
constexpr std::uint64_t kValueLength = sizeof kValue - 1;
// "k" and its zero padding, as the parent sends it.
constexpr char kPaddedKey[9] = {'k'};
constexpr std::uint64_t kPaddedKeyLength = sizeof kPaddedKey;
constexpr int kStreamInserts = 200'000;

template <typename T>
bool read_exactly(int fd, T* data, std::uint64_t size) {
  return read(fd, data, size) == static_cast<ssize_t>(size);
}
template <typename T>
bool write_exactly(int fd, const T* data, std::uint64_t size) {
  return write(fd, data, size) == static_cast<ssize_t>(size);
}

// The worker's side with nothing around it: the reads of each request, one
// per field, and for a lookup the two writes of a five-byte reply.
template <bool kAskParent>
void floor_serve(int request_fd, int reply_fd) {
  char key[64];
  char value[64];
  for (;;) {
    if constexpr (kAskParent) benchmark::DoNotOptimize(getppid());
    RequestHeader header;
    if (!read_exactly(request_fd, &header, sizeof header)) return;
    std::uint64_t key_length = 0;
    if (header.op == OP_INSERT) {
      std::uint64_t value_length = 0;
      if (!read_exactly(request_fd, &key_length, 8) ||
          !read_exactly(request_fd, &value_length, 8) || key_length > sizeof key ||
          value_length > sizeof value || !read_exactly(request_fd, key, key_length) ||
          !read_exactly(request_fd, value, value_length)) {
        return;
      }
    } else if (header.op == OP_LOOKUP) {
      if (!read_exactly(request_fd, &key_length, 8) || key_length > sizeof key ||
          !read_exactly(request_fd, key, key_length) ||
          !write_exactly(reply_fd, &kValueLength, 8) ||
          !write_exactly(reply_fd, kValue, kValueLength)) {
        return;
      }
    }
  }
}

bool floor_insert(const FloorPeer& peer) {
  const RequestHeader header{OP_INSERT, 0, kPaddedKeyLength, kValueLength};
  const int fd = peer.request_fd;
  return write_exactly(fd, &header, sizeof header) && write_exactly(fd, &kPaddedKeyLength, 8) &&
         write_exactly(fd, &kValueLength, 8) && write_exactly(fd, kPaddedKey, kPaddedKeyLength) &&
         write_exactly(fd, kValue, kValueLength);
}

// read_exactly on a non-blocking end: where it would block, it sleeps in
// `watch`, an epoll instance over the end and the peer's pidfd, and tries again.
template <typename T>
bool read_watched(int fd, int watch, T* data, std::uint64_t size) {
  for (;;) {
    const ssize_t n = read(fd, data, size);
    if (n == static_cast<ssize_t>(size)) return true;
    if (n >= 0 || errno != EAGAIN) return false;
    epoll_event event;
    if (epoll_wait(watch, &event, 1, -1) != 1 || event.data.fd != fd) return false;
  }
}

// With `watch` (not -1), the reply is read as read_watched reads it.
bool floor_lookup(const FloorPeer& peer, int watch = -1) {
  const RequestHeader header{OP_LOOKUP, 0, kPaddedKeyLength, 0};
  char reply[64];
  std::uint64_t length = 0;
  const int fd = peer.request_fd;
  const auto read_reply_field = [&](auto* data, std::uint64_t size) {
    return watch < 0 ? read_exactly(peer.reply_fd, data, size)
                     : read_watched(peer.reply_fd, watch, data, size);
  };
  return write_exactly(fd, &header, sizeof header) && write_exactly(fd, &kPaddedKeyLength, 8) &&
         write_exactly(fd, kPaddedKey, kPaddedKeyLength) && read_reply_field(&length, 8) &&
         length == kValueLength && read_reply_field(reply, length);
}

// A floor peer that asks for its parent's id before each request, whose
// parent waits for replies as pipeshard's does: on a non-blocking reply pipe,
// sleeping in an epoll instance that also watches the peer's pidfd.
struct WatchedPeer {
  FloorPeer peer = floor_peer_spawn(floor_serve<true>);
  int pidfd = -1;
  int watch = -1;

  WatchedPeer() {
    if (peer.pid <= 0 || fcntl(peer.reply_fd, F_SETFL, O_NONBLOCK) != 0) return;
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, peer.pid, 0));
    watch = epoll_create1(EPOLL_CLOEXEC);
    epoll_event bytes{EPOLLIN, {.fd = peer.reply_fd}};
    epoll_event ended{EPOLLIN, {.fd = pidfd}};
    if (pidfd < 0 || watch < 0 || epoll_ctl(watch, EPOLL_CTL_ADD, peer.reply_fd, &bytes) != 0 ||
        epoll_ctl(watch, EPOLL_CTL_ADD, pidfd, &ended) != 0) {
      watch = -1;
    }
  }
  WatchedPeer(const WatchedPeer&) = delete;
  WatchedPeer& operator=(const WatchedPeer&) = delete;
  ~WatchedPeer() {
    floor_peer_release(peer);
    for (int fd : {pidfd, watch}) {
      if (fd >= 0) close(fd);
    }
  }
};

bool pipeshard_lookup(ShardMap* map) {
  const std::optional<ByteBuffer> reply = shard_map_lookup(map, kKey);
  return reply && reply->view() == kValue;
}

bool pipeshard_insert(ShardMap* map) { return shard_map_insert(map, kKey, kValue) == 1; }

// The contenders, each with a process of its own behind its pipes.
struct Peers {
  FloorPeer floor = floor_peer_spawn(floor_serve<false>);
  FloorPeer floor_getppid = floor_peer_spawn(floor_serve<true>);
  ShardMap* map = bench_pool_new(1);
  // The same list as `map`'s (shard_map_create's), moving runs.
  ShardMap* coalesced = bench_pool_new_with(1, /*indexed=*/false, /*coalesced=*/true);

  Peers() = default;
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;
  ~Peers() {
    floor_peer_release(floor);
    floor_peer_release(floor_getppid);
    release_pool(map);
    release_pool(coalesced);
  }
  bool ready() const {
    return floor.pid > 0 && floor_getppid.pid > 0 && map != nullptr && coalesced != nullptr;
  }
};

template <typename Operation>
std::function<bool()> repeat(int count, Operation operation) {
  return [count, operation] {
    for (int i = 0; i < count; ++i) {
      if (!operation()) return false;
    }
    return true;
  };
}

void lookup_round_trip(benchmark::State& state) {
  constexpr int kLookups = 200;
  Peers peers;
  WatchedPeer watched;
  if (!peers.ready() || watched.watch < 0 || !pipeshard_insert(peers.map) ||
      !pipeshard_insert(peers.coalesced)) {
    return state.SkipWithError("no peers");
  }
  run_paired(
      state,
      {{"floor", repeat(kLookups, [&] { return floor_lookup(peers.floor); })},
       {"floor_getppid", repeat(kLookups, [&] { return floor_lookup(peers.floor_getppid); })},
       {"floor_getppid_epoll",
        repeat(kLookups, [&] { return floor_lookup(watched.peer, watched.watch); })},
       {"pipeshard", repeat(kLookups, [&] { return pipeshard_lookup(peers.map); })},
       {"pipeshard_coalesced", repeat(kLookups, [&] { return pipeshard_lookup(peers.coalesced); })}},
      kLookups, benchmark::kMicrosecond);
}

// 200,000 inserts, then one lookup: its reply comes once every insert is read.
void insert_stream(benchmark::State& state) {
  Peers peers;
  if (!peers.ready()) return state.SkipWithError("no peers");
  const auto floor_stream = [](const FloorPeer& peer) {
    return repeat(kStreamInserts, [&peer] { return floor_insert(peer); })() && floor_lookup(peer);
  };
  run_paired(state,
             {{"floor", [&] { return floor_stream(peers.floor); }},
              {"floor_getppid", [&] { return floor_stream(peers.floor_getppid); }},
              {"pipeshard",
               [&] {
                 return repeat(kStreamInserts, [&] { return pipeshard_insert(peers.map); })() &&
                        pipeshard_lookup(peers.map);
               }},
              {"pipeshard_coalesced",
               [&] {
                 return repeat(kStreamInserts, [&] { return pipeshard_insert(peers.coalesced); })() &&
                        pipeshard_lookup(peers.coalesced);
               }}},
             static_cast<std::uint64_t>(kStreamInserts), benchmark::kNanosecond);
}

BENCHMARK(lookup_round_trip)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(insert_stream)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace pipeshard
