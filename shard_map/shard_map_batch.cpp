// Batches: many requests in flight to every worker at once. The same engine
// settles what a request that ran out of time left on a worker's streams:
// that is a batch of no entries on one worker.
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "shard_map/shard_map.h"
#include "shard_map/shard_map_internal.h"
#include "wire/key_hash.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace {

// With coalesced transfers a run of requests is staged up to a pipe's
// default capacity and written with one call, and replies are read through a
// buffer as large: one call moves what the pipe holds.
constexpr std::size_t kRunBytes = 64 * 1024;

using detail::REPLY_LENGTH_BYTES;

// The end offset of an entry whose request was never staged: it failed
// before it had any bytes (no memory for its key or its request).
constexpr std::uint64_t kNotStaged = std::numeric_limits<std::uint64_t>::max();

// The entries of one call, whichever kind.
struct Entries {
  RequestOp op = OP_LOOKUP;
  std::span<const ShardEntry> puts;
  std::span<const std::string_view> keys;
  std::span<ShardError> errors;
  std::span<ShardResult> results;

  std::size_t size() const { return op == OP_INSERT ? puts.size() : keys.size(); }
  std::string_view key(std::size_t i) const { return op == OP_INSERT ? puts[i].key : keys[i]; }
  std::string_view value(std::size_t i) const { return op == OP_INSERT ? puts[i].value : std::string_view(); }
  ShardError error(std::size_t i) const { return op == OP_INSERT ? errors[i] : results[i].error; }
  void set_error(std::size_t i, ShardError error) const {
    if (op == OP_INSERT) {
      errors[i] = error;
    } else {
      results[i].error = error;
      if (error != ShardError::NONE) {
        results[i].found = false;
        results[i].value = {};
      }
    }
  }
};

// One worker's part of a run: its entries, in their order in the call, and
// where each stream stands.
struct Lane {
  WorkerHandle* handle = nullptr;
  // order[first, last) are the indices of this worker's entries. Of those
  // positions, [first, written) have gone whole into the pipe (or were never
  // staged), [written, staged) are in `stage`, and for lookups
  // [first, replied) have their replies.
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t written = 0;
  std::size_t staged = 0;
  std::size_t replied = 0;
  // What goes out: the rest of a request that an earlier call left unsent,
  // first; then the staged requests, of which `stage_done` bytes are written.
  // The request at `written` starts at `entry_start` in the stage.
  ByteBuffer unsent;
  std::size_t unsent_done = 0;
  ByteBuffer stage;
  std::size_t stage_size = 0;
  std::size_t stage_done = 0;
  std::size_t entry_start = 0;
  // Where the staged request's fields end, moving one field a call.
  detail::RequestFieldEnds fields{};
  // What comes back: `drop` replies that an earlier call left owed, read off
  // first, then one for each staged lookup. Of the reply being read, the
  // length bytes read so far and, once all have come, the bytes still to
  // come and where they go (`value`, or nowhere: dropped).
  std::uint64_t drop = 0;
  std::uint64_t length_read = 0;
  char length_bytes[REPLY_LENGTH_BYTES] = {};
  std::uint64_t body_left = 0;
  std::optional<ByteBuffer> value;
  bool blocked = false;  // The last write found the request pipe full.
  bool done = false;

  bool owes_replies(RequestOp op) const {
    return drop > 0 || length_read > 0 || (op == OP_LOOKUP && replied < written);
  }
};

class Run {
 public:
  Run(ShardMap* map, const Entries& entries, const PipePeer& peer, std::size_t* order,
      std::uint64_t* ends, char* scratch)
      : map_(map), entries_(entries), peer_(peer), order_(order), ends_(ends), scratch_(scratch) {}

  // Takes over what `lane.handle`'s debt holds; the lane settles it first.
  static void take_debt(Lane& lane) {
    detail::StreamDebt& debt = lane.handle->debt;
    lane.unsent = std::move(debt.unsent);
    lane.unsent_done = static_cast<std::size_t>(debt.unsent_done);
    lane.drop = debt.replies_owed;
    lane.length_read = debt.replies_owed > 0 ? debt.length_read : 0;
    std::memcpy(lane.length_bytes, debt.length_bytes, sizeof lane.length_bytes);
    lane.body_left = debt.body_left;
    debt = {};
  }

