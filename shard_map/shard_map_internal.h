// The pool's records and the calls that work on single workers: the library's
// own, not installed. The shard map, its tests and the benchmarks reach the
// handles through here.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shard_map/shard_map.h"
#include "wire/byte_buffer.h"
#include "wire/key_hash.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace detail {

// What a worker's two streams still hold of requests that ran out of time or
// were cancelled part-way: the unsent rest of a request, and the lookup
// replies not yet read whole. The next request to the worker settles both,
// within its own wait, before it sends anything of its own, so a request
// that times out costs only itself (shard_map_test.cpp:
// ATimedOutRequestCostsItselfAloneOnceTheWorkerRunsAgain and
// ALateReplyIsReadOffByTheNextRequestWhereverTheWaitCutIt).
struct StreamDebt {
  // The request's bytes from where its write stopped; `unsent_done` of them
  // have gone out since. Empty (no data) when nothing is owed.
  ByteBuffer unsent;
  std::uint64_t unsent_done = 0;
  // Replies owed, the one being read among them. Of the first: how many bytes
  // of its length field have been read (into `length_bytes`), and once all
  // eight have, how many of its bytes are still to come.
  std::uint64_t replies_owed = 0;
  std::uint64_t length_read = 0;
  char length_bytes[sizeof(std::uint64_t)] = {};
  std::uint64_t body_left = 0;

  bool settled() const { return unsent.data == nullptr && replies_owed == 0; }
};

struct BatchMemory;
// Frees what `memory` holds (nullptr: nothing).
void batch_memory_free(BatchMemory* memory);

// The open file a descriptor led to when the worker was spawned (a pipe's
// inode names the pipe), and when it was last seen to lead there still.
struct DescriptorId {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t seen_at_ns = INT64_MIN / 2;
};

// The handle's request write end and reply read end, each looked at on its
// own, since an insert reads no reply.
struct WorkerDescriptorIds {
  DescriptorId request_write;
  DescriptorId reply_read;
};

}  // namespace detail

// What the parent knows of one worker. The parent writes requests to
// `request_write_fd` and reads replies from `reply_read_fd`; it keeps the other
// two ends open without using them. `pid` is always the id of this handle's
// own worker, never -1 or 0. `pidfd` refers to the worker process and shows
// when it has ended; it is -1 where the kernel offers no pidfds.
// `reply_watch_fd` is the epoll instance that waits for a reply sleep in
// (pipe_read_watch_new over `reply_read_fd` and `pidfd`): -1 until a lookup
// makes it, and while it cannot be made (waits then poll both descriptors).
// `state` is WORKER_GONE once a request has seen the worker end and BROKEN
// once its streams cannot be put back in step (see ShardError::BROKEN);
// either way every later request to it fails at once with that kind.
// `reply_spin_ns` is how long a wait for a reply tries the pipe again before
// it sleeps (PipePeer::read_spin_ns): set by shard_map_create_with, once,
// from the CPUs the process may run on; 0 where it has only one.
// `reply_spin` records how those spins have fared, so that they stop while
// they do not catch the worker's replies (detail::ReadSpin).
// `life_write_fd` is the write end of the worker's life pipe, which only the
// process that made the worker holds (close-on-exec, and let go of by every
// process forked from it): the worker ends when it closes (-1 once closed).
// `debt` is what a request that ran out of time left for the next to settle.
// `descriptor_ids` is what its two pipe ends led to at spawn: a request looks
// again (at most once per WORKER_SEEN_ALIVE_NS each) at those it will use, so
// that descriptors the host closed and reused are never written to or read
// from.
struct WorkerHandle {
  pid_t pid;
  int request_read_fd;
  int request_write_fd;
  int reply_read_fd;
  int reply_write_fd;
  int pidfd;
  int reply_watch_fd = -1;
  ShardError state = ShardError::NONE;
  std::int64_t alive_at_ns = INT64_MIN / 2;  // When an insert last saw it alive.
  std::int64_t reply_spin_ns = 0;
  // The traffic that shard_map_info reports, counted by detail::note_sent
  // and detail::note_reply below.
  std::uint64_t requests_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t replies_read = 0;
  std::uint64_t bytes_received = 0;
  int life_write_fd = -1;
  detail::StreamDebt debt = {};
  detail::WorkerDescriptorIds descriptor_ids = {};
  detail::ReadSpin reply_spin{};
  // ShardMapOptions::coalesced: a request goes with one write, a reply's
  // length and first bytes come with one read, and batches move runs.
  bool coalesced = false;
};

// The spin of a wait for a reply where the process may use more than one
// CPU: long enough to catch a worker that is awake on another CPU answering.
inline constexpr std::int64_t SHARD_REPLY_SPIN_NS = 20'000;

