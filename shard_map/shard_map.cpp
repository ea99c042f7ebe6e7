#include "shard_map/shard_map.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <new>
#include <optional>

#include "shard_map/shard_map_internal.h"
#include "wire/key_hash.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"
#include "worker/worker.h"

namespace pipeshard {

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

  // Both ends start non-blocking (see worker_spawn), and neither takes the
  // place of a closed standard descriptor.
  bool open() {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    for (int& fd : fds) fd = pipe_fd_above_stdio(fd);
    return fds[0] >= 0 && fds[1] >= 0;
  }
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

// This process's id, kept without a system call per request: a fork through
// the C library runs the handler below in the child.
constinit pid_t g_this_process = 0;
void note_forked_child() { g_this_process = getpid(); }

bool on_main_thread() { return gettid() == getpid(); }

// Holds the pool's one call slot for the length of a request.
class CallSlot {
 public:
  explicit CallSlot(ShardMap& map) : in_call_(map.in_call) {
    taken_ = in_call_.exchange(1, std::memory_order_acquire) == 0;
  }
  ~CallSlot() {
    if (taken_) in_call_.store(0, std::memory_order_release);
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic_ref<std::uint32_t> in_call_;
  bool taken_;
};

// Keys shorter than this are padded inside the request, on the caller's
// stack, rather than on the heap: the parent's first write to a heap page
// after the forks costs a copy-on-write fault (bench/run, the whole job).
constexpr std::size_t kInlineKeyBytes = 56;

// The first steps of every request: the padded key, the worker it routes to,
// and a header for `op` with the key's wire length (all other bytes zero).
struct RoutedRequest {
  ShardError error = ShardError::NONE;
  std::uint64_t shard = 0;
  WorkerHandle* worker = nullptr;
  RequestHeader header{};
  ByteBuffer heap_key;  // The padded key, when the key is too long to be inline.
  std::size_t inline_size = 0;
  std::array<char, kInlineKeyBytes + KEY_UNIT> inline_key;