  // Moves every lane's bytes until each is done, has failed, or the wait
  // has run out (what is then left undone goes into each worker's debt).
  // `fds` and `fd_lanes` hold two entries a lane: its watches.
  void run(std::span<Lane> lanes, pollfd* fds, Lane** fd_lanes);

 private:
  bool write(Lane& lane);
  bool stage_next(Lane& lane);
  void advance_written(Lane& lane);
  bool read(Lane& lane);
  bool take_reply_bytes(Lane& lane, std::span<const char> bytes);
  void reply_done(Lane& lane);
  void skip_not_staged(Lane& lane);
  void check_done(Lane& lane);
  void stop(Lane& lane, ShardError error);
  void worker_ended(Lane& lane);
  void time_out(Lane& lane);

  ShardMap* map_;
  const Entries& entries_;
  const PipePeer& peer_;
  std::size_t* order_;
  std::uint64_t* ends_;
  char* scratch_;
};

// The request stream: the debt's rest, then staged runs; with coalesced
// transfers each run goes with one call, otherwise each field with one.
bool Run::write(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  bool moved = false;
  for (;;) {
    const bool from_unsent = lane.unsent.data != nullptr;
    std::span<const char> chunk;
    if (from_unsent) {
      chunk = lane.unsent.bytes().subspan(lane.unsent_done);
    } else {
      if (lane.stage_done == lane.stage_size && !stage_next(lane)) return moved;
      std::size_t end = lane.stage_size;
      if (!handle.coalesced) {
        for (std::size_t i = 0; i < lane.fields.count; ++i) {
          if (lane.fields.ends[i] > lane.stage_done) {
            end = static_cast<std::size_t>(lane.fields.ends[i]);
            break;
          }
        }
      }
      chunk = lane.stage.bytes().subspan(lane.stage_done, end - lane.stage_done);
    }
    const PipeResult result = pipe_write_now(handle.request_write_fd, chunk);
    handle.bytes_sent += result.done;
    if (!result) {
      stop(lane, detail::fail(handle, result.status, true));
      return moved;
    }
    moved = moved || result.done > 0;
    if (from_unsent) {
      lane.unsent_done += result.done;
      if (lane.unsent_done == lane.unsent.size) {
        lane.unsent = {};
        lane.unsent_done = 0;
      }
    } else {
      lane.stage_done += result.done;
      advance_written(lane);
    }
    if (result.done < chunk.size()) {
      lane.blocked = true;
      return moved;
    }
  }
}

// Encodes the lane's next requests into its stage, which has been written
// whole: as many as fit in a run (one without coalesced transfers, since
// its fields go one a call), at most BATCH_WINDOW lookups ahead of the
// replies. False when there is nothing to stage now.
bool Run::stage_next(Lane& lane) {
  lane.stage_size = lane.stage_done = lane.entry_start = 0;
  const bool coalesced = lane.handle->coalesced;
  while (lane.staged < lane.last) {
    if (entries_.op == OP_LOOKUP && lane.staged - lane.replied >= BATCH_WINDOW) break;
    const std::size_t index = order_[lane.staged];
    const detail::RoutedRequest request = detail::route_request(map_, entries_.key(index), entries_.op);
    RequestHeader header = request.header;
    const std::string_view value = entries_.value(index);
    header.value_length = value.size();
    const std::uint64_t size = request.error == ShardError::NONE ? request_wire_size(header) : 0;
    if (request.error == ShardError::NONE && lane.stage_size + size > lane.stage.size) {
      if (lane.stage_size > 0) break;
      std::optional<ByteBuffer> bigger = byte_buffer_new(std::max<std::uint64_t>(size, kRunBytes));
      if (bigger) lane.stage = std::move(*bigger);
    }
    if (request.error != ShardError::NONE || lane.stage_size + size > lane.stage.size) {
      entries_.set_error(index, request.error != ShardError::NONE ? request.error : ShardError::NO_MEMORY);
      ends_[lane.staged++] = kNotStaged;
      continue;
    }
    detail::request_encode(header, request.padded_key(), value, lane.stage.bytes().subspan(lane.stage_size));
    if (!coalesced) lane.fields = detail::request_field_ends(header);
    lane.stage_size += static_cast<std::size_t>(size);
    ends_[lane.staged++] = lane.stage_size;
    if (!coalesced) break;
  }
  advance_written(lane);
  skip_not_staged(lane);
  return lane.stage_size > 0;
}