// The pool. `workers[i]` is shard i's handle, in spawn order; a slot is
// nullptr where its worker could not be started.
// `owner_pid` is the process that created the pool: the only one whose
// requests and sweep reach its workers. `in_call` is non-zero while a request
// is under way (see ShardError::BUSY). `next_pool` links the pools that this
// process made and has not destroyed, while `pool_listed`, so that a process
// forked from it can let go of their life pipes.
struct ShardMap {
  std::uint64_t shard_count;
  WorkerHandle** workers;
  pid_t owner_pid = 0;
  std::uint32_t in_call = 0;
  bool indexed = false;  // ShardMapOptions::indexed, for shard_map_info.
  bool coalesced = false;  // ShardMapOptions::coalesced.
  ShardMap* next_pool = nullptr;
  bool pool_listed = false;
  // What batches work in, kept from one batch to the next (made by the first):
  // buffers taken and given back on every call would have the allocator
  // consolidate and trim its heap each time, and every page it touched
  // since the workers were forked costs a copy-on-write fault
  // (bench/pool_bench.cpp, batch_get after the rows of a field a call).
  detail::BatchMemory* batch_memory = nullptr;
};

// Creates the request pipe, the reply pipe and the life pipe and starts a
// worker on them as shard_map_create_with does, for `options` (its
// shard_count aside). In the parent, returns the worker's handle, or nullptr
// when the handle, a pipe, the fork or the worker program could not be had
// (whatever was created is closed again and no process is left behind). In a
// forked child, never returns: it runs worker_main. No descriptor it makes
// is below 3.
WorkerHandle* worker_spawn();
WorkerHandle* worker_spawn_with(const ShardMapOptions& options);

// How long an insert takes a worker it has seen alive to be alive still,
// without looking again (see shard_map_put), and a request takes a handle's
// descriptors to lead to its worker still.
inline constexpr std::int64_t WORKER_SEEN_ALIVE_NS = 100'000;

namespace detail {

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
RoutedRequest route_request(const ShardMap* map, std::string_view key, RequestOp op);

// True when `text` holds a zero byte, which no key or value may.
bool holds_zero_byte(std::string_view text);

// The failure a request meets before it takes the pool's call slot: no pool,
// or not this process's. A key with a zero byte is refused first.
ShardError entry_error(const ShardMap* map, std::string_view key);

// The clock's reading `timeout` from now, or the clock's last reading when
// that lies beyond it.
std::int64_t deadline_after(std::chrono::milliseconds timeout);

// `wait` as the deadline and cancel flag of a wait on `handle`'s worker.
PipePeer peer_of(const WorkerHandle& handle, ShardWait wait);

// Marks `handle` WORKER_GONE or BROKEN for good, freeing what its debt held.
void mark(WorkerHandle& handle, ShardError state);

// Marks `handle` after a transfer on its streams failed with `status` (see
// ShardError): gone when the worker ended, broken when a pipe failed once
// bytes had moved (`stream_touched`); a wait that ran out leaves it as it was.
ShardError fail(WorkerHandle& handle, PipeStatus status, bool stream_touched);

// What a request finds before it touches the worker's pipes: BROKEN when an
// end it will use no longer leads to the worker, and for an insert
// WORKER_GONE when the worker has ended (each looked at now and then).
ShardError look_in_on(WorkerHandle& handle, RequestOp op);

// Settles `handle`'s debt (sends the unsent rest, reads off the owed
// replies, both at once so that neither full pipe holds up the other) within
// `peer`'s deadline: NONE once settled; otherwise the failure, with what is
// still undone left in the debt. Runs on the batches' engine.
ShardError settle(WorkerHandle& handle, const PipePeer& peer);

// Records in `handle.descriptor_ids` what its pipe ends lead to now. Called
// once the handle is filled in, before any request.
void worker_descriptor_ids_note(WorkerHandle& handle);

}  // namespace detail

// Writes one request to the worker of `handle` (request_write: the header,
// then the body that `header.op` selects, each field with a write of its
// own); for OP_LOOKUP it then reads the reply into `*reply` (making the
// handle's reply watch first if it has none yet). First, within the same
// wait, it settles the handle's debt: sends the rest of a request cut off
// earlier and reads off the replies still owed.
// Returns NONE when every field moved whole; otherwise the failure, after
// which the handle's `state` says whether the worker is gone or out of step,
// and its `debt` what a request that timed out left for the next.
// REQUIRES: header.key_length <= padded_key.size(), header.value_length <=
// value.size(), and `reply` is not null for OP_LOOKUP.
ShardError send_request(WorkerHandle& handle, std::span<const char> padded_key,
                        std::string_view value, RequestHeader header,
                        std::optional<ByteBuffer>* reply, ShardWait wait = {});

namespace detail {

// The counts behind shard_map_info, each kept at the one place where its
// bytes move: a request as request_write left it (every byte written counts;
// the request counts once it went whole), and a reply once its length has
// been read (with the bytes that length announces).
inline void note_sent(WorkerHandle& handle, const PipeResult& written) {
  handle.bytes_sent += written.done;
  if (written) ++handle.requests_sent;
}
inline void note_reply(WorkerHandle& handle, std::uint64_t length) {
  ++handle.replies_read;
  handle.bytes_received += sizeof length + length;
}

}  // namespace detail

}  // namespace pipeshard