  std::span<const char> padded_key() const {
    if (heap_key.data) return heap_key.bytes();
    return {inline_key.data(), inline_size};
  }
};

// REQUIRES: entry_error(map, key) is NONE.
RoutedRequest route_request(const ShardMap* map, std::string_view key, RequestOp op) {
  RoutedRequest request;
  if (map->shard_count == 0) {
    request.error = ShardError::NO_WORKER;
    return request;
  }
  if (key.size() < kInlineKeyBytes) {
    request.inline_size = static_cast<std::size_t>(*padded_key_size(key, KEY_UNIT));
    pad_key_into(key, {request.inline_key.data(), request.inline_size});
  } else {
    std::optional<ByteBuffer> padded_key = pad_key(key, KEY_UNIT);
    if (!padded_key) {
      request.error = ShardError::NO_MEMORY;
      return request;
    }
    request.heap_key = std::move(*padded_key);
  }
  request.shard = key_shard(request.padded_key(), map->shard_count);
  request.worker = map->workers[request.shard];
  if (request.worker == nullptr) {
    request.error = ShardError::NO_WORKER;
    return request;
  }
  if (request.worker->state != ShardError::NONE) {
    request.error = request.worker->state;
    return request;
  }
  request.header.op = op;
  request.header.key_length = padded_key_length(key, KEY_UNIT);
  return request;
}

// The failure a request meets before it takes the pool's call slot: no pool,
// or not this process's. A key with a zero byte is refused first.
ShardError entry_error(const ShardMap* map, std::string_view key) {
  if (holds_zero_byte(key)) return ShardError::REFUSED_INPUT;
  if (map == nullptr) return ShardError::NO_WORKER;
  const pid_t self = g_this_process != 0 ? g_this_process : getpid();
  if (map->owner_pid != self) return ShardError::NOT_OWNER;
  return ShardError::NONE;
}

PipePeer peer_of(const WorkerHandle& handle, ShardWait wait) {
  PipePeer peer{handle.pidfd, -1, handle.pidfd < 0 ? handle.pid : 0, -1, wait.cancel};
  if (wait.timeout.count() >= 0) {
    peer.deadline_ns = pipe_clock_ns() + static_cast<std::int64_t>(wait.timeout.count()) * 1'000'000;
  }
  return peer;
}

ShardError error_of(PipeStatus status) {
  switch (status) {
    case PipeStatus::OK:
      return ShardError::NONE;
    case PipeStatus::TIMED_OUT:
      return ShardError::TIMED_OUT;
    case PipeStatus::PEER_GONE:
    case PipeStatus::CLOSED:
      return ShardError::WORKER_GONE;
    case PipeStatus::FAILED:
      return ShardError::BROKEN;
  }
  return ShardError::BROKEN;
}

// Marks `handle` after a request failed: gone when the worker ended, broken
// when its stream fell out of step. A request that timed out before its first
// byte went leaves the stream as it was.
ShardError fail(WorkerHandle& handle, PipeStatus status, bool stream_touched) {
  const ShardError error = error_of(status);
  if (error == ShardError::WORKER_GONE) {
    handle.state = ShardError::WORKER_GONE;
  } else if (stream_touched) {
    handle.state = ShardError::BROKEN;
  }
  return error;
}

// True when the worker is seen to have ended: its pidfd is readable, or,
// without one, it is no longer a live child. A look costs a system call, as
// much as one of an insert's writes, so a worker seen alive is taken to be
// alive for WORKER_SEEN_ALIVE_NS after (bench/pipe_bench.cpp, insert_stream,
// shows what the look costs).
bool worker_has_ended(WorkerHandle& handle) {
  const std::int64_t now = pipe_clock_ns();
  if (now - handle.alive_at_ns < WORKER_SEEN_ALIVE_NS) return false;
  bool ended;
  if (handle.pidfd < 0) {
    ended = pipe_child_has_ended(handle.pid);
  } else {
    pollfd watch{handle.pidfd, POLLIN, 0};
    ended = poll(&watch, 1, 0) > 0;
  }
  if (!ended) handle.alive_at_ns = now;
  return ended;
}

ShardError read_reply(WorkerHandle& handle, PipePeer peer, std::optional<ByteBuffer>* reply) {
  // Made on the first lookup rather than at spawn, where its three system
  // calls would lengthen every start of the program, which makes no lookup.
  if (handle.reply_watch_fd < 0 && handle.pidfd >= 0) {
    handle.reply_watch_fd = pipe_read_watch_new(handle.reply_read_fd, handle.pidfd);
  }
  peer.read_watch = handle.reply_watch_fd;
  peer.read_spin_ns = handle.reply_spin_ns;
  peer.read_spin = &handle.reply_spin;
  std::uint64_t length = 0;
  PipeResult result = pipe_read_u64(handle.reply_read_fd, length, peer);
  if (!result) return fail(handle, result.status, true);
  *reply = byte_buffer_new(length);
  if (!*reply) {
    // Nowhere to keep it, but the next reply must still be read from its start.
    result = pipe_discard(handle.reply_read_fd, length, peer);
    return result ? ShardError::NO_MEMORY : fail(handle, result.status, true);
  }
  result = pipe_read_all(handle.reply_read_fd, (*reply)->bytes(), peer);
  return result ? ShardError::NONE : fail(handle, result.status, true);
}

// SIGKILL to one worker: through its pidfd, or without one only while it is
// still our unreaped child, so that a pid reused by a stranger is never hit.
// Async-signal-safe.
void kill_worker(const WorkerHandle& worker) {
  if (worker.pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, worker.pidfd, SIGKILL, nullptr, 0);
  } else if (!pipe_child_has_ended(worker.pid)) {
    kill(worker.pid, SIGKILL);
  }
}

// Waits until a killed worker has ended and reaps it: through its pidfd, or
// without one by its pid only while it is still our child, so that a child
// the host made with a reused pid is never reaped in its place.
void reap_worker(const WorkerHandle& worker) {
  siginfo_t info;
  if (worker.pidfd >= 0) {
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(worker.pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
  } else if (waitid(P_PID, static_cast<id_t>(worker.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// A worker as forked, before its handle is filled in.
struct SpawnedWorker {
  pid_t pid;
  PipeEnds request;
  PipeEnds reply;
  int pidfd;
};

// Creates the two pipes and forks a worker on them; `parent` is this
// process's id. nullopt, with nothing left open and no process, when a pipe or
// the fork could not be had. Writes nothing to the heap: see
// shard_map_create_with.
std::optional<SpawnedWorker> worker_spawn_process(const ShardMapOptions& options, pid_t parent) {
  OwnedPipe request;
  OwnedPipe reply;
  if (!request.open() || !reply.open()) return std::nullopt;

  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Die with the parent even while blocked in a read. The parent may already
    // have died before this took effect: then nobody is left to serve.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(0);
    if (!set_blocking(request.fds[0]) || !set_blocking(reply.fds[1])) _exit(0);
    worker_main(request.release(), reply.release(), parent,
                WorkerOptions{.indexed = options.indexed, .coalesced = options.coalesced});
  }
  // The worker is our unreaped child, so its pid cannot have been reused.
  // Without a pidfd (an old kernel, a filter, no descriptor left) the waits
  // look in on the child by its pid instead: see PipePeer.
  const int pidfd = pipe_fd_above_stdio(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return SpawnedWorker{pid, request.release(), reply.release(), pidfd};
}

void fill_handle(WorkerHandle& handle, const SpawnedWorker& worker, std::int64_t reply_spin_ns) {
  handle = WorkerHandle{
      .pid = worker.pid,
      .request_read_fd = worker.request.read_fd,
      .request_write_fd = worker.request.write_fd,
      .reply_read_fd = worker.reply.read_fd,
      .reply_write_fd = worker.reply.write_fd,
      .pidfd = worker.pidfd,
      .reply_spin_ns = reply_spin_ns,
  };
}

// How long a wait for a reply spins before it sleeps, chosen once per pool.
// A spinning parent wins only while its worker runs on another CPU: with one
// CPU to share, the spin takes the very time the worker needs to answer.
std::int64_t reply_spin_ns_here() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return CPU_COUNT(&cpus) > 1 ? SHARD_REPLY_SPIN_NS : 0;
}
}  // namespace

const char* shard_error_name(ShardError error) {
  switch (error) {
    case ShardError::NONE:
      return "no error";
    case ShardError::REFUSED_INPUT:
      return "refused input";
    case ShardError::NO_WORKER:
      return "no such worker";
    case ShardError::NO_MEMORY:
      return "out of memory";
    case ShardError::WORKER_GONE:
      return "worker gone";
    case ShardError::TIMED_OUT:
      return "timed out";
    case ShardError::BUSY:
      return "busy";
    case ShardError::BROKEN:
      return "worker out of step";
    case ShardError::NOT_OWNER:
      return "not this process's pool";
  }
  return "unknown error";
}

WorkerHandle* worker_spawn_with(const ShardMapOptions& options) {
  std::unique_ptr<WorkerHandle> handle(new (std::nothrow) WorkerHandle{});
  if (!handle) return nullptr;
  const std::optional<SpawnedWorker> worker = worker_spawn_process(options, getpid());
  if (!worker) return nullptr;
  fill_handle(*handle, *worker, reply_spin_ns_here());
  return handle.release();
}

WorkerHandle* worker_spawn() { return worker_spawn_with(ShardMapOptions{}); }

ShardMap* shard_map_create_with(const ShardMapOptions& options, ShardError* error) {
  ShardError ignored;
  ShardError& out = error != nullptr ? *error : ignored;
  out = ShardError::NONE;
  if (options.shard_count == 0) {
    out = ShardError::REFUSED_INPUT;
    return nullptr;
  }
  // A worker's death signal follows the thread that forked it, so a pool
  // made on a thread that then ends would lose its workers.
  if (!on_main_thread()) {
    out = ShardError::NOT_OWNER;
    return nullptr;
  }
  static bool fork_handler_set = false;
  if (!fork_handler_set) {
    if (pthread_atfork(nullptr, nullptr, note_forked_child) != 0) {
      out = ShardError::NO_MEMORY;
      return nullptr;
    }
    fork_handler_set = true;
  }
  g_this_process = getpid();

  std::unique_ptr<ShardMap> map(new (std::nothrow) ShardMap{});
  if (!map) {
    out = ShardError::NO_MEMORY;
    return nullptr;
  }
  map->workers = new (std::nothrow) WorkerHandle*[options.shard_count]();
  if (map->workers == nullptr) {
    out = ShardError::NO_MEMORY;
    return nullptr;
  }
  map->owner_pid = g_this_process;
  // The parent writes no heap between its forks: after a fork every page is
  // shared with the child, and the parent's first write to one copies it.
  // So every handle is allocated before the first fork of a batch and filled
  // after its last, and the batch's workers wait on the stack in between.
  for (std::uint64_t index = 0; index < options.shard_count; ++index) {
    map->workers[index] = new (std::nothrow) WorkerHandle{};
  }
  const std::int64_t reply_spin_ns = reply_spin_ns_here();
  constexpr std::uint64_t kBatch = 16;
  for (std::uint64_t first = 0; first < options.shard_count; first += kBatch) {
    const std::uint64_t end = std::min(options.shard_count, first + kBatch);
    std::array<std::optional<SpawnedWorker>, kBatch> spawned;
    for (std::uint64_t index = first; index < end; ++index) {
      if (map->workers[index] != nullptr) {
        spawned[index - first] = worker_spawn_process(options, map->owner_pid);
      }
    }
    for (std::uint64_t index = first; index < end; ++index) {
      WorkerHandle*& slot = map->workers[index];
      if (slot != nullptr && spawned[index - first]) {
        fill_handle(*slot, *spawned[index - first], reply_spin_ns);
      } else {
        delete slot;
        slot = nullptr;
      }
    }
  }
  map->shard_count = options.shard_count;
  return map.release();
}

ShardMap* shard_map_create(std::uint64_t count) {
  ShardMapOptions options;
  options.shard_count = count;
  return shard_map_create_with(options);
}

bool shard_map_is_complete(const ShardMap* map) {
  if (map == nullptr) return false;
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    if (map->workers[index] == nullptr) return false;
  }
  return true;
}

void shard_map_kill_workers(const ShardMap* map) {
  // getpid itself, not the copy kept for requests: a child made by a raw
  // clone or vfork runs no fork handler.
  if (map == nullptr || map->owner_pid != getpid()) return;
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    const WorkerHandle* worker = map->workers[index];
    if (worker != nullptr) kill_worker(*worker);
  }
}

void shard_map_destroy(ShardMap* map) {
  if (map == nullptr) return;
  const bool owner = map->owner_pid == getpid();
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    WorkerHandle* worker = map->workers[index];
    if (worker == nullptr) continue;
    if (owner) {
      kill_worker(*worker);
      reap_worker(*worker);
    }
    for (const int fd : {worker->request_read_fd, worker->request_write_fd, worker->reply_read_fd,
                         worker->reply_write_fd, worker->pidfd, worker->reply_watch_fd}) {
      if (fd >= 0) close(fd);
    }
    delete worker;
  }
  delete[] map->workers;
  delete map;
}

std::uint64_t shard_map_shard_count(const ShardMap* map) {
  return map != nullptr ? map->shard_count : 0;
}

ShardError send_request(WorkerHandle& handle, std::span<const char> padded_key,
                        std::string_view value, RequestHeader header,
                        std::optional<ByteBuffer>* reply, ShardWait wait) {
  const PipePeer peer = peer_of(handle, wait);
  const PipeResult result = request_write(handle.request_write_fd, header, padded_key, value, peer);
  if (!result) return fail(handle, result.status, result.done > 0);
  if (header.op == OP_LOOKUP) return read_reply(handle, peer, reply);
  return ShardError::NONE;
}

ShardResult shard_map_put(ShardMap* map, std::string_view key, std::string_view value,
                          ShardWait wait) {
  ShardResult result;
  if (holds_zero_byte(value)) {
    result.error = ShardError::REFUSED_INPUT;
    return result;
  }
  if ((result.error = entry_error(map, key)) != ShardError::NONE) return result;
  const CallSlot slot(*map);
  if (!slot.taken()) {
    result.error = ShardError::BUSY;
    return result;
  }
  RoutedRequest request = route_request(map, key, OP_INSERT);
  result.shard = request.shard;
  if ((result.error = request.error) != ShardError::NONE) return result;
  // An insert awaits no reply, so a worker that has died would otherwise
  // take requests into its pipe, unread, until the pipe filled.
  if (worker_has_ended(*request.worker)) {
    request.worker->state = ShardError::WORKER_GONE;
    result.error = ShardError::WORKER_GONE;
    return result;
  }
  request.header.value_length = value.size();
  result.error = send_request(*request.worker, request.padded_key(), value, request.header,
                              nullptr, wait);
  return result;
}

ShardResult shard_map_get(ShardMap* map, std::string_view key, ShardWait wait) {
  ShardResult result;
  if ((result.error = entry_error(map, key)) != ShardError::NONE) return result;
  const CallSlot slot(*map);
  if (!slot.taken()) {
    result.error = ShardError::BUSY;
    return result;
  }
  RoutedRequest request = route_request(map, key, OP_LOOKUP);
  result.shard = request.shard;
  if ((result.error = request.error) != ShardError::NONE) return result;
  std::optional<ByteBuffer> reply;
  result.error = send_request(*request.worker, request.padded_key(), {}, request.header,
                              &reply, wait);
  if (result.error != ShardError::NONE) return result;
  result.found = !reply_is_not_found(reply->bytes());
  if (result.found) result.value = std::move(*reply);
  return result;
}

int shard_map_insert(ShardMap* map, std::string_view key, std::string_view value) {
  return shard_map_put(map, key, value).error == ShardError::NONE ? 1 : 0;
}

std::optional<ByteBuffer> shard_map_lookup(ShardMap* map, std::string_view key) {
  ShardResult result = shard_map_get(map, key);
  if (result.error != ShardError::NONE) return std::nullopt;
  if (result.found) return std::move(result.value);
  // A missing key is the empty text with its terminator: one zero byte.
  std::optional<ByteBuffer> missing = byte_buffer_new(NOT_FOUND_REPLY_LENGTH);
  if (missing) missing->data.get()[0] = '\0';
  return missing;
}

}  // namespace pipeshard