// Counts the staged requests that the stage's written bytes now cover: each
// is in the pipe whole, which for an insert is success.
void Run::advance_written(Lane& lane) {
  while (lane.written < lane.staged) {
    const std::uint64_t end = ends_[lane.written];
    if (end != kNotStaged) {
      if (end > lane.stage_done) break;
      ++lane.handle->requests_sent;
      if (entries_.op == OP_INSERT) entries_.set_error(order_[lane.written], ShardError::NONE);
      lane.entry_start = static_cast<std::size_t>(end);
      if (!lane.handle->coalesced) lane.fields = {};
    }
    ++lane.written;
  }
}

// Lookups that were never staged have no reply coming.
void Run::skip_not_staged(Lane& lane) {
  while (entries_.op == OP_LOOKUP && lane.replied < lane.staged && ends_[lane.replied] == kNotStaged) {
    ++lane.replied;
  }
}

// The reply stream, with one read: as much as the pipe holds with coalesced
// transfers, otherwise no more than the field being read.
bool Run::read(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  std::size_t want = kRunBytes;
  if (!handle.coalesced) {
    want = lane.length_read < REPLY_LENGTH_BYTES
               ? REPLY_LENGTH_BYTES - static_cast<std::size_t>(lane.length_read)
               : static_cast<std::size_t>(std::min<std::uint64_t>(lane.body_left, kRunBytes));
    if (want == 0) want = REPLY_LENGTH_BYTES;  // An empty body is done; the next length comes.
  }
  const PipeResult result = pipe_read_now(handle.reply_read_fd, {scratch_, want});
  if (!result) {
    stop(lane, detail::fail(handle, result.status, true));
    return false;
  }
  const std::size_t replied_before = lane.replied;
  if (!take_reply_bytes(lane, {scratch_, result.done})) {
    // The replies that came with the bytes no request asked for are no
    // better than those bytes.
    detail::mark(handle, ShardError::BROKEN);
    lane.replied = replied_before;
    stop(lane, ShardError::BROKEN);
  }
  return result.done > 0;
}

// Takes the bytes that came from the reply pipe into the replies being
// read; false when they are more than the replies owed (the worker sent
// what no request asked for, and the stream is out of step for good).
bool Run::take_reply_bytes(Lane& lane, std::span<const char> bytes) {
  WorkerHandle& handle = *lane.handle;
  while (!bytes.empty()) {
    if (lane.length_read < REPLY_LENGTH_BYTES) {
      if (!lane.owes_replies(entries_.op)) return false;
      const std::size_t take =
          std::min(bytes.size(), REPLY_LENGTH_BYTES - static_cast<std::size_t>(lane.length_read));
      std::memcpy(lane.length_bytes + lane.length_read, bytes.data(), take);
      lane.length_read += take;
      bytes = bytes.subspan(take);
      if (lane.length_read < REPLY_LENGTH_BYTES) return true;
      lane.body_left = detail::reply_length_decode(lane.length_bytes);
      if (lane.drop == 0) {
        detail::note_reply(handle, lane.body_left);
        lane.value = byte_buffer_new(lane.body_left);
      }
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(lane.body_left, bytes.size()));
    if (lane.drop == 0 && lane.value) {
      std::memcpy(lane.value->data.get() + (lane.value->size - lane.body_left), bytes.data(), take);
    }
    lane.body_left -= take;
    bytes = bytes.subspan(take);
    if (lane.body_left == 0) reply_done(lane);
  }
  return true;
}

void Run::reply_done(Lane& lane) {
  lane.length_read = 0;
  if (lane.drop > 0) {
    --lane.drop;
    return;
  }
  const std::size_t index = order_[lane.replied++];
  ShardResult& result = entries_.results[index];
  if (!lane.value) {
    result.error = ShardError::NO_MEMORY;
  } else {
    result.error = ShardError::NONE;
    result.found = !reply_is_not_found(lane.value->bytes());
    if (result.found) result.value = std::move(*lane.value);
  }
  lane.value.reset();
  skip_not_staged(lane);
}

void Run::check_done(Lane& lane) {
  if (lane.done || lane.unsent.data != nullptr || lane.owes_replies(entries_.op)) return;
  lane.done = entries_.op == OP_INSERT ? lane.written == lane.last : lane.replied == lane.last;
}

// Ends the lane with `error` for every entry not yet done.
void Run::stop(Lane& lane, ShardError error) {
  const std::size_t from = entries_.op == OP_INSERT ? lane.written : lane.replied;
  for (std::size_t position = from; position < lane.last; ++position) {
    if (position < lane.staged && ends_[position] == kNotStaged) continue;
    entries_.set_error(order_[position], error);
  }
  lane.done = true;
}

