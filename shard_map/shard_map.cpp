#include "shard_map/shard_map.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <new>

#include "shard_map/key_hash.h"
#include "worker/pipe_io.h"
#include "worker/worker.h"

namespace {

// A pipe whose ends are closed again unless they are handed over with release().
struct OwnedPipe {
  int fds[2] = {-1, -1};

  OwnedPipe() = default;
  OwnedPipe(const OwnedPipe&) = delete;
  OwnedPipe& operator=(const OwnedPipe&) = delete;
  ~OwnedPipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }

  // Both ends start non-blocking; see worker_spawn.
  bool open() { return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }
  PipeEnds release() {
    const PipeEnds ends{fds[0], fds[1]};
    fds[0] = fds[1] = -1;
    return ends;
  }
};

// The parent's two ends are non-blocking, so that a wait on a worker can also
// watch its pidfd and end when the worker has died; the worker's own two ends
// block. The pipes are made non-blocking and the worker clears the flag on its
// ends (file status flags belong to each end alone), which keeps those two
// calls off the parent's path. O_NONBLOCK is the only status flag these ends
// carry, so clearing them all clears just that one.
bool set_blocking(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }

bool holds_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The first steps of every request: the padded key, the worker it routes to,
// and a header for `op` with the key's wire length (all other bytes zero).
struct RoutedRequest {
  WorkerHandle* worker;
  ByteBuffer padded_key;
  RequestHeader header;
};

// nullopt when the map is empty or has no shards, `key` holds a zero byte, the
// padded key cannot be allocated, or the chosen worker never started.
std::optional<RoutedRequest> route_request(ShardMap* map, std::string_view key, std::uint32_t op) {
  if (map == nullptr || map->shard_count == 0 || holds_zero_byte(key)) return std::nullopt;
  std::optional<ByteBuffer> padded_key = pad_key(key, KEY_UNIT);
  if (!padded_key) return std::nullopt;
  WorkerHandle* worker = map->workers[key_word_hash(padded_key->bytes()) % map->shard_count];
  if (worker == nullptr) return std::nullopt;
  RequestHeader header{};
  header.op = op;
  header.key_length = padded_key_length(key, KEY_UNIT);
  return RoutedRequest{worker, std::move(*padded_key), header};
}

bool read_reply(WorkerHandle& handle, std::optional<ByteBuffer>* reply) {
  // Made on the first lookup rather than at spawn, where its three system
  // calls would lengthen every start of the program, which makes no lookup.
  if (handle.reply_watch_fd < 0 && handle.pidfd >= 0) {
    handle.reply_watch_fd = pipe_read_watch_new(handle.reply_read_fd, handle.pidfd);
  }
  const PipePeer peer{handle.pidfd, handle.reply_watch_fd};
  std::uint64_t length = 0;
  if (!pipe_read_u64(handle.reply_read_fd, length, peer)) return false;
  *reply = byte_buffer_new(length);
  if (!*reply) {
    // Nowhere to keep it, but the next reply must still be read from its start.
    pipe_discard(handle.reply_read_fd, length, peer);
    return false;
  }
  return pipe_read_all(handle.reply_read_fd, (*reply)->bytes(), peer);
}

}  // namespace

WorkerHandle* worker_spawn() {
  std::unique_ptr<WorkerHandle> handle(new (std::nothrow) WorkerHandle{});
  if (!handle) return nullptr;
  OwnedPipe request;
  OwnedPipe reply;
  if (!request.open() || !reply.open()) return nullptr;

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Die with the parent even while blocked in a read. The parent may already
    // have died before this took effect: then nobody is left to serve.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
    if (!set_blocking(request.fds[0]) || !set_blocking(reply.fds[1])) _exit(0);
    worker_main(request.release(), reply.release(), parent);
  }

  const PipeEnds request_ends = request.release();
  const PipeEnds reply_ends = reply.release();
  *handle = WorkerHandle{
      .pid = pid,
      .request_read_fd = request_ends.read_fd,
      .request_write_fd = request_ends.write_fd,
      .reply_read_fd = reply_ends.read_fd,
      .reply_write_fd = reply_ends.write_fd,
      // The worker is our unreaped child, so its pid cannot have been reused.
      .pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)),
  };
  return handle.release();
}

ShardMap* shard_map_create(std::uint64_t count) {
  if (count == 0) return nullptr;
  std::unique_ptr<ShardMap> map(new (std::nothrow) ShardMap{});
  if (!map) return nullptr;
  map->workers = new (std::nothrow) WorkerHandle*[count]();
  if (map->workers == nullptr) return nullptr;
  for (std::uint64_t index = 0; index < count; ++index) {
    map->workers[index] = worker_spawn();
  }
  map->shard_count = count;
  return map.release();
}

bool shard_map_is_complete(const ShardMap* map) {
  if (map == nullptr) return false;
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    if (map->workers[index] == nullptr) return false;
  }
  return true;
}

bool send_request(WorkerHandle& handle, std::span<const char> padded_key,
                  std::string_view value, RequestHeader header,
                  std::optional<ByteBuffer>* reply) {
  const int fd = handle.request_write_fd;
  const PipePeer peer{handle.pidfd};
  if (!pipe_write_all(fd, {reinterpret_cast<const char*>(&header), sizeof header}, peer)) {
    return false;
  }
  switch (header.op) {
    case OP_INSERT:
      return pipe_write_u64(fd, header.key_length, peer) &&
             pipe_write_u64(fd, header.value_length, peer) &&
             pipe_write_all(fd, padded_key.first(header.key_length), peer) &&
             pipe_write_all(fd, value.substr(0, header.value_length), peer);
    case OP_LOOKUP:
      return pipe_write_u64(fd, header.key_length, peer) &&
             pipe_write_all(fd, padded_key.first(header.key_length), peer) &&
             read_reply(handle, reply);
    default:
      return true;
  }
}

int shard_map_insert(ShardMap* map, std::string_view key, std::string_view value) {
  if (holds_zero_byte(value)) return 0;
  std::optional<RoutedRequest> request = route_request(map, key, OP_INSERT);
  if (!request) return 0;
  request->header.value_length = value.size();
  return send_request(*request->worker, request->padded_key.bytes(), value, request->header,
                      nullptr)
             ? 1
             : 0;
}

std::optional<ByteBuffer> shard_map_lookup(ShardMap* map, std::string_view key) {
  std::optional<RoutedRequest> request = route_request(map, key, OP_LOOKUP);
  if (!request) return std::nullopt;
  std::optional<ByteBuffer> reply;
  if (!send_request(*request->worker, request->padded_key.bytes(), {}, request->header, &reply)) {
    return std::nullopt;
  }
  return reply;
}
