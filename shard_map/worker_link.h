// What the parent knows of one running worker, and the one place that
// decides what has become of it: the handle (its pid, pidfd and pipe ends),
// whether it has ended, whether the pool's descriptors still lead to it, what
// its streams still owe after a request that ran out of time, and the traffic
// counted on them. The library's own, not installed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "shard_map/shard_map.h"
#include "wire/byte_buffer.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace detail {

// A value that the threads of the pool's owner read without a lock, and its
// handle can still be moved while nobody uses it.
template <typename T>
class Shared {
 public:
  Shared(T value = T{}) : value_(value) {}  // NOLINT: converts, as a T would.
  Shared(const Shared& other) : value_(other.load()) {}
  Shared& operator=(const Shared& other) {
    store(other.load());
    return *this;
  }
  Shared& operator=(T value) {
    store(value);
    return *this;
  }
  operator T() const { return load(); }  // NOLINT: reads as a T would.
  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T value) { value_.store(value, std::memory_order_relaxed); }
  void add(T amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void sub(T amount) { value_.fetch_sub(amount, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

// Where a worker's two streams stand between calls: what they still hold of
// requests that ran out of time or were cancelled part-way (the unsent rest
// of a request, and the lookup replies no call waits for any more), and where
// the reply stream is. The next call's lane to the worker settles both,
// within its own wait, before it sends anything of its own, so a request that
// times out costs only itself (shard_map_test.cpp:
// ATimedOutRequestCostsItselfAloneOnceTheWorkerRunsAgain and
// ALateReplyIsReadOffByTheNextRequestWhereverTheWaitCutIt).
struct StreamDebt {
  // The request's bytes from where its write stopped; `unsent_done` of them
  // have gone out since. Empty (no data) when nothing is owed.
  ByteBuffer unsent;
  std::uint64_t unsent_done = 0;
  // Replies owed that no call waits for any more: they are read off and
  // dropped (the dropped entries of the worker's reply queue).
  Shared<std::uint64_t> replies_owed = 0;
  // Where the reply stream stands: at a reply's start, or part-way into one,
  // and the bytes of that reply read so far, for whichever call it is owed
  // to (nullopt: nowhere to keep them).
  ReplyReader reader;
  std::optional<ByteBuffer> value;
  std::uint64_t value_filled = 0;
  std::uint64_t reads = 0;  // Reads of the reply stream so far.

  bool settled() const { return unsent.data == nullptr && replies_owed == 0; }
};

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

// The lock over what the threads of the pool's owner share of one worker. A
// handle is moved (into its place, once) only while nobody holds it.
class LinkMutex {
 public:
  LinkMutex() = default;
  LinkMutex(LinkMutex&&) noexcept {}
  LinkMutex& operator=(LinkMutex&&) noexcept { return *this; }
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// What a call waiting on one of the worker's replies is handed it in: the
// engine's (engine.cpp).
struct ReplySlot;
// A call's place in the list of those waiting for a turn at one of the
// worker's streams (engine.cpp).
struct WaitNode;

// The lookup replies a worker owes, in the order their requests went into
// its request pipe: each the slot of the call that waits for it, or nullptr
// for a reply to be dropped. Entries are numbered from the pool's start, so
// that a call finds its own again by the number it was given.
class ReplyQueue {
 public:
  // Room for `more` entries beyond those held; false without memory.
  bool reserve(std::size_t more);
  // Adds `slot` at the back and returns its number. REQUIRES: room.
  std::uint64_t push(ReplySlot* slot);
  ReplySlot*& front() { return slots_[head_]; }
  void pop_front();
  void pop_back();
  ReplySlot*& at(std::uint64_t number);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint64_t front_number() const { return first_number_; }

 private:
  std::unique_ptr<ReplySlot*[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t first_number_ = 0;
};

// The calls that wait for a turn at a worker's streams, woken when a turn
// comes free.
struct WaiterList {
  WaitNode* first = nullptr;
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
// it sleeps (PipePeer::read_spin_ns): set when the worker is spawned, once,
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
//
// The threads of the process that made the worker share it: each stream has
// one turn, held by one call at a time (`writing`, `reading`), which keeps
// what that stream's side of `debt` holds; `replies` is the queue of replies
// owed, `waiters` the calls that wait for a turn. Those, `state`, the debt's
// count of replies to drop, the liveness and descriptor looks are under
// `lock`; the counts are read by shard_map_info without it.
struct WorkerHandle {
  pid_t pid;
  int request_read_fd;
  int request_write_fd;
  int reply_read_fd;
  int reply_write_fd;
  int pidfd;
  int reply_watch_fd = -1;
  detail::Shared<ShardError> state = ShardError::NONE;
  std::int64_t alive_at_ns = INT64_MIN / 2;  // When an insert last saw it alive.
  std::int64_t reply_spin_ns = 0;
  // The traffic that shard_map_info reports, counted by detail::note_sent,
  // note_request_sent and note_reply below.
  detail::Shared<std::uint64_t> requests_sent = 0;
  detail::Shared<std::uint64_t> bytes_sent = 0;
  detail::Shared<std::uint64_t> replies_read = 0;
  detail::Shared<std::uint64_t> bytes_received = 0;
  int life_write_fd = -1;
  detail::StreamDebt debt = {};
  detail::WorkerDescriptorIds descriptor_ids = {};
  detail::ReadSpin reply_spin{};
  // ShardMapOptions::coalesced: requests go out, and replies come in, in runs
  // rather than a system call a field.
  bool coalesced = false;
  detail::LinkMutex lock{};
  bool writing = false;
  bool reading = false;
  detail::ReplyQueue replies{};
  detail::WaiterList waiters{};
};

// The spin of a wait for a reply where the process may use more than one
// CPU: long enough to catch a worker that is awake on another CPU answering.
inline constexpr std::int64_t SHARD_REPLY_SPIN_NS = 20'000;

// How long a request takes a worker it has seen alive to be alive still,
// without looking again (see shard_map_put), and a request takes a handle's
// descriptors to lead to its worker still.
inline constexpr std::int64_t WORKER_SEEN_ALIVE_NS = 100'000;

namespace detail {

// The clock's reading `timeout` from now, or the clock's last reading when
// that lies beyond it.
std::int64_t deadline_after(std::chrono::milliseconds timeout);

// True when the worker has ended: the one answer to that question. Marked
// gone by an earlier request, or seen to end now: its pidfd is readable, or,
// without one, it is no longer a live child of this process. Looks with a
// system call each time.
bool worker_has_ended(const WorkerHandle& handle);

// Marks `handle` WORKER_GONE or BROKEN for good: every later request to it
// fails at once with that kind. REQUIRES: `handle.lock` held.
void mark(WorkerHandle& handle, ShardError state);

// The kind of a transfer's failure on the worker's streams (see ShardError):
// WORKER_GONE when the worker ended, TIMED_OUT when a wait ran out, BROKEN
// when a pipe failed.
ShardError error_of(PipeStatus status);

// What a request finds before it touches the worker's pipes: BROKEN when an
// end it will use no longer leads to the worker, and for an insert
// WORKER_GONE when the worker has ended (each looked at now and then); the
// worker is then marked so. REQUIRES: `handle.lock` held.
ShardError look_in_on(WorkerHandle& handle, RequestOp op);

// Records in `handle.descriptor_ids` what its pipe ends lead to now. Called
// once the handle is filled in, before any request.
void worker_descriptor_ids_note(WorkerHandle& handle);

// Closes every descriptor `handle` holds, unless the host has closed them and
// its own files may have taken their numbers.
void worker_handle_close(WorkerHandle& handle);

// The counts behind shard_map_info, each kept at the one place where its
// bytes move (the engine's writer and reader): every byte written counts, a
// request once it went whole, and a reply to a call's own lookup once its
// length has been read (with the bytes that length announces).
inline void note_sent(WorkerHandle& handle, std::size_t bytes) { handle.bytes_sent.add(bytes); }
inline void note_request_sent(WorkerHandle& handle) { handle.requests_sent.add(1); }
inline void note_reply(WorkerHandle& handle, std::uint64_t length) {
  handle.replies_read.add(1);
  handle.bytes_received.add(sizeof length + length);
}

}  // namespace detail

}  // namespace pipeshard