// The wait ran out: what the lane leaves undone goes into its worker's debt
// for the next request to settle, as a single request's would: the unsent
// rest of the request cut off, and the replies owed, the one being read
// among them.
void Run::time_out(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  detail::StreamDebt& debt = handle.debt;
  debt = {};
  std::uint64_t owed = lane.drop;
  if (entries_.op == OP_LOOKUP) {
    for (std::size_t position = lane.replied; position < lane.written; ++position) {
      owed += ends_[position] != kNotStaged;
    }
  }
  if (lane.unsent.data != nullptr) {
    debt.unsent = std::move(lane.unsent);
    debt.unsent_done = lane.unsent_done;
  } else if (lane.stage_done > lane.entry_start) {
    const std::size_t end = static_cast<std::size_t>(ends_[lane.written]);
    std::optional<ByteBuffer> rest = byte_buffer_new(end - lane.stage_done);
    if (!rest) {
      detail::mark(handle, ShardError::BROKEN);
      return stop(lane, ShardError::TIMED_OUT);
    }
    std::memcpy(rest->data.get(), lane.stage.data.get() + lane.stage_done, rest->size);
    debt.unsent = std::move(*rest);
    owed += entries_.op == OP_LOOKUP;
  }
  debt.replies_owed = owed;
  if (owed > 0) {
    debt.length_read = lane.length_read;
    std::memcpy(debt.length_bytes, lane.length_bytes, sizeof debt.length_bytes);
    debt.body_left = lane.body_left;
  }
  stop(lane, ShardError::TIMED_OUT);
}

// The lane's worker has ended: what it wrote before it did still counts, and
// the rest of the lane fails with WORKER_GONE.
void Run::worker_ended(Lane& lane) {
  while (!lane.done && lane.owes_replies(entries_.op) && read(lane)) check_done(lane);
  check_done(lane);
  if (lane.done) return;
  detail::mark(*lane.handle, ShardError::WORKER_GONE);
  stop(lane, ShardError::WORKER_GONE);
}

void Run::run(std::span<Lane> lanes, pollfd* fds, Lane** fd_lanes) {
  // A full request pipe is tried again after a nap rather than polled: see
  // pipe_write_all, whose naps these follow.
  std::int64_t nap_ns = PIPE_WRITE_NAP_NS;
  for (;;) {
    bool moved = false;
    bool blocked = false;
    bool without_pidfd = false;
    std::size_t count = 0;
    for (Lane& lane : lanes) {
      if (lane.done) continue;
      lane.blocked = false;
      moved = write(lane) || moved;
      check_done(lane);
      if (lane.done) continue;
      blocked = blocked || lane.blocked;
      if (lane.owes_replies(entries_.op)) {
        fds[count] = {lane.handle->reply_read_fd, POLLIN, 0};
        fd_lanes[count++] = &lane;
      }
      if (lane.handle->pidfd >= 0) {
        fds[count] = {lane.handle->pidfd, POLLIN, 0};
        fd_lanes[count++] = &lane;
      } else {
        without_pidfd = true;
      }
    }
    if (count == 0 && !blocked && !without_pidfd) break;  // Every lane is done.

    if (blocked) {
      nap_ns = moved ? std::max<std::int64_t>(nap_ns / 2, PIPE_WRITE_NAP_MIN_NS)
                     : std::min<std::int64_t>(nap_ns * 2, PIPE_WRITE_NAP_MAX_NS);
    }
    std::int64_t wait_ns = blocked ? nap_ns : -1;
    if (without_pidfd) {
      constexpr std::int64_t kSliceNs = std::int64_t{PIPE_CHILD_CHECK_MS} * 1'000'000;
      wait_ns = wait_ns < 0 ? kSliceNs : std::min(wait_ns, kSliceNs);
    }
    const PipeStatus waited = pipe_wait_ready({fds, count}, wait_ns, peer_);
    if (waited != PipeStatus::OK) {
      for (Lane& lane : lanes) {
        if (lane.done) continue;
        if (waited == PipeStatus::TIMED_OUT) {
          time_out(lane);
        } else {
          stop(lane, detail::fail(*lane.handle, waited, true));
        }
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Lane& lane = *fd_lanes[i];
      if (fds[i].revents == 0 || lane.done) continue;
      if (fds[i].fd == lane.handle->reply_read_fd) {
        read(lane);
        check_done(lane);
        continue;
      }
      worker_ended(lane);
    }
    if (without_pidfd) {
      for (Lane& lane : lanes) {
        if (!lane.done && lane.handle->pidfd < 0 && pipe_child_has_ended(lane.handle->pid)) worker_ended(lane);
      }
    }
  }
}

// The entries a pool's kept memory has room for at most; a larger batch
// takes its bookkeeping for the call alone.
constexpr std::size_t kKeptEntries = std::size_t{1} << 16;

}  // namespace

