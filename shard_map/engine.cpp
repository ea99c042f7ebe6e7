#include "shard_map/engine.h"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "shard_map/spawn.h"
#include "wire/key_hash.h"
#include "wire/pipe_io.h"

namespace pipeshard {

namespace detail {

namespace {

// A run of requests staged for a worker, and the replies read with one call
// (coalesced transfers), are at most a pipe's default capacity: one call moves
// what the pipe holds.
constexpr std::size_t kRunBytes = 64 * 1024;

// A value this long or shorter is copied into the stage with the rest of its
// request, so that a run of small requests goes out with one contiguous
// write; a longer one goes into the pipe from the caller's own bytes, with no
// staging copy (bench/pool_bench.cpp, the value-size rows).
constexpr std::size_t kCopiedValueMost = 1024;

// The pieces of memory one stage may hold: the stage's own bytes between the
// values that go out from the caller's memory.
constexpr std::size_t kPiecesMost = 64;

// A single request stages in the lane itself, on the caller's stack, and
// reads its reply through a buffer there too: the parent's first write to a
// heap page after the forks costs a copy-on-write fault (bench/run, the
// whole job: pipeshard sends its seed entries one by one).
constexpr std::size_t kInlineStageBytes = 1536;
constexpr std::size_t kInlineScratchBytes = 512;

// A body at least this long is read straight into the value that keeps it,
// once its first bytes have come through the buffer.
constexpr std::size_t kDirectBodyLeast = 4096;

// The end offset of an entry whose request was never staged: it failed
// before it had any bytes (no memory for its request).
constexpr std::uint64_t kNotStaged = std::numeric_limits<std::uint64_t>::max();

// How long a wait that needs both a pipe and another thread's word sleeps
// at a time, where it has no descriptor to be woken through.
constexpr std::int64_t kMixedWaitSliceNs = 1'000'000;

}  // namespace

// How a call is woken by the threads that hand it a reply or a turn: a word
// it sleeps on (a futex), and, for a call that also watches pipes, an
// eventfd that its poll watches. wake() may be called from any thread that
// holds the lock of a worker the call is registered with or has a reply
// slot at, so the call is still there.
struct Waiter {
  std::atomic<std::uint32_t> signaled{0};
  int event_fd = -1;

