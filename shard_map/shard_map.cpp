#include "shard_map/shard_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "shard_map/shard_map_internal.h"
#include "shard_map/worker_program.h"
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

  // Both ends start non-blocking (see worker_spawn) unless `blocking`, and
  // neither takes the place of a closed standard descriptor.
  bool open(bool blocking = false) {
    if (pipe2(fds, O_CLOEXEC | (blocking ? 0 : O_NONBLOCK)) != 0) return false;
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


// This process's id, kept without a system call per request in a page the
// kernel hands every child zeroed (MADV_WIPEONFORK), however the child was
// made: by the C library's fork, or by a bare clone system call, which runs
// no fork handler (ShardMapHost.AForkedChildNeitherSweepsNorUsesItsParentsPool).
// A child finds 0 and asks the kernel once. Where the kernel does not know
// the advice, every request asks. A child that shares its parent's memory
// (vfork, clone with CLONE_VM) cannot be told apart this way; it may only
// exec or exit, as vfork's contract says.
std::atomic<pid_t>* process_id_page() {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return nullptr;
  void* page = mmap(nullptr, static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  if (madvise(page, static_cast<std::size_t>(page_size), MADV_WIPEONFORK) != 0) {
    munmap(page, static_cast<std::size_t>(page_size));
    return nullptr;
  }
  static_assert(std::atomic<pid_t>::is_always_lock_free);
  return new (page) std::atomic<pid_t>(0);  // Zero, as a child sees it.
}

pid_t this_process_id() {
  static std::atomic<pid_t>* const cached = process_id_page();
  if (cached == nullptr) return getpid();
  pid_t pid = cached->load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    cached->store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

namespace detail {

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
bool holds_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

ShardError entry_error(const ShardMap* map, std::string_view key) {
  if (holds_zero_byte(key)) return ShardError::REFUSED_INPUT;
  if (map == nullptr) return ShardError::NO_WORKER;
  if (map->owner_pid != this_process_id()) return ShardError::NOT_OWNER;
  return ShardError::NONE;
}

// The clock's reading `timeout` from now, or the clock's last reading when
// that lies beyond it: a wait of any length is safe, and the longest lasts as
// long as the worker (ShardMapRoundTrip.AWaitOfAnyLengthLastsUntilTheWorkerAnswers).
std::int64_t deadline_after(std::chrono::milliseconds timeout) {
  constexpr std::int64_t kNsPerMs = 1'000'000;
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const std::int64_t now = pipe_clock_ns();
  const std::int64_t ms = timeout.count();
  if (ms > (kLast - now) / kNsPerMs) return kLast;
  return now + ms * kNsPerMs;
}

PipePeer peer_of(const WorkerHandle& handle, ShardWait wait) {
  PipePeer peer{handle.pidfd, -1, handle.pidfd < 0 ? handle.pid : 0, -1, wait.cancel};
  if (wait.timeout.count() >= 0) peer.deadline_ns = deadline_after(wait.timeout);
  return peer;
}

static ShardError error_of(PipeStatus status) {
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

// Marks `handle` WORKER_GONE or BROKEN for good. Nothing will be settled
// with it now, so what its debt held is freed.
void mark(WorkerHandle& handle, ShardError state) {
  handle.state = state;
  handle.debt = {};
}

// Marks `handle` after a transfer on its streams failed: gone when the worker
// ended, broken when a pipe failed (`stream_touched`: bytes had moved, so the
// stream is out of step). A wait that ran out leaves the mark as it was: what
// the transfer left undone is in the handle's debt for the next request.
ShardError fail(WorkerHandle& handle, PipeStatus status, bool stream_touched) {
  const ShardError error = error_of(status);
  if (error == ShardError::WORKER_GONE || (error == ShardError::BROKEN && stream_touched)) {
    mark(handle, error);
  }
  return error;
}

// The request whose write stopped after `done` bytes, as debt: its rest, to
// be sent as it is by the next request, and for a lookup its reply. Without
// memory for the rest the stream cannot be put back in step.
static void owe_rest(WorkerHandle& handle, const RequestHeader& header, std::span<const char> padded_key,
              std::string_view value, std::uint64_t done) {
  std::optional<ByteBuffer> rest = byte_buffer_new(request_wire_size(header) - done);
  if (!rest) return mark(handle, ShardError::BROKEN);
  request_encode_rest(header, padded_key, value, done, rest->bytes());
  handle.debt.unsent = std::move(*rest);
  handle.debt.unsent_done = 0;
  if (header.op == OP_LOOKUP) ++handle.debt.replies_owed;
}

// `peer` for reading `handle`'s replies: sleeping in its reply watch, which is
// made on the first lookup rather than at spawn, where its three system calls
// would lengthen every start of the program, which makes no lookup.
static PipePeer reply_peer(WorkerHandle& handle, PipePeer peer) {
  if (handle.reply_watch_fd < 0 && handle.pidfd >= 0) {
    handle.reply_watch_fd = pipe_read_watch_new(handle.reply_read_fd, handle.pidfd);
  }
  peer.read_watch = handle.reply_watch_fd;
  peer.read_spin_ns = handle.reply_spin_ns;
  peer.read_spin = &handle.reply_spin;
  return peer;
}

// Reads what is left of the first owed reply's length field; its length is
// then in `body_left`.
static ShardError read_owed_length(WorkerHandle& handle, const PipePeer& peer) {
  detail::StreamDebt& debt = handle.debt;
  if (debt.length_read == sizeof debt.length_bytes) return ShardError::NONE;
  const PipeResult result = pipe_read_all(
      handle.reply_read_fd,
      std::span<char>(debt.length_bytes).subspan(static_cast<std::size_t>(debt.length_read)), peer);
  debt.length_read += result.done;
  if (!result) return fail(handle, result.status, true);
  std::memcpy(&debt.body_left, debt.length_bytes, sizeof debt.body_left);
  return ShardError::NONE;
}

// Reads off and drops what is left of the first owed reply's bytes.
static ShardError drop_owed_body(WorkerHandle& handle, const PipePeer& peer) {
  const PipeResult result = pipe_discard(handle.reply_read_fd, handle.debt.body_left, peer);
  handle.debt.body_left -= result.done;
  return result ? ShardError::NONE : fail(handle, result.status, true);
}

// The first owed reply has been read whole.
static void reply_paid(detail::StreamDebt& debt) {
  --debt.replies_owed;
  debt.length_read = 0;
  debt.body_left = 0;
}

// True when the worker is seen to have ended: its pidfd is readable, or,
// without one, it is no longer a live child. A look costs a system call, as
// much as one of an insert's writes, so a worker seen alive is taken to be
// alive for WORKER_SEEN_ALIVE_NS after (bench/pipe_bench.cpp, insert_stream,
// shows what the look costs).
static bool worker_has_ended(WorkerHandle& handle, std::int64_t now) {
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

static detail::DescriptorId descriptor_id(int fd) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return {};
  return {file.st_dev, file.st_ino};
}

// True while `fd` still leads where it did at spawn. A host that closes its
// descriptors by mistake, and whose files then take their numbers, must get
// no protocol bytes in them, nor lose bytes of its own to a reply read
// (ShardMapHost.DescriptorsClosedUnderThePoolAndTakenByFilesGetNoRequestBytes).
// Looked at as seldom as worker_has_ended looks in on the worker, since each
// look is an fstat call (bench/pipe_bench.cpp, insert_stream and
// lookup_round_trip, show what that adds).
static bool still_leads_to_worker(int fd, detail::DescriptorId& id, std::int64_t now) {
  if (now - id.seen_at_ns < WORKER_SEEN_ALIVE_NS) return true;
  const detail::DescriptorId seen = descriptor_id(fd);
  if (seen.inode == 0 || seen.device != id.device || seen.inode != id.inode) return false;
  id.seen_at_ns = now;
  return true;
}

// What a request finds before it touches the worker's pipes: BROKEN when a
// pipe end it will use (the reply end only where it reads a reply) no longer
// leads to the worker; and for an insert WORKER_GONE when the worker has
// ended, since an insert awaits no reply and a dead worker's pipe would
// otherwise take requests, unread, until it filled.
ShardError look_in_on(WorkerHandle& handle, RequestOp op) {
  const std::int64_t now = pipe_clock_ns();
  detail::WorkerDescriptorIds& ids = handle.descriptor_ids;
  const bool reads_replies = op == OP_LOOKUP || handle.debt.replies_owed > 0;
  if (!still_leads_to_worker(handle.request_write_fd, ids.request_write, now) ||
      (reads_replies && !still_leads_to_worker(handle.reply_read_fd, ids.reply_read, now))) {
    mark(handle, ShardError::BROKEN);
    return ShardError::BROKEN;
  }
  if (op == OP_INSERT && worker_has_ended(handle, now)) {
    mark(handle, ShardError::WORKER_GONE);
    return ShardError::WORKER_GONE;
  }
  return ShardError::NONE;
}

// Writes a request with one call (ShardMapOptions::coalesced): encoded on the
// stack when it is small, else on the heap; where the heap has no room, field
// by field after all, as the bytes are the same.
static PipeResult request_write_whole(int fd, const RequestHeader& header, std::span<const char> padded_key,
                               std::string_view value, const PipePeer& peer) {
  constexpr std::size_t kStackBytes = 1024;
  const std::uint64_t size = request_wire_size(header);
  if (size <= kStackBytes) {
    char bytes[kStackBytes];
    detail::request_encode(header, padded_key, value, bytes);
    return pipe_write_all(fd, {bytes, static_cast<std::size_t>(size)}, peer);
  }
  std::optional<ByteBuffer> bytes = byte_buffer_new(size);
  if (!bytes) return request_write(fd, header, padded_key, value, peer);
  detail::request_encode(header, padded_key, value, bytes->bytes());
  return pipe_write_all(fd, bytes->bytes(), peer);
}

// With coalesced transfers, the first read of a reply takes its length and
// as many of its bytes as come with it, into `head`: nothing else is on the
// pipe, since every earlier reply has been read and no later request sent.
// Returns how many of `head`'s bytes are the reply's body (0 when the read
// gave less than the length, which is then in the debt, as read_owed_length
// left it); `*failed` is set when the read failed.
static std::size_t read_reply_head(WorkerHandle& handle, const PipePeer& reading, std::span<char> head,
                            ShardError* failed) {
  detail::StreamDebt& debt = handle.debt;
  PipePeer first = reading;
  first.read_wait_first = true;
  const PipeResult result = pipe_read_some(handle.reply_read_fd, head, first);
  if (!result) {
    *failed = fail(handle, result.status, false);
    return 0;
  }
  const std::size_t length_bytes = std::min(result.done, sizeof debt.length_bytes);
  std::memcpy(debt.length_bytes, head.data(), length_bytes);
  debt.length_read = length_bytes;
  if (length_bytes < sizeof debt.length_bytes) return 0;
  debt.body_left = detail::reply_length_decode(std::span<const char, REPLY_LENGTH_BYTES>(head.first<REPLY_LENGTH_BYTES>()));
  return result.done - length_bytes;
}

// Reads the reply to the lookup just sent into `*reply`. The reply is owed
// until it has been read whole, so a wait that runs out part-way leaves the
// rest for the next request to read off.
static ShardError read_reply(WorkerHandle& handle, const PipePeer& peer, std::optional<ByteBuffer>* reply) {
  const PipePeer reading = reply_peer(handle, peer);
  detail::StreamDebt& debt = handle.debt;
  ++debt.replies_owed;
  char head[256];
  std::size_t head_body = 0;
  if (handle.coalesced) {
    ShardError error = ShardError::NONE;
    head_body = read_reply_head(handle, reading, head, &error);
    if (error != ShardError::NONE) return error;
  }
  if (const ShardError error = read_owed_length(handle, reading); error != ShardError::NONE) return error;
  detail::note_reply(handle, debt.body_left);
  // The body's first bytes came with the length: the rest is read below.
  const std::span<const char> first_bytes(head + REPLY_LENGTH_BYTES, head_body);
  if (first_bytes.size() > debt.body_left) {
    // Bytes past the reply: the worker sent what no request asked for
    // (ShardMapLookup.BytesPastTheReplyBreakTheStreamAndAreWrittenNowhere).
    mark(handle, ShardError::BROKEN);
    return ShardError::BROKEN;
  }
  *reply = byte_buffer_new(debt.body_left);
  if (*reply && !first_bytes.empty()) {
    std::memcpy((*reply)->data.get(), first_bytes.data(), first_bytes.size());
  }
  debt.body_left -= first_bytes.size();
  if (!*reply) {
    // Nowhere to keep it, but the next reply must still be read from its start.
    const ShardError error = drop_owed_body(handle, reading);
    if (error != ShardError::NONE) return error;
    reply_paid(debt);
    return ShardError::NO_MEMORY;
  }
  const PipeResult result =
      pipe_read_all(handle.reply_read_fd, (*reply)->bytes().subspan(first_bytes.size()), reading);
  if (!result) {
    debt.body_left -= result.done;
    return fail(handle, result.status, true);
  }
  reply_paid(debt);
  return ShardError::NONE;
}

}  // namespace detail

using detail::CallSlot;
using detail::descriptor_id;
using detail::entry_error;
using detail::holds_zero_byte;
using detail::fail;
using detail::look_in_on;
using detail::mark;
using detail::owe_rest;
using detail::peer_of;
using detail::read_reply;
using detail::request_write_whole;
using detail::route_request;
using detail::RoutedRequest;
using detail::settle;

namespace {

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

// Every pool this process made and has not destroyed, linked through
// ShardMap::next_pool, so that a process forked from this one lets go of
// their life pipes at once (after_fork_in_child): a child that went on
// holding a write end would keep the workers alive after their host ended
// (spawn_test.cpp, SpawnLife). A life pipe's write end is made and entered
// in its handle under the lock, and a fork takes the lock first, so no fork
// copies one that the list does not show. Nothing forks while holding it:
// the C library's fork holds its own lock across the handlers.
pthread_mutex_t g_pools_lock = PTHREAD_MUTEX_INITIALIZER;
ShardMap* g_pools = nullptr;

void before_fork() { pthread_mutex_lock(&g_pools_lock); }
void after_fork_in_parent() { pthread_mutex_unlock(&g_pools_lock); }
void after_fork_in_child() {
  for (ShardMap* map = g_pools; map != nullptr;) {
    for (std::uint64_t index = 0; index < map->shard_count; ++index) {
      WorkerHandle* worker = map->workers[index];
      if (worker != nullptr && worker->life_write_fd >= 0) {
        close(worker->life_write_fd);
        worker->life_write_fd = -1;
      }
    }
    ShardMap* next = map->next_pool;
    map->next_pool = nullptr;
    map->pool_listed = false;
    map = next;
  }
  g_pools = nullptr;
  // Taken by before_fork on the parent's thread, which this child does not have.
  pthread_mutex_init(&g_pools_lock, nullptr);
}

bool fork_handlers_set() {
  static const bool set = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  return set;
}

void pools_add(ShardMap& map) {
  pthread_mutex_lock(&g_pools_lock);
  map.next_pool = g_pools;
  map.pool_listed = true;
  g_pools = &map;
  pthread_mutex_unlock(&g_pools_lock);
}

void pools_remove(ShardMap& map) {
  pthread_mutex_lock(&g_pools_lock);
  if (map.pool_listed) {
    ShardMap** link = &g_pools;
    while (*link != &map) link = &(*link)->next_pool;
    *link = map.next_pool;
    map.pool_listed = false;
  }
  pthread_mutex_unlock(&g_pools_lock);
}

// Makes the life pipe of a worker about to be spawned: its write end goes
// into `handle` (close-on-exec, so that the host's exec closes it), entered
// under the pools' lock; returns the read end, or -1 when the pipe cannot be
// had (nothing is then left open).
int life_pipe_new(WorkerHandle& handle) {
  OwnedPipe life;
  pthread_mutex_lock(&g_pools_lock);
  const bool made = life.open();
  const PipeEnds ends = made ? life.release() : PipeEnds{-1, -1};
  handle.life_write_fd = ends.write_fd;
  pthread_mutex_unlock(&g_pools_lock);
  return ends.read_fd;
}

// Closes the write end of a handle's life pipe, out of the pools' list first.
void life_pipe_close(WorkerHandle& handle) {
  pthread_mutex_lock(&g_pools_lock);
  const int fd = std::exchange(handle.life_write_fd, -1);
  pthread_mutex_unlock(&g_pools_lock);
  if (fd >= 0) close(fd);
}

// The keyboard's signals go to the terminal's whole foreground process group,
// the workers with their host, and are the host's to handle: a worker ignores
// them (spawn_test.cpp, SpawnSignals). They are blocked across the fork, so
// that one sent before the new worker ignores them waits, and is dropped.
sigset_t keyboard_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGQUIT);
  return signals;
}

// Closes every descriptor of this process but those in `keep` (-1 entries
// are no descriptor): close_range around the kept ones where the kernel has
// it; otherwise each one /proc/self/fd lists; without /proc, every number up
// to the descriptor limit. Calls nothing that allocates.
template <std::size_t N>
void close_all_but(std::array<int, N> keep) {
  std::sort(keep.begin(), keep.end());
  const auto kept = [&keep](int fd) { return std::binary_search(keep.begin(), keep.end(), fd); };
  unsigned next = 0;  // The lowest number not yet dealt with.
  bool ranged = true;
  for (const int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
    if (static_cast<unsigned>(fd) > next && close_range(next, static_cast<unsigned>(fd) - 1, 0) != 0) {
      ranged = false;
      break;
    }
    next = static_cast<unsigned>(fd) + 1;
  }
  if (ranged && close_range(next, ~0U, 0) == 0) return;

  // The directory lists descriptors by number, so closing some as it is read
  // skips none of the others.
  const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing >= 0) {
    alignas(dirent64) char entries[4096];
    ssize_t length;
    while ((length = getdents64(listing, entries, sizeof entries)) > 0) {
      for (ssize_t at = 0; at < length;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        at += entry->d_reclen;
        int fd = 0;
        const char* name = entry->d_name;
        const char* name_end = name + std::strlen(name);
        if (std::from_chars(name, name_end, fd).ptr != name_end || name == name_end) continue;
        if (fd != listing && !kept(fd)) close(fd);
      }
    }
    close(listing);
    return;
  }
  rlimit limit{};
  const rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  for (rlim_t fd = 0; fd < end && fd < rlim_t{1} << 30; ++fd) {
    if (!kept(static_cast<int>(fd))) close(static_cast<int>(fd));
  }
}

// Arms the end of this worker with its host's: the host holds the only write
// end of the life pipe, so that end closes once the host process has ended
// or replaced its image (close-on-exec), and at that close the kernel sends
// the owner of the read end, set O_ASYNC, its F_SETSIG signal: SIGKILL, which
// ends the worker wherever it is (in a read, or in a write to a full reply
// pipe) without a system call per request. A thread's end closes nothing.
// False when the host is gone already, or the read end cannot be armed.
bool end_with_the_host(int life_read_fd) {
  if (fcntl(life_read_fd, F_SETOWN, getpid()) != 0 || fcntl(life_read_fd, F_SETSIG, SIGKILL) != 0 ||
      fcntl(life_read_fd, F_SETFL, O_ASYNC | O_NONBLOCK) != 0) {
    return false;
  }
  // The write end may have closed before the signal was armed.
  pollfd life{life_read_fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&life, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready == 0;
}

// The worker program's arguments (worker/worker_main.cpp): the request
// pipe's ends, the reply pipe's ends, the parent's id, "list" or "indexed"
// (with "-coalesced" for ShardMapOptions::coalesced), and the shard; the
// descriptors are this process's own numbers.
constexpr std::size_t kWorkerArguments = 7;

// Writes `value` in decimal, terminated, into `text`. (std::to_chars would
// bring a symbol of the standard library's own into the library: see
// testing/exported_symbols.sh.)
void write_decimal(unsigned value, std::array<char, 24>& text) {
  std::size_t length = 0;
  for (unsigned rest = value;; rest /= 10) {
    ++length;
    if (rest < 10) break;
  }
  text[length] = '\0';
  for (std::size_t i = length; i-- > 0; value /= 10) text[i] = static_cast<char>('0' + value % 10);
}

// Ends a new worker that could not become one, telling the host why where it
// waits to hear (exec_status_fd, -1 where it does not): the errno of a
// failed exec, or its negation for a failure before it.
[[noreturn]] void fail_spawn(int exec_status_fd, int error) {
  if (exec_status_fd >= 0) (void)!write(exec_status_fd, &error, sizeof error);
  _exit(127);
}

// The rest of a new worker's life, in the child right after the fork: it
// ignores the keyboard's signals (then takes back `signal_mask`, the mask of
// the thread that forked it), closes every descriptor but 0, 1, 2 and
// its own (its two pipes, both ends, and its life pipe's read end), makes
// its ends blocking and arms its end with the host's. Then it serves, or,
// for the exec spawn, replaces its image with the worker program, its
// descriptors handed over by number; when that fails it writes errno to
// `exec_status_fd` (close-on-exec, so the host reads end-of-file once the
// exec has happened) and ends.
[[noreturn]] void become_worker(const ShardMapOptions& options, pid_t parent, PipeEnds request,
                                PipeEnds reply, int life_read_fd, int exec_status_fd,
                                const sigset_t& signal_mask, std::uint64_t shard) {
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  pthread_sigmask(SIG_SETMASK, &signal_mask, nullptr);
  const std::array<int, 5> serving = {request.read_fd, request.write_fd, reply.read_fd, reply.write_fd,
                                      life_read_fd};
  close_all_but(std::array<int, 9>{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, serving[0], serving[1],
                                   serving[2], serving[3], serving[4], exec_status_fd});
  if (!set_blocking(request.read_fd) || !set_blocking(reply.write_fd)) fail_spawn(exec_status_fd, -errno);
  if (!end_with_the_host(life_read_fd)) _exit(0);  // Nobody is left to serve.
  if (!options.exec_worker) {
    worker_main(request, reply, parent,
                WorkerOptions{.indexed = options.indexed, .shard = shard, .coalesced = options.coalesced});
  }
  for (const int fd : serving) {
    if (fcntl(fd, F_SETFD, 0) != 0) fail_spawn(exec_status_fd, -errno);
  }
  std::array<std::array<char, 24>, 6> numbers{};
  const unsigned values[] = {static_cast<unsigned>(request.read_fd), static_cast<unsigned>(request.write_fd),
                             static_cast<unsigned>(reply.read_fd),   static_cast<unsigned>(reply.write_fd),
                             static_cast<unsigned>(parent),          static_cast<unsigned>(shard)};
  std::array<char*, kWorkerArguments + 2> argv{};
  argv[0] = const_cast<char*>("pipeshard-worker");
  for (std::size_t i = 0; i < 5; ++i) {
    write_decimal(values[i], numbers[i]);
    argv[i + 1] = numbers[i].data();
  }
  argv[6] = const_cast<char*>(options.coalesced ? (options.indexed ? "indexed-coalesced" : "list-coalesced")
                                                : (options.indexed ? "indexed" : "list"));
  write_decimal(values[5], numbers[5]);
  argv[7] = numbers[5].data();
  execv(options.worker_path, argv.data());  // Found before the fork: detail::worker_program_resolved.
  fail_spawn(exec_status_fd, errno);
}

// A worker as forked, before its handle is filled in. `exec_status_fd` is
// the host's end of the exec status pipe until worker_program_started has
// read it (-1 for a worker that is not to exec).
struct SpawnedWorker {
  pid_t pid;
  PipeEnds request;
  PipeEnds reply;
  int pidfd;
  int exec_status_fd;
  int exec_error = 0;  // The errno of a failed exec, once worker_program_started has read it.
};

// Closes what the host holds of a worker as forked, but its life pipe.
void close_spawned(const SpawnedWorker& worker) {
  for (const int fd : {worker.request.read_fd, worker.request.write_fd, worker.reply.read_fd,
                       worker.reply.write_fd, worker.pidfd, worker.exec_status_fd}) {
    if (fd >= 0) close(fd);
  }
}

// Creates the two pipes and forks a worker on them and on the life pipe
// whose read end is `life_read_fd`; `parent` is this process's id. nullopt,
// with nothing left open (but the life pipe, the caller's) and no process,
// when a pipe or the fork could not be had. Writes nothing to the heap: see
// shard_map_create_with. The worker names itself after `shard`.
std::optional<SpawnedWorker> worker_spawn_process(const ShardMapOptions& options, pid_t parent,
                                                  int life_read_fd, std::uint64_t shard) {
  OwnedPipe request;
  OwnedPipe reply;
  OwnedPipe exec_status;
  if (!request.open() || !reply.open()) return std::nullopt;
  if (options.exec_worker && !exec_status.open(true)) return std::nullopt;

  const sigset_t keyboard = keyboard_signals();
  sigset_t signal_mask;
  pthread_sigmask(SIG_BLOCK, &keyboard, &signal_mask);
  const pid_t pid = fork();
  if (pid == 0) {
    become_worker(options, parent, request.release(), reply.release(), life_read_fd,
                  exec_status.fds[1], signal_mask, shard);
  }
  pthread_sigmask(SIG_SETMASK, &signal_mask, nullptr);
  if (pid < 0) return std::nullopt;
  if (exec_status.fds[1] >= 0) close(std::exchange(exec_status.fds[1], -1));  // The worker's.
  // The worker is our unreaped child, so its pid cannot have been reused.
  // Without a pidfd (an old kernel, a filter, no descriptor left) the waits
  // look in on the child by its pid instead: see PipePeer.
  const int pidfd = pipe_fd_above_stdio(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  return SpawnedWorker{pid, request.release(), reply.release(), pidfd, exec_status.release().read_fd};
}

// For the exec spawn: waits until the worker has replaced its image with the
// worker program (end-of-file on the status pipe) or failed to (errno). On
// failure the child, which has ended, is reaped and everything the host
// held of it closed but its life pipe. True for a worker that is not to exec.
bool worker_program_started(SpawnedWorker& worker) {
  if (worker.exec_status_fd < 0) return true;
  int error = 0;
  ssize_t got;
  while ((got = read(worker.exec_status_fd, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  close(std::exchange(worker.exec_status_fd, -1));
  if (got == 0) return true;
  if (got == sizeof error && error > 0) worker.exec_error = error;
  while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close_spawned(worker);
  return false;
}

void fill_handle(WorkerHandle& handle, const SpawnedWorker& worker, std::int64_t reply_spin_ns,
                 bool coalesced) {
  handle = WorkerHandle{
      .pid = worker.pid,
      .request_read_fd = worker.request.read_fd,
      .request_write_fd = worker.request.write_fd,
      .reply_read_fd = worker.reply.read_fd,
      .reply_write_fd = worker.reply.write_fd,
      .pidfd = worker.pidfd,
      .reply_spin_ns = reply_spin_ns,
      .life_write_fd = handle.life_write_fd,
      .coalesced = coalesced,
  };
  detail::worker_descriptor_ids_note(handle);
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

void detail::worker_descriptor_ids_note(WorkerHandle& handle) {
  handle.descriptor_ids = {
      .request_write = descriptor_id(handle.request_write_fd),
      .reply_read = descriptor_id(handle.reply_read_fd),
  };
}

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
    case ShardError::NO_WORKER_PROGRAM:
      return "no worker program";
  }
  return "unknown error";
}

WorkerHandle* worker_spawn_with(const ShardMapOptions& requested) {
  detail::WorkerProgramPath program;
  const ShardMapOptions options = detail::worker_program_resolved(requested, program);
  std::unique_ptr<WorkerHandle> handle(new (std::nothrow) WorkerHandle{});
  if (!handle || !fork_handlers_set()) return nullptr;
  const int life_read_fd = life_pipe_new(*handle);
  if (life_read_fd < 0) return nullptr;
  std::optional<SpawnedWorker> worker = worker_spawn_process(options, getpid(), life_read_fd, 0);
  close(life_read_fd);
  if (!worker || !worker_program_started(*worker)) {
    life_pipe_close(*handle);
    return nullptr;
  }
  fill_handle(*handle, *worker, reply_spin_ns_here(), options.coalesced);
  return handle.release();
}

WorkerHandle* worker_spawn() { return worker_spawn_with(ShardMapOptions{}); }

ShardMap* shard_map_create_with(const ShardMapOptions& requested, ShardError* error) {
  detail::WorkerProgramPath program;
  const ShardMapOptions options = detail::worker_program_resolved(requested, program);
  ShardError ignored;
  ShardError& out = error != nullptr ? *error : ignored;
  out = ShardError::NONE;
  if (options.shard_count == 0) {
    out = ShardError::REFUSED_INPUT;
    return nullptr;
  }
  if (!fork_handlers_set()) {
    out = ShardError::NO_MEMORY;
    return nullptr;
  }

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
  map->owner_pid = this_process_id();
  map->indexed = options.indexed;
  map->coalesced = options.coalesced;
  // The parent writes no heap between its forks: after a fork every page is
  // shared with the child, and the parent's first write to one copies it.
  // So every handle is allocated, and every life pipe entered in it, before
  // the first fork of a batch, and each handle is filled after its last; the
  // batch's workers wait on the stack in between.
  for (std::uint64_t index = 0; index < options.shard_count; ++index) {
    map->workers[index] = new (std::nothrow) WorkerHandle{};
  }
  map->shard_count = options.shard_count;
  pools_add(*map);
  const std::int64_t reply_spin_ns = reply_spin_ns_here();
  constexpr std::uint64_t kBatch = 16;
  for (std::uint64_t first = 0; first < options.shard_count; first += kBatch) {
    const std::uint64_t end = std::min(options.shard_count, first + kBatch);
    std::array<int, kBatch> life_read_fds;
    life_read_fds.fill(-1);
    for (std::uint64_t index = first; index < end; ++index) {
      if (map->workers[index] != nullptr) life_read_fds[index - first] = life_pipe_new(*map->workers[index]);
    }
    std::array<std::optional<SpawnedWorker>, kBatch> spawned;
    for (std::uint64_t index = first; index < end; ++index) {
      const int life_read_fd = life_read_fds[index - first];
      if (life_read_fd < 0) continue;
      spawned[index - first] = worker_spawn_process(options, map->owner_pid, life_read_fd, index);
      close(life_read_fd);  // The worker's, not the host's.
    }
    for (std::uint64_t index = first; index < end; ++index) {
      WorkerHandle*& slot = map->workers[index];
      std::optional<SpawnedWorker>& worker = spawned[index - first];
      if (worker && worker_program_started(*worker)) {
        fill_handle(*slot, *worker, reply_spin_ns, options.coalesced);
      } else if (slot != nullptr) {
        if (worker && worker->exec_error != 0) {
          out = detail::worker_program_failed(options.worker_path, worker->exec_error);
        }
        life_pipe_close(*slot);
        delete slot;
        slot = nullptr;
      }
    }
  }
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
  // getpid itself, not the copy kept for requests: reading that copy may
  // first have to make it, which a signal handler must not.
  if (map == nullptr || map->owner_pid != getpid()) return;
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    const WorkerHandle* worker = map->workers[index];
    if (worker != nullptr) kill_worker(*worker);
  }
}

void shard_map_destroy(ShardMap* map) {
  if (map == nullptr) return;
  pools_remove(*map);
  const bool owner = map->owner_pid == getpid();
  for (std::uint64_t index = 0; index < map->shard_count; ++index) {
    WorkerHandle* worker = map->workers[index];
    if (worker == nullptr) continue;
    if (owner) {
      kill_worker(*worker);
      reap_worker(*worker);
    }
    // A host that closed this worker's descriptors (its life pipe with them,
    // which ended the worker) may have files of its own under those numbers
    // now: they are not ours to close (shard_map_test.cpp,
    // DescriptorsClosedUnderThePoolAndTakenByFilesGetNoRequestBytes).
    const detail::DescriptorId request_end = descriptor_id(worker->request_write_fd);
    const bool still_ours = request_end.device == worker->descriptor_ids.request_write.device &&
                            request_end.inode == worker->descriptor_ids.request_write.inode;
    for (const int fd : {worker->request_read_fd, worker->request_write_fd, worker->reply_read_fd,
                         worker->reply_write_fd, worker->pidfd, worker->reply_watch_fd,
                         worker->life_write_fd}) {
      if (fd >= 0 && still_ours) close(fd);
    }
    delete worker;
  }
  detail::batch_memory_free(map->batch_memory);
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
  if (!handle.debt.settled()) {
    if (const ShardError error = settle(handle, peer); error != ShardError::NONE) return error;
  }
  const PipeResult result = handle.coalesced
                                ? request_write_whole(handle.request_write_fd, header, padded_key, value, peer)
                                : request_write(handle.request_write_fd, header, padded_key, value, peer);
  detail::note_sent(handle, result);
  if (!result) {
    if (result.status == PipeStatus::TIMED_OUT && result.done > 0) {
      owe_rest(handle, header, padded_key, value, result.done);
    }
    return fail(handle, result.status, result.done > 0);
  }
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
  if ((result.error = look_in_on(*request.worker, OP_INSERT)) != ShardError::NONE) return result;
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
  if ((result.error = look_in_on(*request.worker, OP_LOOKUP)) != ShardError::NONE) return result;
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