// What batches work in, kept by the pool from one call to the next.
struct detail::BatchMemory {
  std::unique_ptr<Lane[]> lanes;  // One a shard.
  std::unique_ptr<pollfd[]> fds;  // Two a shard.
  std::unique_ptr<Lane*[]> fd_lanes;
  std::unique_ptr<char[]> scratch;
  std::unique_ptr<std::size_t[]> order;
  std::unique_ptr<std::uint64_t[]> ends;
  std::size_t capacity = 0;  // The entries `order` and `ends` hold.
};

void detail::batch_memory_free(BatchMemory* memory) { delete memory; }

namespace {

// The pool's batch memory, made on its first batch; nullptr without memory.
detail::BatchMemory* batch_memory_of(ShardMap& map) {
  if (map.batch_memory != nullptr) return map.batch_memory;
  std::unique_ptr<detail::BatchMemory> memory(new (std::nothrow) detail::BatchMemory{});
  if (!memory) return nullptr;
  memory->lanes.reset(new (std::nothrow) Lane[map.shard_count]);
  memory->fds.reset(new (std::nothrow) pollfd[2 * map.shard_count]);
  memory->fd_lanes.reset(new (std::nothrow) Lane*[2 * map.shard_count]);
  memory->scratch.reset(new (std::nothrow) char[kRunBytes]);
  if (!memory->lanes || !memory->fds || !memory->fd_lanes || !memory->scratch) return nullptr;
  map.batch_memory = memory.release();
  return map.batch_memory;
}

// Readies the lanes for a new call; each keeps its stage unless a large
// request made it grow past a run.
void lanes_reset(std::span<Lane> lanes) {
  for (Lane& lane : lanes) {
    ByteBuffer stage = std::move(lane.stage);
    lane = Lane{};
    if (stage.size <= kRunBytes) lane.stage = std::move(stage);
  }
}

// The whole call, for either kind of entry.
ShardError run_batch(ShardMap* map, const Entries& entries, ShardWait wait) {
  const std::size_t size = entries.size();
  const auto fail_all = [&](ShardError error) {
    for (std::size_t i = 0; i < size; ++i) entries.set_error(i, error);
    return size > 0 ? error : ShardError::NONE;
  };
  if (entries.op == OP_LOOKUP) {
    for (ShardResult& result : entries.results) result = {};
  }
  if (const ShardError error = detail::entry_error(map, {}); error != ShardError::NONE) return fail_all(error);
  const detail::CallSlot slot(*map);
  if (!slot.taken()) return fail_all(ShardError::BUSY);
  if (size == 0) return ShardError::NONE;
  if (map->shard_count == 0) return fail_all(ShardError::NO_WORKER);

  detail::BatchMemory* memory = batch_memory_of(*map);
  if (memory == nullptr) return fail_all(ShardError::NO_MEMORY);
  std::unique_ptr<std::size_t[]> own_order;
  std::unique_ptr<std::uint64_t[]> own_ends;
  std::size_t* order = memory->order.get();
  std::uint64_t* ends = memory->ends.get();
  if (size > memory->capacity) {
    own_order.reset(new (std::nothrow) std::size_t[size]);
    own_ends.reset(new (std::nothrow) std::uint64_t[size]);
    if (!own_order || !own_ends) return fail_all(ShardError::NO_MEMORY);
    if (size <= kKeptEntries) {
      memory->order = std::move(own_order);
      memory->ends = std::move(own_ends);
      memory->capacity = size;
      order = memory->order.get();
      ends = memory->ends.get();
    } else {
      order = own_order.get();
      ends = own_ends.get();
    }
  }
  Lane* lanes = memory->lanes.get();
  lanes_reset({lanes, map->shard_count});

  // Each entry's shard, then the entries grouped by shard in their order
  // (a counting sort), so that each worker's lane walks its own.
  constexpr std::size_t kRefused = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < size; ++i) {
    ShardError error = ShardError::NONE;
    const std::string_view key = entries.key(i);
    std::optional<std::uint64_t> shard;
    if (detail::holds_zero_byte(key) || detail::holds_zero_byte(entries.value(i))) {
      error = ShardError::REFUSED_INPUT;
    } else if (!(shard = key_shard_of(key, map->shard_count))) {
      error = ShardError::NO_MEMORY;
    } else if (map->workers[*shard] == nullptr) {
      error = ShardError::NO_WORKER;
    } else {
      error = map->workers[*shard]->state;
    }
    if (shard && entries.op == OP_LOOKUP) entries.results[i].shard = *shard;
    // An entry counts as failed until its request is done: whatever ends a
    // lane early can leave no entry reading as a success.
    entries.set_error(i, error == ShardError::NONE ? ShardError::TIMED_OUT : error);
    order[i] = error == ShardError::NONE ? static_cast<std::size_t>(*shard) : kRefused;
    if (error == ShardError::NONE) ++lanes[*shard].last;
  }
  std::size_t next = 0;
  for (std::uint64_t shard = 0; shard < map->shard_count; ++shard) {
    Lane& lane = lanes[shard];
    lane.first = lane.written = lane.staged = lane.replied = next;
    next += lane.last;
    lane.last = lane.first;  // Counts up again as the entries are placed.
    lane.handle = map->workers[shard];
  }
  // `ends` holds each entry's shard while the entries are placed in `order`.
  for (std::size_t i = 0; i < size; ++i) ends[i] = order[i];
  for (std::size_t i = 0; i < size; ++i) {
    if (ends[i] == kRefused) continue;
    order[lanes[ends[i]].last++] = i;
  }