  void wake() {
    signaled.store(1, std::memory_order_release);
    if (event_fd >= 0) {
      const std::uint64_t one = 1;
      (void)!write(event_fd, &one, sizeof one);
    } else {
      syscall(SYS_futex, &signaled, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  // Takes a wake that came; true when there was one.
  bool taken() {
    if (event_fd >= 0) {
      std::uint64_t count;
      (void)!read(event_fd, &count, sizeof count);
    }
    return signaled.exchange(0, std::memory_order_acquire) != 0;
  }

  // Sleeps until woken, `peer`'s deadline or cancel flag, or `most_ns`
  // (-1: no limit) has passed. TIMED_OUT for the deadline or the flag.
  // REQUIRES: no eventfd (wake() then signals through that, not the word).
  // A lost wake here hung eight threads in ThreadModel.
  PipeStatus sleep(const PipePeer& peer, std::int64_t most_ns) {
    for (;;) {
      if (taken()) return PipeStatus::OK;
      if (peer.cancel != nullptr && *peer.cancel != 0) return PipeStatus::TIMED_OUT;
      std::int64_t wait_ns = most_ns;
      if (peer.deadline_ns >= 0) {
        const std::int64_t left_ns = peer.deadline_ns - pipe_clock_ns();
        if (left_ns <= 0) return PipeStatus::TIMED_OUT;
        wait_ns = wait_ns < 0 ? left_ns : std::min(wait_ns, left_ns);
      }
      timespec limit{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
      const long slept = syscall(SYS_futex, &signaled, FUTEX_WAIT_PRIVATE, 0, wait_ns < 0 ? nullptr : &limit,
                                 nullptr, 0);
      if (slept != 0 && errno == ETIMEDOUT && wait_ns == most_ns) return PipeStatus::OK;
    }
  }
};

// A lookup of a call whose request has gone (or is going) into a worker's
// pipe: its place in the worker's reply queue, and the reply once a reader
// has handed it over. Written only under that worker's lock.
struct ReplySlot {
  Waiter* owner = nullptr;
  std::uint64_t number = 0;
  bool done = false;
  ShardError error = ShardError::NONE;
  std::optional<ByteBuffer> reply;
  // The read of the worker's reply stream that completed it.
  std::uint64_t read_with = 0;
};

// A lane's place in its worker's list of calls waiting for a turn.
struct WaitNode {
  Waiter* waiter = nullptr;
  WaitNode* next = nullptr;
  WaitNode* previous = nullptr;
  bool listed = false;
};

namespace {

void wait_list_add(WaiterList& list, WaitNode& node) {
  if (node.listed) return;
  node.previous = nullptr;
  node.next = list.first;
  if (list.first != nullptr) list.first->previous = &node;
  list.first = &node;
  node.listed = true;
}

void wait_list_remove(WaiterList& list, WaitNode& node) {
  if (!node.listed) return;
  (node.previous != nullptr ? node.previous->next : list.first) = node.next;
  if (node.next != nullptr) node.next->previous = node.previous;
  node.listed = false;
}

// Wakes every call waiting for a turn at `handle`. REQUIRES: its lock.
void wake_waiters(WorkerHandle& handle, const Waiter* except) {
  for (WaitNode* node = handle.waiters.first; node != nullptr; node = node->next) {
    if (node->waiter != except) node->waiter->wake();
  }
}

// Ends every reply `handle` owes with `error`, handing each to its call, and
// wakes every call waiting on it: the worker is marked, and nothing it owes
// will come. REQUIRES: its lock.
void fail_worker(WorkerHandle& handle, ShardError error, const Waiter* self) {
  mark(handle, error);
  while (!handle.replies.empty()) {
    ReplySlot* slot = handle.replies.front();
    handle.replies.pop_front();
    if (slot == nullptr) continue;
    slot->done = true;
    slot->error = error;
    if (slot->owner != self) slot->owner->wake();
  }
  handle.debt.replies_owed = 0;
  wake_waiters(handle, self);
}

// The entries of one call, whichever kind, or one request given whole.
struct Entries {
  const Requests* requests = nullptr;
  // A request given whole (send_request), when `requests` is null.
  const RequestHeader* given_header = nullptr;
  std::span<const char> given_key;
  std::string_view given_value;
  std::optional<ByteBuffer>* given_reply = nullptr;
  ShardError given_error = ShardError::TIMED_OUT;
  // The worker's debt is settled before anything of the call's own is sent.
  bool settle_first = false;

  std::size_t size() const {
    if (requests == nullptr) return 1;
    return requests->op == OP_INSERT ? requests->puts.size() : requests->keys.size();
  }
  bool given() const { return requests == nullptr; }
  // Whether each request has a reply.
  bool replies() const { return (given() ? given_header->op : requests->op) == OP_LOOKUP; }
  std::string_view key(std::size_t i) const {
    return requests->op == OP_INSERT ? requests->puts[i].key : requests->keys[i];
  }
  std::string_view value(std::size_t i) const {
    return requests->op == OP_INSERT ? requests->puts[i].value : std::string_view();
  }
  ShardError error(std::size_t i) const {
    if (given()) return given_error;
    return requests->op == OP_INSERT ? requests->errors[i] : requests->results[i].error;
  }
  void set_error(std::size_t i, ShardError error) {
    if (given()) {
      given_error = error;
    } else if (requests->op == OP_INSERT) {
      requests->errors[i] = error;
    } else {
      ShardResult& result = requests->results[i];
      result.error = error;
      if (error != ShardError::NONE) {
        result.found = false;
        result.value = {};
      }
    }
  }
  // Entry i's reply, read whole (nullopt: there was no memory to keep it).
  void deliver(std::size_t i, std::optional<ByteBuffer>&& reply) {
    if (!reply) return set_error(i, ShardError::NO_MEMORY);
    if (given()) {
      given_error = ShardError::NONE;
      *given_reply = std::move(reply);
      return;
    }
    ShardResult& result = requests->results[i];
    result.error = ShardError::NONE;
    result.found = !reply_is_not_found(reply->bytes());
    if (result.found) result.value = std::move(*reply);
  }
};

// One worker's part of a call: its entries, in their order in the call, and
// where each stream stands.
struct Lane {
  WorkerHandle* handle = nullptr;
  // order[first, last) are the indices of this worker's entries. Of those
  // positions, [first, written) have gone whole into the pipe (or were never
  // staged), [written, staged) are staged, and for lookups [first, replied)
  // have their replies. A staged lookup has its slot in the worker's reply
  // queue: slots[position % window].
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t written = 0;
  std::size_t staged = 0;
  std::size_t replied = 0;
  ReplySlot* slots = nullptr;
  std::size_t window = 0;
  // What goes out after the worker's debt: the staged requests, as pieces of
  // memory (the stage's bytes, and long values from the caller's), of which
  // pieces[piece_first] has `piece_done` bytes written. Byte counts run from
  // the call's start: `queued` staged, `sent` written; the request at
  // `written` starts at `request_start`, and, moving a field a call, its
  // fields end at `fields` from there.
  char* stage = nullptr;
  std::size_t stage_capacity = 0;
  std::size_t stage_size = 0;
  iovec pieces[kPiecesMost];
  std::size_t piece_count = 0;
  std::size_t piece_first = 0;
  std::size_t piece_done = 0;
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t request_start = 0;
  RequestFieldEnds fields{};
  // The turns this lane holds at its worker's streams, and its place among
  // the calls waiting for one.
  bool writer = false;
  bool reader = false;
  WaitNode wait;
  bool blocked = false;  // The last write found the request pipe full.
  bool done = false;
  // The stage's memory kept by the pool from one call to the next, when the
  // inline stage is too small.
  ByteBuffer kept_stage;
  char inline_stage[kInlineStageBytes];

  bool pieces_pending() const { return piece_first < piece_count; }
  // Part of a request is in the pipe and the rest is not.
  bool mid_request() const { return sent > request_start && pieces_pending(); }
  ReplySlot& slot(std::size_t position) const { return slots[position % window]; }
};

// What a call works in: its lanes, the bookkeeping of its entries, a buffer
// that replies are read through, and the waits' descriptors (two a lane and
// one more).
struct CallMemory {
  Lane* lanes;
  std::size_t* order;
  std::uint64_t* ends;
  std::span<char> scratch;
  pollfd* fds;
  Lane** fd_lanes;
  Waiter* waiter;
};

class Run {
 public:
  Run(Entries& entries, const CallMemory& memory, const PipePeer& peer)
      : entries_(entries), memory_(memory), peer_(peer) {}

  // Moves every lane's bytes until each is done, has failed, or the wait has
  // run out (what is then left undone goes into each worker's debt).
  void run(std::span<Lane> lanes);

 private:
  void turn(Lane& lane);
  void harvest(Lane& lane);
  bool wants_write(const Lane& lane) const;
  bool may_stage(const Lane& lane) const;
  bool wants_read(const Lane& lane) const;
  void release_writer(Lane& lane);
  void release_reader(Lane& lane);
  void give_back_turns(Lane& lane);
  bool write(Lane& lane);
  bool write_debt(Lane& lane);
  bool stage_next(Lane& lane);
  bool stage_request(Lane& lane, const RequestHeader& header, std::span<const char> key,
                     std::string_view value);
  void take_written(Lane& lane, std::size_t count);
  void advance_written(Lane& lane);
  std::size_t read(Lane& lane, bool spin);
  bool take_reply_bytes(Lane& lane, std::span<const char> bytes);
  void skip_not_staged(Lane& lane);
  void check_done(Lane& lane);
  void stop(Lane& lane, ShardError error);
  void fail_lane(Lane& lane, ShardError error);
  void worker_ended(Lane& lane);
  void time_out(Lane& lane);
  PipePeer lone_peer(Lane& lane) const;

  Entries& entries_;
  const CallMemory& memory_;
  const PipePeer& peer_;
  std::size_t* order() const { return memory_.order; }
  std::uint64_t* ends() const { return memory_.ends; }
  Waiter* waiter() const { return memory_.waiter; }
};

// The replies that have come for the lane's lookups, in their order, go to
// their entries. REQUIRES: the worker's lock.
void Run::harvest(Lane& lane) {
  if (!entries_.replies()) return;
  while (lane.replied < lane.written) {
    if (ends()[lane.replied] == kNotStaged) {
      ++lane.replied;
      continue;
    }
    ReplySlot& slot = lane.slot(lane.replied);
    if (!slot.done) break;
    if (slot.error != ShardError::NONE) {
      entries_.set_error(order()[lane.replied], slot.error);
    } else {
      entries_.deliver(order()[lane.replied], std::move(slot.reply));
    }
    slot.reply.reset();
    ++lane.replied;
  }
}

// The lane has bytes to write: the worker's unsent debt, its own staged
// requests, or more to stage (a single request only once nothing owed to
// earlier ones is still to be read off: ShardWait).
bool Run::wants_write(const Lane& lane) const {
  const WorkerHandle& handle = *lane.handle;
  return handle.debt.unsent.data != nullptr || lane.pieces_pending() || may_stage(lane);
}

// The lane has a request left that it may stage now: at most its window of
// lookups ahead of the replies it has taken, and for a single request only
// once nothing owed to earlier ones is still to be read off.
bool Run::may_stage(const Lane& lane) const {
  if (lane.staged == lane.last) return false;
  if (entries_.settle_first && lane.handle->debt.replies_owed > 0) return false;
  return !entries_.replies() || lane.staged - lane.replied < lane.window;
}

// The lane needs the reply stream read: for its own lookups, to read off
// what is owed to earlier ones before a single request sends its own, or,
// while its writes find the pipe full, so that a worker blocked on its
// replies takes requests again.
bool Run::wants_read(const Lane& lane) const {
  const WorkerHandle& handle = *lane.handle;
  if (entries_.replies() && lane.replied < lane.written) return true;
  if (entries_.settle_first && handle.debt.replies_owed > 0) return true;
  return lane.writer && lane.blocked && !handle.replies.empty();
}

// Gives the write turn back, and takes the read turn where the lane now
// needs it and nobody holds it. The replies that came are taken first: the
// thread that held the read turn while this lane wrote may have handed them
// over already, and a lane that took the turn for a reply it has would wait
// in the pipe for one that is not coming
// (PoolThreads.ThreadsOnOneCpuEachGetTheirReplyAndNoneWaitsForOneThatCame).
void Run::release_writer(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  const std::lock_guard<LinkMutex> hold(handle.lock);
  harvest(lane);
  handle.writing = false;
  lane.writer = false;
  if (!lane.reader && !handle.reading && wants_read(lane)) handle.reading = lane.reader = true;
  wake_waiters(handle, waiter());
}

// The next reader is the call whose reply comes first, or any that waits.
void Run::release_reader(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  handle.reading = false;
  lane.reader = false;
  for (std::size_t i = 0; i < handle.replies.size(); ++i) {
    const ReplySlot* slot = handle.replies.at(handle.replies.front_number() + i);
    if (slot == nullptr) continue;
    if (slot->owner != waiter()) slot->owner->wake();
    break;
  }
  wake_waiters(handle, waiter());
}

// The lane is done with its worker: it gives back whatever turn it holds,
// waking those that wait for one, and leaves the list of waiters.
// REQUIRES: the worker's lock.
void Run::give_back_turns(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  if (lane.reader) release_reader(lane);
  if (lane.writer) {
    handle.writing = false;
    lane.writer = false;
    wake_waiters(handle, waiter());
  }
  wait_list_remove(handle.waiters, lane.wait);
}

// The lane takes the turns it can use and gives back those it no longer
// needs, and its replies that came go to their entries. A marked worker
// fails what the lane has left.
void Run::turn(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  const std::lock_guard<LinkMutex> hold(handle.lock);
  harvest(lane);
  if (handle.state != ShardError::NONE) {
    give_back_turns(lane);
    stop(lane, handle.state);
    return;
  }
  check_done(lane);
  const bool write_wanted = !lane.done && wants_write(lane);
  const bool read_wanted = !lane.done && wants_read(lane);
  if (write_wanted && !lane.writer && !handle.writing) handle.writing = lane.writer = true;
  if (read_wanted && !lane.reader && !handle.reading) handle.reading = lane.reader = true;
  if (!read_wanted && lane.reader) release_reader(lane);
  if ((write_wanted && !lane.writer) || (read_wanted && !lane.reader)) {
    wait_list_add(handle.waiters, lane.wait);
  } else {
    wait_list_remove(handle.waiters, lane.wait);
  }
}

// The worker's debt goes first: the rest of a request that an earlier call
// left unsent.
bool Run::write_debt(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  StreamDebt& debt = handle.debt;
  const std::span<const char> rest = debt.unsent.bytes().subspan(static_cast<std::size_t>(debt.unsent_done));
  const PipeResult result = pipe_write_now(handle.request_write_fd, rest);
  note_sent(handle, result.done);
  if (!result) {
    fail_lane(lane, error_of(result.status) == ShardError::TIMED_OUT ? ShardError::BROKEN
                                                                      : error_of(result.status));
    return false;
  }
  debt.unsent_done += result.done;
  if (result.done < rest.size()) {
    lane.blocked = true;
  } else {
    // shard_map_info reads whether anything is unsent under the lock.
    const std::lock_guard<LinkMutex> hold(handle.lock);
    debt.unsent = {};
    debt.unsent_done = 0;
  }
  return result.done > 0;
}

// The request stream, while the lane holds its turn: the debt's rest, then
// the staged requests; with coalesced transfers as much as the pipe takes a
// call, otherwise no more than the field being written.
bool Run::write(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  bool moved = false;
  lane.blocked = false;
  while (!lane.done) {
    if (handle.debt.unsent.data != nullptr) {
      moved = write_debt(lane) || moved;
      if (lane.blocked || lane.done) return moved;
      continue;
    }
    if (!lane.pieces_pending() && !stage_next(lane)) break;
    std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (!handle.coalesced) {
      for (std::size_t i = 0; i < lane.fields.count; ++i) {
        const std::uint64_t end = lane.request_start + lane.fields.ends[i];
        if (end > lane.sent) {
          most = end - lane.sent;
          break;
        }
      }
    }
    iovec run[kPiecesMost];
    std::size_t count = 0;
    std::uint64_t offered = 0;
    for (std::size_t i = lane.piece_first; i < lane.piece_count && offered < most; ++i) {
      iovec piece = lane.pieces[i];
      if (i == lane.piece_first) {
        piece.iov_base = static_cast<char*>(piece.iov_base) + lane.piece_done;
        piece.iov_len -= lane.piece_done;
      }
      piece.iov_len = static_cast<std::size_t>(std::min<std::uint64_t>(piece.iov_len, most - offered));
      offered += piece.iov_len;
      run[count++] = piece;
    }
    const PipeResult result = pipe_write_now(handle.request_write_fd, {run, count});
    note_sent(handle, result.done);
    if (!result) {
      // A pipe that failed once part of a request had gone leaves the stream
      // out of step; before that, the worker is only gone.
      const ShardError error = error_of(result.status);
      fail_lane(lane, error == ShardError::WORKER_GONE || lane.sent > lane.request_start || result.done > 0
                          ? (error == ShardError::TIMED_OUT ? ShardError::BROKEN : error)
                          : error);
      return moved;
    }
    moved = moved || result.done > 0;
    take_written(lane, result.done);
    if (result.done < offered) {
      lane.blocked = true;
      return moved;
    }
  }
  // Between requests, with nothing to write now, the turn goes to whoever
  // waits for it.
  if (!lane.done && lane.writer && !lane.pieces_pending()) release_writer(lane);
  return moved;
}

// Moves the write position `count` bytes on through the pieces.
void Run::take_written(Lane& lane, std::size_t count) {
  lane.sent += count;
  while (count > 0) {
    const std::size_t in_piece = std::min(count, lane.pieces[lane.piece_first].iov_len - lane.piece_done);
    lane.piece_done += in_piece;
    count -= in_piece;
    if (lane.piece_done == lane.pieces[lane.piece_first].iov_len) {
      ++lane.piece_first;
      lane.piece_done = 0;
    }
  }
  advance_written(lane);
}

// Puts one request's fields into the lane's stage: each copied there, but a
// long value, which stays where the caller holds it. False when the stage has
// no room left for it (nothing is then staged).
bool Run::stage_request(Lane& lane, const RequestHeader& header, std::span<const char> key,
                        std::string_view value) {
  const RequestFields fields = request_fields(header, key, value);
  // The value is the last field of an insert.
  const bool refer_value = header.op == OP_INSERT && header.value_length > kCopiedValueMost;
  const std::size_t copied = static_cast<std::size_t>(request_wire_size(header) - (refer_value ? header.value_length : 0));
  // A request adds at most three pieces: its copied fields, its value, and
  // the next request's fields after that.
  if (lane.stage_size + copied > lane.stage_capacity || lane.piece_count + 3 > kPiecesMost) return false;
  for (std::size_t i = 0; i < fields.count; ++i) {
    const std::span<const char> field = fields.spans[i];
    if (field.empty()) continue;
    if (refer_value && i == fields.count - 1) {
      lane.pieces[lane.piece_count++] = {const_cast<char*>(field.data()), field.size()};
      continue;
    }
    char* at = lane.stage + lane.stage_size;
    std::memcpy(at, field.data(), field.size());
    lane.stage_size += field.size();
    iovec* last = lane.piece_count > 0 ? &lane.pieces[lane.piece_count - 1] : nullptr;
    if (last != nullptr && static_cast<char*>(last->iov_base) + last->iov_len == at) {
      last->iov_len += field.size();
    } else {
      lane.pieces[lane.piece_count++] = {at, field.size()};
    }
  }
  lane.queued += request_wire_size(header);
  return true;
}

// Stages the lane's next requests, once what was staged has gone out: as
// many as fit in a run (one without coalesced transfers, since its fields go
// one a call), at most the lane's window of lookups ahead of the replies.
// Each lookup staged takes its place in the worker's reply queue now, before
// its bytes can reach the worker, so that a reply never comes before the
// slot it goes to. False when there is nothing to stage now.
bool Run::stage_next(Lane& lane) {
  lane.stage_size = lane.piece_count = lane.piece_first = lane.piece_done = 0;
  WorkerHandle& handle = *lane.handle;
  const bool coalesced = handle.coalesced;
  const std::size_t staged_before = lane.staged;
  while (may_stage(lane)) {
    const std::size_t index = order()[lane.staged];
    RequestHeader header{};
    std::span<const char> key;
    std::string_view value;
    if (entries_.given()) {
      header = *entries_.given_header;
      key = entries_.given_key;
      value = entries_.given_value;
    } else {
      const std::string_view text = entries_.key(index);
      value = entries_.value(index);
      header.op = entries_.requests->op;
      header.key_length = padded_key_length(text, KEY_UNIT);
      header.value_length = entries_.requests->op == OP_INSERT ? value.size() : 0;
      key = text;
    }
    if (!stage_request(lane, header, key, value)) {
      if (lane.stage_size > 0) break;
      // A request whose key alone outgrows the stage: a stage of its size,
      // kept for the call; without memory for it, the entry fails alone.
      const std::uint64_t need = request_wire_size(header);
      std::optional<ByteBuffer> bigger = byte_buffer_new(std::max<std::uint64_t>(need, kRunBytes));
      if (bigger) {
        lane.kept_stage = std::move(*bigger);
        lane.stage = lane.kept_stage.data.get();
        lane.stage_capacity = lane.kept_stage.size;
      }
      if (!bigger || !stage_request(lane, header, key, value)) {
        entries_.set_error(index, ShardError::NO_MEMORY);
        ends()[lane.staged++] = kNotStaged;
        continue;
      }
    }
    if (!coalesced) lane.fields = request_field_ends(header);
    ends()[lane.staged++] = lane.queued;
    if (!coalesced) break;
  }
  if (entries_.replies() && lane.staged > staged_before) {
    const std::lock_guard<LinkMutex> hold(handle.lock);
    if (!handle.replies.reserve(lane.staged - staged_before)) {
      // Nowhere to note the replies: the requests are not sent.
      for (std::size_t position = staged_before; position < lane.staged; ++position) {
        if (ends()[position] != kNotStaged) entries_.set_error(order()[position], ShardError::NO_MEMORY);
        ends()[position] = kNotStaged;
      }
      lane.stage_size = lane.piece_count = 0;
      lane.queued = lane.request_start;
    } else {
      for (std::size_t position = staged_before; position < lane.staged; ++position) {
        if (ends()[position] == kNotStaged) continue;
        ReplySlot& slot = lane.slot(position);
        slot = ReplySlot{};
        slot.owner = waiter();
        slot.number = handle.replies.push(&slot);
      }
    }
  }
  advance_written(lane);
  skip_not_staged(lane);
  return lane.pieces_pending();
}

// Counts the staged requests that the written bytes now cover: each is in
// the pipe whole, which for an insert is success.
void Run::advance_written(Lane& lane) {
  while (lane.written < lane.staged) {
    const std::uint64_t end = ends()[lane.written];
    if (end != kNotStaged) {
      if (end > lane.sent) break;
      note_request_sent(*lane.handle);
      if (!entries_.replies()) entries_.set_error(order()[lane.written], ShardError::NONE);
      lane.request_start = end;
    }
    ++lane.written;
  }
}

// Lookups that were never staged have no reply coming.
void Run::skip_not_staged(Lane& lane) {
  while (entries_.replies() && lane.replied < lane.staged && ends()[lane.replied] == kNotStaged) {
    ++lane.replied;
  }
}

// The reply stream, with one read, while the lane holds its turn: as much as
// the buffer takes with coalesced transfers, otherwise no more than the field
// being read. A long body is read straight into the value that keeps it.
// Returns the bytes read.
std::size_t Run::read(Lane& lane, bool spin) {
  WorkerHandle& handle = *lane.handle;
  StreamDebt& debt = handle.debt;
  std::span<char> into = memory_.scratch;
  if (!debt.reader.in_length() && debt.value &&
      (!handle.coalesced || debt.reader.body_left() >= std::min(kDirectBodyLeast, into.size()))) {
    into = debt.value->bytes().subspan(static_cast<std::size_t>(debt.value_filled));
  } else if (!handle.coalesced) {
    into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(debt.reader.need(), into.size())));
  }
  const PipeResult result = spin ? pipe_read_spinning(handle.reply_read_fd, into, lone_peer(lane))
                                 : pipe_read_now(handle.reply_read_fd, into);
  const std::uint64_t read_number = ++debt.reads;
  if (!result) {
    fail_lane(lane, error_of(result.status) == ShardError::TIMED_OUT ? ShardError::BROKEN
                                                                      : error_of(result.status));
    return 0;
  }
  if (!take_reply_bytes(lane, into.first(result.done))) {
    // Bytes that no request asked for: the stream is out of step for good,
    // and the replies of this call that came with them are no better than
    // they are (ShardMapLookup.BytesPastTheReplyBreakTheStreamAndAreWrittenNowhere).
    const std::lock_guard<LinkMutex> hold(handle.lock);
    for (std::size_t position = lane.replied; entries_.replies() && position < lane.written; ++position) {
      if (ends()[position] == kNotStaged) continue;
      ReplySlot& slot = lane.slot(position);
      if (slot.done && slot.read_with >= read_number) {
        slot.error = ShardError::BROKEN;
        slot.reply.reset();
      }
    }
    fail_worker(handle, ShardError::BROKEN, waiter());
  }
  return result.done;
}

// Takes the bytes that came from the reply pipe into the replies being read,
// handing each whole one to the call it is owed to; false when they are more
// than the replies owed.
bool Run::take_reply_bytes(Lane& lane, std::span<const char> bytes) {
  WorkerHandle& handle = *lane.handle;
  StreamDebt& debt = handle.debt;
  while (!bytes.empty()) {
    if (!debt.reader.mid_reply()) {
      // A reply starts: it is owed to the call at the queue's front, or to
      // nobody (dropped), or, with nothing owed, it is no reply at all.
      const std::lock_guard<LinkMutex> hold(handle.lock);
      if (handle.replies.empty()) return false;
    }
    const ReplyReader::Step step = debt.reader.feed(bytes);
    if (step.length_known) {
      debt.value = byte_buffer_new(debt.reader.length());
      debt.value_filled = 0;
    }
    if (debt.value && !step.body.empty()) {
      char* at = debt.value->data.get() + debt.value_filled;
      if (step.body.data() != at) std::memcpy(at, step.body.data(), step.body.size());
      debt.value_filled += step.body.size();
    }
    bytes = bytes.subspan(step.taken);
    if (!step.reply_done) continue;
    const std::lock_guard<LinkMutex> hold(handle.lock);
    ReplySlot* slot = handle.replies.front();
    handle.replies.pop_front();
    if (slot == nullptr) {
      debt.replies_owed.sub(1);
      debt.value.reset();
      // A single request that waits for the debt to be settled may go on.
      if (debt.replies_owed == 0) wake_waiters(handle, waiter());
      continue;
    }
    note_reply(handle, debt.reader.length());
    slot->reply = std::move(debt.value);
    debt.value.reset();
    slot->done = true;
    slot->read_with = debt.reads;
    if (slot->owner != waiter()) slot->owner->wake();
  }
  return true;
}

void Run::check_done(Lane& lane) {
  if (lane.done) return;
  if (entries_.replies() ? lane.replied == lane.last : lane.written == lane.last) lane.done = true;
}

// Ends the lane with `error` for every entry not yet done.
void Run::stop(Lane& lane, ShardError error) {
  const std::size_t from = entries_.replies() ? lane.replied : lane.written;
  for (std::size_t position = from; position < lane.last; ++position) {
    if (position < lane.staged && ends()[position] == kNotStaged) continue;
    entries_.set_error(order()[position], error);
  }
  lane.done = true;
}

// The lane's worker failed it with `error` (gone, or out of step for good):
// the worker is marked, every call waiting on it is told, and the lane
// gives back its turns. The replies that came before stay.
void Run::fail_lane(Lane& lane, ShardError error) {
  WorkerHandle& handle = *lane.handle;
  const std::lock_guard<LinkMutex> hold(handle.lock);
  harvest(lane);
  if (error == ShardError::WORKER_GONE || error == ShardError::BROKEN) fail_worker(handle, error, waiter());
  harvest(lane);
  give_back_turns(lane);
  stop(lane, error);
}

// The wait ran out: what the lane leaves undone goes into its worker's debt
// for the next request to settle: the unsent rest of the request cut off, and
// the replies owed, the one being read among them.
void Run::time_out(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  std::optional<ByteBuffer> rest;
  bool no_memory = false;
  if (lane.writer && lane.mid_request()) {
    // Part of the request at `written` is in the pipe: the rest is copied
    // out of the pieces, as the caller's bytes will not outlive the call.
    const std::uint64_t end = ends()[lane.written];
    rest = byte_buffer_new(end - lane.sent);
    if (rest) {
      std::size_t at = 0;
      for (std::size_t i = lane.piece_first; at < rest->size; ++i) {
        const std::size_t skip = i == lane.piece_first ? lane.piece_done : 0;
        const std::size_t take = std::min(lane.pieces[i].iov_len - skip, rest->size - at);
        std::memcpy(rest->data.get() + at, static_cast<const char*>(lane.pieces[i].iov_base) + skip, take);
        at += take;
      }
    } else {
      no_memory = true;
    }
  }
  const std::lock_guard<LinkMutex> hold(handle.lock);
  if (lane.writer) {
    // What is staged and not begun is not sent: its slots, the last the
    // queue holds, come out of it again.
    const std::size_t begun = lane.written + (lane.mid_request() ? 1 : 0);
    if (entries_.replies()) {
      for (std::size_t position = lane.staged; position-- > begun;) {
        if (ends()[position] != kNotStaged) handle.replies.pop_back();
      }
    }
    lane.staged = begun;
    if (rest) {
      handle.debt.unsent = std::move(*rest);
      handle.debt.unsent_done = 0;
    }
    handle.writing = false;
    lane.writer = false;
  }
  harvest(lane);
  if (no_memory) {
    fail_worker(handle, ShardError::BROKEN, waiter());
  } else if (entries_.replies() && handle.state == ShardError::NONE) {
    // The replies still to come to this call's lookups are to be dropped.
    for (std::size_t position = lane.replied; position < lane.staged; ++position) {
      if (ends()[position] == kNotStaged) continue;
      ReplySlot& slot = lane.slot(position);
      if (slot.done) continue;
      handle.replies.at(slot.number) = nullptr;
      handle.debt.replies_owed.add(1);
    }
  }
  if (lane.reader) release_reader(lane);
  wake_waiters(handle, waiter());
  wait_list_remove(handle.waiters, lane.wait);
  stop(lane, ShardError::TIMED_OUT);
}

// The lane's worker has ended: what it wrote before it did still counts, and
// the rest fails with WORKER_GONE.
void Run::worker_ended(Lane& lane) {
  while (lane.reader && !lane.done && read(lane, false) > 0) {
  }
  if (!lane.done) fail_lane(lane, ShardError::WORKER_GONE);
}

// The wait of a lone request for its reply: it spins first where the worker
// may answer from another CPU, and it sleeps in the worker's reply watch,
// which is made on the first wait rather than at spawn, where its system
// calls would lengthen every start of a program that makes no lookup.
PipePeer Run::lone_peer(Lane& lane) const {
  WorkerHandle& handle = *lane.handle;
  if (handle.reply_watch_fd < 0 && handle.pidfd >= 0) {
    handle.reply_watch_fd = pipe_read_watch_new(handle.reply_read_fd, handle.pidfd);
  }
  PipePeer peer = peer_;
  peer.read_watch = handle.reply_watch_fd;
  peer.read_spin_ns = handle.reply_spin_ns;
  peer.read_spin = &handle.reply_spin;
  return peer;
}

void Run::run(std::span<Lane> lanes) {
  // A full request pipe is tried again after a nap rather than polled: see
  // pipe_write_all, whose naps these follow.
  std::int64_t nap_ns = PIPE_WRITE_NAP_NS;
  for (;;) {
    bool moved = false;
    bool blocked = false;
    bool without_pidfd = false;
    bool waits_on_others = false;
    std::size_t count = 0;
    std::size_t active = 0;
    Lane* last_active = nullptr;
    for (Lane& lane : lanes) {
      if (lane.done) continue;
      turn(lane);
      if (lane.writer) {
        moved = write(lane) || moved;
        // What was written may be answered: the lane takes the read turn
        // (so does a writer whose pipe is full, to free the worker).
        if (!lane.done && !lane.reader) turn(lane);
      }
      check_done(lane);
      if (lane.done) {
        const std::lock_guard<LinkMutex> hold(lane.handle->lock);
        give_back_turns(lane);
        continue;
      }
      ++active;
      last_active = &lane;
      blocked = blocked || (lane.writer && lane.blocked);
      if (lane.reader) {
        memory_.fds[count] = {lane.handle->reply_read_fd, POLLIN, 0};
        memory_.fd_lanes[count++] = &lane;
      }
      if (lane.reader || lane.writer) {
        if (lane.handle->pidfd >= 0) {
          memory_.fds[count] = {lane.handle->pidfd, POLLIN, 0};
          memory_.fd_lanes[count++] = &lane;
        } else {
          without_pidfd = true;
        }
      }
      if (lane.wait.listed || (!lane.reader && !lane.writer)) waits_on_others = true;
    }
    if (active == 0) break;

    PipePeer peer = peer_;
    const bool lone = active == 1 && !blocked && !without_pidfd && !waits_on_others && count == 2 &&
                      last_active->reader;
    if (lone) {
      // Where the worker may answer from another CPU, the reply is spun for;
      // with one CPU to share it cannot have come yet, and a read would find
      // the pipe empty, so the wait comes first.
      Lane& lane = *last_active;
      peer = lone_peer(lane);
      if (peer.read_spin_ns > 0) {
        if (read(lane, true) > 0 || lane.done) continue;
      }
    }
    if (blocked) {
      nap_ns = moved ? std::max<std::int64_t>(nap_ns / 2, PIPE_WRITE_NAP_MIN_NS)
                     : std::min<std::int64_t>(nap_ns * 2, PIPE_WRITE_NAP_MAX_NS);
    }
    std::int64_t wait_ns = blocked ? nap_ns : -1;
    if (without_pidfd) {
      constexpr std::int64_t kSliceNs = std::int64_t{PIPE_CHILD_CHECK_MS} * 1'000'000;
      wait_ns = wait_ns < 0 ? kSliceNs : std::min(wait_ns, kSliceNs);
    }
    PipeStatus waited;
    if (waits_on_others && count == 0 && waiter()->event_fd < 0) {
      // Only other threads can move this call on: it sleeps until one hands
      // it a reply or a turn. (A waiter with an eventfd is woken through
      // that alone, so it waits in the poll below even then.)
      waited = waiter()->sleep(peer, wait_ns);
    } else {
      if (waits_on_others) {
        if (waiter()->event_fd >= 0) {
          memory_.fds[count] = {waiter()->event_fd, POLLIN, 0};
          memory_.fd_lanes[count++] = nullptr;
        } else {
          wait_ns = wait_ns < 0 ? kMixedWaitSliceNs : std::min(wait_ns, kMixedWaitSliceNs);
        }
      }
      waited = pipe_wait_ready({memory_.fds, count}, wait_ns, peer);
    }
    if (waited != PipeStatus::OK) {
      for (Lane& lane : lanes) {
        if (lane.done) continue;
        if (waited == PipeStatus::TIMED_OUT) {
          time_out(lane);
        } else {
          fail_lane(lane, error_of(waited));
        }
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Lane* lane = memory_.fd_lanes[i];
      if (memory_.fds[i].revents == 0 || (lane != nullptr && lane->done)) continue;
      if (lane == nullptr) {
        waiter()->taken();
      } else if (memory_.fds[i].fd == lane->handle->reply_read_fd) {
        if (lane->reader) read(*lane, false);
      } else {
        worker_ended(*lane);
      }
    }
    if (without_pidfd) {
      for (Lane& lane : lanes) {
        if (!lane.done && (lane.reader || lane.writer) && lane.handle->pidfd < 0 &&
            worker_has_ended(*lane.handle)) {
          worker_ended(lane);
        }
      }
    }
  }
}

// Readies a lane for a call on `handle`, with the stage it keeps between
// calls (its inline one unless a long request made it grow).
void lane_start(Lane& lane, WorkerHandle* handle, ReplySlot* slots, std::size_t window, Waiter* waiter) {
  lane.handle = handle;
  lane.first = lane.last = lane.written = lane.staged = lane.replied = 0;
  lane.slots = slots;
  lane.window = window;
  lane.stage_size = lane.piece_count = lane.piece_first = lane.piece_done = 0;
  lane.queued = lane.sent = lane.request_start = 0;
  lane.fields = {};
  lane.writer = lane.reader = false;
  lane.wait = WaitNode{};
  lane.wait.waiter = waiter;
  lane.blocked = lane.done = false;
  if (lane.kept_stage.data) {
    lane.stage = lane.kept_stage.data.get();
    lane.stage_capacity = lane.kept_stage.size;
  } else {
    lane.stage = lane.inline_stage;
    lane.stage_capacity = sizeof lane.inline_stage;
  }
}

// A batch's lane stages runs of up to kRunBytes, in memory the pool keeps
// (without it, the inline stage serves, a request or a few at a time).
void lane_use_run_stage(Lane& lane) {
  if (!lane.kept_stage.data) {
    std::optional<ByteBuffer> stage = byte_buffer_new(kRunBytes);
    if (!stage) return;
    lane.kept_stage = std::move(*stage);
  }
  lane.stage = lane.kept_stage.data.get();
  lane.stage_capacity = lane.kept_stage.size;
}

// Lets go of what the call's lane refers to; a stage that grew past a run is
// not kept.
void lane_finish(Lane& lane) {
  lane.handle = nullptr;
  if (lane.kept_stage.size > kRunBytes) lane.kept_stage = {};
}

// The entries a batch's kept memory has room for at most; a larger batch
// takes its bookkeeping for the call alone.
constexpr std::size_t kKeptEntries = std::size_t{1} << 16;

}  // namespace

// What a batch works in, kept by the pool from one call to the next.
struct EngineMemory {
  std::unique_ptr<Lane[]> lanes;  // One a shard.
  std::unique_ptr<ReplySlot[]> slots;  // BATCH_WINDOW a shard.
  std::unique_ptr<pollfd[]> fds;  // Two a shard, and the waiter's.
  std::unique_ptr<Lane*[]> fd_lanes;
  std::unique_ptr<char[]> scratch;  // kRunBytes.
  std::unique_ptr<std::size_t[]> order;
  std::unique_ptr<std::uint64_t[]> ends;
  std::size_t capacity = 0;  // The entries `order` and `ends` hold.
  Waiter waiter;
  EngineMemory* next_spare = nullptr;
  EngineMemory* next_made = nullptr;

  ~EngineMemory() {
    if (waiter.event_fd >= 0) close(waiter.event_fd);
  }
};

void engine_memory_free(EngineMemory* memory) {
  while (memory != nullptr) delete std::exchange(memory, memory->next_made);
}

bool holds_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

namespace {

// This thread's calls under way, innermost first: a call made from a signal
// handler on a thread that is already in a call on the same pool cannot be
// served (BUSY).
struct CallFrame {
  const ShardMap* map;
  CallFrame* outer;
};
thread_local CallFrame* t_calls = nullptr;

class InCall {
 public:
  explicit InCall(const ShardMap* map) : frame_{map, t_calls} { t_calls = &frame_; }
  ~InCall() { t_calls = frame_.outer; }
  InCall(const InCall&) = delete;
  InCall& operator=(const InCall&) = delete;

 private:
  CallFrame frame_;
};

bool in_call_on(const ShardMap* map) {
  for (const CallFrame* frame = t_calls; frame != nullptr; frame = frame->outer) {
    if (frame->map == map) return true;
  }
  return false;
}

// Takes a batch's memory from the pool's spares, or makes one; nullptr
// without memory. `size` entries' bookkeeping: in it when the pool keeps
// that many, else in `own_order` and `own_ends` for the call alone.
EngineMemory* engine_memory_take(ShardMap& map) {
  {
    const std::lock_guard<LinkMutex> hold(map.memory_lock);
    if (map.spare_memory != nullptr) return std::exchange(map.spare_memory, map.spare_memory->next_spare);
  }
  std::unique_ptr<EngineMemory> memory(new (std::nothrow) EngineMemory{});
  if (!memory) return nullptr;
  memory->lanes.reset(new (std::nothrow) Lane[map.shard_count]);
  memory->slots.reset(new (std::nothrow) ReplySlot[map.shard_count * BATCH_WINDOW]);
  memory->fds.reset(new (std::nothrow) pollfd[2 * map.shard_count + 1]);
  memory->fd_lanes.reset(new (std::nothrow) Lane*[2 * map.shard_count + 1]);
  memory->scratch.reset(new (std::nothrow) char[kRunBytes]);
  if (!memory->lanes || !memory->slots || !memory->fds || !memory->fd_lanes || !memory->scratch) return nullptr;
  // A batch that waits on pipes and on other threads at once is woken
  // through this; without it, it looks now and then.
  memory->waiter.event_fd = pipe_fd_above_stdio(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const std::lock_guard<LinkMutex> hold(map.memory_lock);
  memory->next_made = map.engine_memory;
  map.engine_memory = memory.get();
  return memory.release();
}

void engine_memory_give_back(ShardMap& map, EngineMemory* memory) {
  const std::lock_guard<LinkMutex> hold(map.memory_lock);
  memory->next_spare = map.spare_memory;
  map.spare_memory = memory;
}

PipePeer call_peer(ShardWait wait) {
  return {.deadline_ns = wait.timeout.count() >= 0 ? deadline_after(wait.timeout) : -1, .cancel = wait.cancel};
}

// Routes entry i: its shard (into *shard, once known), or the kind that
// refuses it before anything is sent.
ShardError route(const ShardMap& map, const Entries& entries, std::size_t i, std::uint64_t* shard) {
  const std::string_view key = entries.key(i);
  if (holds_zero_byte(key) || holds_zero_byte(entries.value(i))) return ShardError::REFUSED_INPUT;
  *shard = key_shard(key, map.shard_count);
  const WorkerHandle* worker = map.workers[*shard];
  if (worker == nullptr) return ShardError::NO_WORKER;
  return worker->state;
}

// The call's lanes, run: each lane's worker is looked in on first, and a
// lane whose worker fails that fails its entries alone.
void run_lanes(Entries& entries, const CallMemory& memory, std::span<Lane> lanes, ShardWait wait) {
  bool any = false;
  for (Lane& lane : lanes) {
    lane.done = lane.first == lane.last;
    if (lane.done) continue;
    ShardError error;
    {
      const std::lock_guard<LinkMutex> hold(lane.handle->lock);
      error = look_in_on(*lane.handle, entries.replies() ? OP_LOOKUP : OP_INSERT);
      if (error != ShardError::NONE) fail_worker(*lane.handle, error, memory.waiter);
    }
    if (error != ShardError::NONE) {
      for (std::size_t position = lane.first; position < lane.last; ++position) {
        entries.set_error(memory.order[position], error);
      }
      lane.done = true;
      continue;
    }
    any = true;
  }
  if (!any) return;
  const PipePeer peer = call_peer(wait);
  Run(entries, memory, peer).run(lanes);
}

// What a call of one entry works in: its lane, its bookkeeping and its reply
// buffer, on the caller's stack, so that nothing of the pool's heap is touched.
struct SingleCall {
  explicit SingleCall(WorkerHandle* handle) {
    lane_start(lane, handle, &slot, 1, &waiter);
    lane.last = 1;
  }
  ~SingleCall() { lane_finish(lane); }
  SingleCall(const SingleCall&) = delete;
  SingleCall& operator=(const SingleCall&) = delete;

  Lane lane;
  ReplySlot slot;
  Waiter waiter;
  std::size_t order[1] = {0};
  std::uint64_t ends[1] = {0};
  char scratch[kInlineScratchBytes];
  pollfd fds[3];
  Lane* fd_lanes[3];
  const CallMemory memory{&lane, order, ends, scratch, fds, fd_lanes, &waiter};
};

void run_single(ShardMap& map, Entries& entries, ShardWait wait) {
  std::uint64_t shard = 0;
  const ShardError error = route(map, entries, 0, &shard);
  if (!entries.requests->shards.empty()) entries.requests->shards[0] = shard;
  if (entries.requests->op == OP_LOOKUP && error != ShardError::REFUSED_INPUT) {
    entries.requests->results[0].shard = shard;
  }
  if (error != ShardError::NONE) return entries.set_error(0, error);
  SingleCall call(map.workers[shard]);
  run_lanes(entries, call.memory, {&call.lane, 1}, wait);
}

void run_batch(ShardMap& map, EngineMemory& kept, Entries& entries, ShardWait wait) {
  const std::size_t size = entries.size();
  std::unique_ptr<std::size_t[]> own_order;
  std::unique_ptr<std::uint64_t[]> own_ends;
  if (size > kept.capacity) {
    own_order.reset(new (std::nothrow) std::size_t[size]);
    own_ends.reset(new (std::nothrow) std::uint64_t[size]);
    if (!own_order || !own_ends) {
      for (std::size_t i = 0; i < size; ++i) entries.set_error(i, ShardError::NO_MEMORY);
      return;
    }
    if (size <= kKeptEntries) {
      kept.order = std::move(own_order);
      kept.ends = std::move(own_ends);
      kept.capacity = size;
    }
  }
  const CallMemory memory{kept.lanes.get(),
                          own_order ? own_order.get() : kept.order.get(),
                          own_ends ? own_ends.get() : kept.ends.get(),
                          {kept.scratch.get(), kRunBytes},
                          kept.fds.get(),
                          kept.fd_lanes.get(),
                          &kept.waiter};
  const std::span<Lane> lanes(memory.lanes, map.shard_count);
  for (std::uint64_t shard = 0; shard < map.shard_count; ++shard) {
    lane_start(lanes[shard], map.workers[shard], &kept.slots[shard * BATCH_WINDOW], BATCH_WINDOW, memory.waiter);
  }

  // Each entry's shard, then the entries grouped by shard in their order
  // (a counting sort), so that each worker's lane walks its own.
  constexpr std::size_t kRefused = std::numeric_limits<std::size_t>::max();
  std::size_t* const order = memory.order;
  std::uint64_t* const ends = memory.ends;
  for (std::size_t i = 0; i < size; ++i) {
    std::uint64_t shard = kRefused;
    const ShardError error = route(map, entries, i, &shard);
    if (shard != kRefused && entries.requests->op == OP_LOOKUP) entries.requests->results[i].shard = shard;
    if (!entries.requests->shards.empty() && shard != kRefused) entries.requests->shards[i] = shard;
    // An entry counts as failed until its request is done: whatever ends a
    // lane early can leave no entry reading as a success.
    entries.set_error(i, error == ShardError::NONE ? ShardError::TIMED_OUT : error);
    ends[i] = error == ShardError::NONE ? shard : kRefused;
    if (error == ShardError::NONE) ++lanes[shard].last;
  }
  std::size_t next = 0;
  for (Lane& lane : lanes) {
    lane.first = lane.written = lane.staged = lane.replied = next;
    next += lane.last;
    lane.last = lane.first;  // Counts up again as the entries are placed.
  }
  // `ends` holds each entry's shard while the entries are placed in `order`.
  for (std::size_t i = 0; i < size; ++i) {
    if (ends[i] != kRefused) order[lanes[ends[i]].last++] = i;
  }
  for (Lane& lane : lanes) {
    if (lane.first != lane.last) lane_use_run_stage(lane);
  }
  run_lanes(entries, memory, lanes, wait);
  for (Lane& lane : lanes) lane_finish(lane);  // Nothing of the call's stays referred to.
}

}  // namespace

ShardError engine_run(ShardMap* map, const Requests& requests, ShardWait wait) {
  Entries entries;
  entries.requests = &requests;
  entries.settle_first = requests.single;
  const std::size_t size = entries.size();
  const auto fail_all = [&](ShardError error) {
    for (std::size_t i = 0; i < size; ++i) entries.set_error(i, error);
    return size > 0 ? error : ShardError::NONE;
  };
  if (requests.op == OP_LOOKUP) {
    for (ShardResult& result : requests.results) result = {};
  }
  if (map == nullptr) return fail_all(ShardError::NO_WORKER);
  if (map->owner_pid != this_process_id()) return fail_all(ShardError::NOT_OWNER);
  if (in_call_on(map)) return fail_all(ShardError::BUSY);
  const InCall in_call(map);
  if (size == 0) return ShardError::NONE;
  if (map->shard_count == 0) return fail_all(ShardError::NO_WORKER);
  if (size == 1) {
    entries.set_error(0, ShardError::TIMED_OUT);
    run_single(*map, entries, wait);
  } else {
    EngineMemory* memory = engine_memory_take(*map);
    if (memory == nullptr) return fail_all(ShardError::NO_MEMORY);
    run_batch(*map, *memory, entries, wait);
    engine_memory_give_back(*map, memory);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (entries.error(i) != ShardError::NONE) return entries.error(i);
  }
  return ShardError::NONE;
}

bool engine_in_call(const ShardMap* map) { return in_call_on(map); }

ShardError engine_send(WorkerHandle& handle, std::span<const char> padded_key, std::string_view value,
                       RequestHeader header, std::optional<ByteBuffer>* reply, ShardWait wait) {
  Entries entries;
  entries.given_header = &header;
  entries.given_key = padded_key.first(static_cast<std::size_t>(header.key_length));
  entries.given_value = value;
  entries.given_reply = reply;
  entries.settle_first = true;
  SingleCall call(&handle);
  const PipePeer peer = call_peer(wait);
  Run(entries, call.memory, peer).run({&call.lane, 1});
  // A request with no reply succeeds once it is whole in the pipe, a lookup
  // once its reply is read.
  return entries.given_error;
}

}  // namespace detail

}  // namespace pipeshard