  const std::span<Lane> all(lanes, map->shard_count);
  bool any = false;
  for (Lane& lane : all) {
    lane.done = lane.first == lane.last;
    if (lane.done) continue;
    const ShardError error = detail::look_in_on(*lane.handle, entries.op);
    if (error != ShardError::NONE) {
      for (std::size_t position = lane.first; position < lane.last; ++position) {
        entries.set_error(order[position], error);
      }
      lane.done = true;
      continue;
    }
    Run::take_debt(lane);
    any = true;
  }
  if (any) {
    const PipePeer peer{.deadline_ns = wait.timeout.count() >= 0 ? detail::deadline_after(wait.timeout) : -1,
                        .cancel = wait.cancel};
    Run(map, entries, peer, order, ends, memory->scratch.get()).run(all, memory->fds.get(), memory->fd_lanes.get());
  }
  lanes_reset(all);  // Nothing of the call's stays referred to.
  for (std::size_t i = 0; i < size; ++i) {
    if (entries.error(i) != ShardError::NONE) return entries.error(i);
  }
  return ShardError::NONE;
}

}  // namespace

ShardError detail::settle(WorkerHandle& handle, const PipePeer& peer) {
  if (handle.debt.settled()) return ShardError::NONE;
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[kRunBytes]);
  if (!scratch) return ShardError::NO_MEMORY;
  Lane lane;
  lane.handle = &handle;
  Run::take_debt(lane);
  const Entries none{};
  pollfd fds[2];
  Lane* fd_lanes[2];
  Run(nullptr, none, peer, nullptr, nullptr, scratch.get()).run({&lane, 1}, fds, fd_lanes);
  if (handle.state != ShardError::NONE) return handle.state;
  return handle.debt.settled() ? ShardError::NONE : ShardError::TIMED_OUT;
}

ShardError shard_map_put_many(ShardMap* map, std::span<const ShardEntry> entries,
                              std::span<ShardError> errors, ShardWait wait) {
  if (entries.size() != errors.size()) return ShardError::REFUSED_INPUT;
  Entries batch;
  batch.op = OP_INSERT;
  batch.puts = entries;
  batch.errors = errors;
  return run_batch(map, batch, wait);
}

ShardError shard_map_get_many(ShardMap* map, std::span<const std::string_view> keys,
                              std::span<ShardResult> results, ShardWait wait) {
  if (keys.size() != results.size()) return ShardError::REFUSED_INPUT;
  Entries batch;
  batch.op = OP_LOOKUP;
  batch.keys = keys;
  batch.results = results;
  return run_batch(map, batch, wait);
}

}  // namespace pipeshard
