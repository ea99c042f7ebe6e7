#include "shard_map/engine.h"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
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
  // have their replies.
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t written = 0;
  std::size_t staged = 0;
  std::size_t replied = 0;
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
  // The reply being read to one of the call's lookups: where it goes, and how
  // much of it has come.
  std::optional<ByteBuffer> value;
  std::uint64_t value_filled = 0;
  bool blocked = false;  // The last write found the request pipe full.
  bool done = false;
  // The stage's memory kept by the pool from one call to the next, when the
  // inline stage is too small.
  ByteBuffer kept_stage;
  char inline_stage[kInlineStageBytes];

  bool pieces_pending() const { return piece_first < piece_count; }
};

// What a call works in: its lanes, the bookkeeping of its entries, a buffer
// that replies are read through, and the waits' descriptors (two a lane).
struct CallMemory {
  Lane* lanes;
  std::size_t* order;
  std::uint64_t* ends;
  std::span<char> scratch;
  pollfd* fds;
  Lane** fd_lanes;
};

class Run {
 public:
  Run(Entries& entries, const CallMemory& memory, const PipePeer& peer)
      : entries_(entries), memory_(memory), peer_(peer) {}

  // Moves every lane's bytes until each is done, has failed, or the wait has
  // run out (what is then left undone goes into each worker's debt).
  void run(std::span<Lane> lanes);

 private:
  bool write(Lane& lane);
  bool write_debt(Lane& lane);
  bool stage_next(Lane& lane);
  bool stage_request(Lane& lane, const RequestHeader& header, std::span<const char> key,
                     std::string_view value);
  void take_written(Lane& lane, std::size_t count);
  void advance_written(Lane& lane);
  std::size_t read(Lane& lane, bool spin);
  bool take_reply_bytes(Lane& lane, std::span<const char> bytes);
  void reply_done(Lane& lane);
  void skip_not_staged(Lane& lane);
  bool owes_replies(const Lane& lane) const;
  void check_done(Lane& lane);
  void stop(Lane& lane, ShardError error);
  void worker_ended(Lane& lane);
  void time_out(Lane& lane);
  PipePeer lone_peer(Lane& lane) const;

  Entries& entries_;
  const CallMemory& memory_;
  const PipePeer& peer_;
  std::size_t* order() const { return memory_.order; }
  std::uint64_t* ends() const { return memory_.ends; }
};

// The worker's debt goes first: the rest of a request that an earlier call
// left unsent.
bool Run::write_debt(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  StreamDebt& debt = handle.debt;
  const std::span<const char> rest = debt.unsent.bytes().subspan(static_cast<std::size_t>(debt.unsent_done));
  const PipeResult result = pipe_write_now(handle.request_write_fd, rest);
  note_sent(handle, result.done);
  if (!result) {
    stop(lane, fail(handle, result.status, true));
    return false;
  }
  debt.unsent_done += result.done;
  if (result.done < rest.size()) {
    lane.blocked = true;
  } else {
    debt.unsent = {};
    debt.unsent_done = 0;
  }
  return result.done > 0;
}

// The request stream: the debt's rest, then the staged requests; with
// coalesced transfers as much as the pipe takes a call, otherwise no more
// than the field being written.
bool Run::write(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  bool moved = false;
  while (!lane.done) {
    if (handle.debt.unsent.data != nullptr) {
      moved = write_debt(lane) || moved;
      if (lane.blocked || lane.done) return moved;
      continue;
    }
    // A single request sends nothing of its own before the replies owed to
    // earlier requests are read off: a worker that still does not answer
    // them in time gets nothing more (ShardWait). A batch keeps its requests
    // going behind them, reading them off as it writes
    // (Batch.SettlingReadsOwedRepliesWhileItSendsTheRest).
    if (entries_.settle_first && handle.debt.replies_owed > 0) return moved;
    if (!lane.pieces_pending() && !stage_next(lane)) return moved;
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
      stop(lane, fail(handle, result.status, lane.sent > lane.request_start || result.done > 0));
      return moved;
    }
    moved = moved || result.done > 0;
    take_written(lane, result.done);
    if (result.done < offered) {
      lane.blocked = true;
      return moved;
    }
  }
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
// one a call), at most BATCH_WINDOW lookups ahead of the replies. False when
// there is nothing to stage now.
bool Run::stage_next(Lane& lane) {
  lane.stage_size = lane.piece_count = lane.piece_first = lane.piece_done = 0;
  const bool coalesced = lane.handle->coalesced;
  while (lane.staged < lane.last) {
    if (entries_.replies() && lane.staged - lane.replied >= BATCH_WINDOW) break;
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

bool Run::owes_replies(const Lane& lane) const {
  const StreamDebt& debt = lane.handle->debt;
  return debt.replies_owed > 0 || debt.reader.mid_reply() || (entries_.replies() && lane.replied < lane.written);
}

// The reply stream, with one read: as much as the buffer takes with
// coalesced transfers, otherwise no more than the field being read. A long
// body of a call's own reply is read straight into its value. Returns the
// bytes read.
std::size_t Run::read(Lane& lane, bool spin) {
  WorkerHandle& handle = *lane.handle;
  const ReplyReader& reader = handle.debt.reader;
  std::span<char> into = memory_.scratch;
  const bool own_body = !reader.in_length() && handle.debt.replies_owed == 0 && lane.value;
  if (own_body && (!handle.coalesced || reader.body_left() >= std::min(kDirectBodyLeast, into.size()))) {
    into = lane.value->bytes().subspan(static_cast<std::size_t>(lane.value_filled));
  } else if (!handle.coalesced) {
    into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(reader.need(), into.size())));
  }
  const PipeResult result = spin ? pipe_read_spinning(handle.reply_read_fd, into, lone_peer(lane))
                                 : pipe_read_now(handle.reply_read_fd, into);
  if (!result) {
    stop(lane, fail(handle, result.status, true));
    return 0;
  }
  const std::size_t replied_before = lane.replied;
  if (!take_reply_bytes(lane, into.first(result.done))) {
    // Bytes that no request asked for: the stream is out of step for good,
    // and the replies that came with them are no better than they are
    // (ShardMapLookup.BytesPastTheReplyBreakTheStreamAndAreWrittenNowhere).
    mark(handle, ShardError::BROKEN);
    lane.replied = replied_before;
    stop(lane, ShardError::BROKEN);
  }
  return result.done;
}

// Takes the bytes that came from the reply pipe into the replies being read;
// false when they are more than the replies owed.
bool Run::take_reply_bytes(Lane& lane, std::span<const char> bytes) {
  WorkerHandle& handle = *lane.handle;
  StreamDebt& debt = handle.debt;
  while (!bytes.empty()) {
    if (!debt.reader.mid_reply() && !owes_replies(lane)) return false;
    const bool own = debt.replies_owed == 0;
    const ReplyReader::Step step = debt.reader.feed(bytes);
    if (step.length_known && own) {
      note_reply(handle, debt.reader.length());
      lane.value = byte_buffer_new(debt.reader.length());
      lane.value_filled = 0;
    }
    if (own && lane.value && !step.body.empty()) {
      char* at = lane.value->data.get() + lane.value_filled;
      if (step.body.data() != at) std::memcpy(at, step.body.data(), step.body.size());
      lane.value_filled += step.body.size();
    }
    bytes = bytes.subspan(step.taken);
    if (!step.reply_done) continue;
    if (own) {
      reply_done(lane);
    } else {
      --debt.replies_owed;
    }
  }
  return true;
}

void Run::reply_done(Lane& lane) {
  entries_.deliver(order()[lane.replied++], std::move(lane.value));
  lane.value.reset();
  skip_not_staged(lane);
}

void Run::check_done(Lane& lane) {
  if (lane.done || lane.handle->debt.unsent.data != nullptr || owes_replies(lane)) return;
  lane.done = entries_.replies() ? lane.replied == lane.last : lane.written == lane.last;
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

// The wait ran out: what the lane leaves undone goes into its worker's debt
// for the next request to settle: the unsent rest of the request cut off, and
// the replies owed, the one being read among them.
void Run::time_out(Lane& lane) {
  WorkerHandle& handle = *lane.handle;
  StreamDebt& debt = handle.debt;
  std::uint64_t owed = 0;
  if (entries_.replies()) {
    for (std::size_t position = lane.replied; position < lane.written; ++position) {
      owed += ends()[position] != kNotStaged;
    }
  }
  if (lane.sent > lane.request_start) {
    // Part of the request at `written` is in the pipe: the rest is copied
    // out of the pieces, as the caller's bytes will not outlive the call.
    const std::uint64_t end = ends()[lane.written];
    std::optional<ByteBuffer> rest = byte_buffer_new(end - lane.sent);
    if (!rest) {
      mark(handle, ShardError::BROKEN);
      return stop(lane, ShardError::TIMED_OUT);
    }
    std::size_t at = 0;
    for (std::size_t i = lane.piece_first; at < rest->size; ++i) {
      const std::size_t skip = i == lane.piece_first ? lane.piece_done : 0;
      const std::size_t take = std::min(lane.pieces[i].iov_len - skip, rest->size - at);
      std::memcpy(rest->data.get() + at, static_cast<const char*>(lane.pieces[i].iov_base) + skip, take);
      at += take;
    }
    debt.unsent = std::move(*rest);
    debt.unsent_done = 0;
    owed += entries_.replies();
  }
  debt.replies_owed += owed;
  stop(lane, ShardError::TIMED_OUT);
}

// The lane's worker has ended: what it wrote before it did still counts, and
// the rest of the lane fails with WORKER_GONE.
void Run::worker_ended(Lane& lane) {
  while (!lane.done && owes_replies(lane) && read(lane, false) > 0) check_done(lane);
  check_done(lane);
  if (lane.done) return;
  mark(*lane.handle, ShardError::WORKER_GONE);
  stop(lane, ShardError::WORKER_GONE);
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
    std::size_t count = 0;
    std::size_t active = 0;
    Lane* last_active = nullptr;
    for (Lane& lane : lanes) {
      if (lane.done) continue;
      lane.blocked = false;
      moved = write(lane) || moved;
      check_done(lane);
      if (lane.done) continue;
      ++active;
      last_active = &lane;
      blocked = blocked || lane.blocked;
      if (owes_replies(lane)) {
        memory_.fds[count] = {lane.handle->reply_read_fd, POLLIN, 0};
        memory_.fd_lanes[count++] = &lane;
      }
      if (lane.handle->pidfd >= 0) {
        memory_.fds[count] = {lane.handle->pidfd, POLLIN, 0};
        memory_.fd_lanes[count++] = &lane;
      } else {
        without_pidfd = true;
      }
    }
    if (active == 0) break;

    PipePeer peer = peer_;
    const bool lone = active == 1 && !blocked && !without_pidfd && count == 2;
    if (lone) {
      // Where the worker may answer from another CPU, the reply is spun for;
      // with one CPU to share it cannot have come yet, and a read would find
      // the pipe empty, so the wait comes first.
      Lane& lane = *last_active;
      peer = lone_peer(lane);
      if (peer.read_spin_ns > 0) {
        if (read(lane, true) > 0 || lane.done) {
          check_done(lane);
          continue;
        }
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
    const PipeStatus waited = pipe_wait_ready({memory_.fds, count}, wait_ns, peer);
    if (waited != PipeStatus::OK) {
      for (Lane& lane : lanes) {
        if (lane.done) continue;
        if (waited == PipeStatus::TIMED_OUT) {
          time_out(lane);
        } else {
          stop(lane, fail(*lane.handle, waited, true));
        }
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      Lane& lane = *memory_.fd_lanes[i];
      if (memory_.fds[i].revents == 0 || lane.done) continue;
      if (memory_.fds[i].fd == lane.handle->reply_read_fd) {
        read(lane, false);
        check_done(lane);
        continue;
      }
      worker_ended(lane);
    }
    if (without_pidfd) {
      for (Lane& lane : lanes) {
        if (!lane.done && lane.handle->pidfd < 0 && worker_has_ended(*lane.handle)) worker_ended(lane);
      }
    }
  }
}

// Readies a lane for a call on `handle`, with the stage it keeps between
// calls (its inline one unless a long request made it grow).
void lane_start(Lane& lane, WorkerHandle* handle) {
  lane.handle = handle;
  lane.first = lane.last = lane.written = lane.staged = lane.replied = 0;
  lane.stage_size = lane.piece_count = lane.piece_first = lane.piece_done = 0;
  lane.queued = lane.sent = lane.request_start = 0;
  lane.fields = {};
  lane.value.reset();
  lane.value_filled = 0;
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
  lane.value.reset();
  lane.handle = nullptr;
  if (lane.kept_stage.size > kRunBytes) lane.kept_stage = {};
}

// The entries a pool's kept memory has room for at most; a larger batch
// takes its bookkeeping for the call alone.
constexpr std::size_t kKeptEntries = std::size_t{1} << 16;

}  // namespace

// What batches work in, kept by the pool from one call to the next.
struct EngineMemory {
  std::unique_ptr<Lane[]> lanes;  // One a shard.
  std::unique_ptr<pollfd[]> fds;  // Two a shard.
  std::unique_ptr<Lane*[]> fd_lanes;
  std::unique_ptr<char[]> scratch;  // kRunBytes.
  std::unique_ptr<std::size_t[]> order;
  std::unique_ptr<std::uint64_t[]> ends;
  std::size_t capacity = 0;  // The entries `order` and `ends` hold.
};

void engine_memory_free(EngineMemory* memory) { delete memory; }

bool holds_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

namespace {

// The pool's batch memory, made on its first batch, with room for `size`
// entries; nullptr without memory. `own_order` and `own_ends` hold the
// bookkeeping of a batch larger than the pool keeps.
EngineMemory* engine_memory_of(ShardMap& map, std::size_t size, std::unique_ptr<std::size_t[]>& own_order,
                               std::unique_ptr<std::uint64_t[]>& own_ends, CallMemory& call) {
  if (map.engine_memory == nullptr) {
    std::unique_ptr<EngineMemory> memory(new (std::nothrow) EngineMemory{});
    if (!memory) return nullptr;
    memory->lanes.reset(new (std::nothrow) Lane[map.shard_count]);
    memory->fds.reset(new (std::nothrow) pollfd[2 * map.shard_count]);
    memory->fd_lanes.reset(new (std::nothrow) Lane*[2 * map.shard_count]);
    memory->scratch.reset(new (std::nothrow) char[kRunBytes]);
    if (!memory->lanes || !memory->fds || !memory->fd_lanes || !memory->scratch) return nullptr;
    map.engine_memory = memory.release();
  }
  EngineMemory* memory = map.engine_memory;
  if (size > memory->capacity) {
    own_order.reset(new (std::nothrow) std::size_t[size]);
    own_ends.reset(new (std::nothrow) std::uint64_t[size]);
    if (!own_order || !own_ends) return nullptr;
    if (size <= kKeptEntries) {
      memory->order = std::move(own_order);
      memory->ends = std::move(own_ends);
      memory->capacity = size;
    }
  }
  call.lanes = memory->lanes.get();
  call.order = own_order ? own_order.get() : memory->order.get();
  call.ends = own_ends ? own_ends.get() : memory->ends.get();
  call.scratch = {memory->scratch.get(), kRunBytes};
  call.fds = memory->fds.get();
  call.fd_lanes = memory->fd_lanes.get();
  return memory;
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
    const ShardError error =
        look_in_on(*lane.handle, entries.replies() ? OP_LOOKUP : OP_INSERT);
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
    lane_start(lane, handle);
    lane.last = 1;
  }
  ~SingleCall() { lane_finish(lane); }
  SingleCall(const SingleCall&) = delete;
  SingleCall& operator=(const SingleCall&) = delete;

  Lane lane;
  std::size_t order[1] = {0};
  std::uint64_t ends[1] = {0};
  char scratch[kInlineScratchBytes];
  pollfd fds[2];
  Lane* fd_lanes[2];
  const CallMemory memory{&lane, order, ends, scratch, fds, fd_lanes};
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

void run_batch(ShardMap& map, Entries& entries, ShardWait wait) {
  const std::size_t size = entries.size();
  std::unique_ptr<std::size_t[]> own_order;
  std::unique_ptr<std::uint64_t[]> own_ends;
  CallMemory memory{};
  if (engine_memory_of(map, size, own_order, own_ends, memory) == nullptr) {
    for (std::size_t i = 0; i < size; ++i) entries.set_error(i, ShardError::NO_MEMORY);
    return;
  }
  const std::span<Lane> lanes(memory.lanes, map.shard_count);
  for (std::uint64_t shard = 0; shard < map.shard_count; ++shard) lane_start(lanes[shard], map.workers[shard]);

  // Each entry's shard, then the entries grouped by shard in their order
  // (a counting sort), so that each worker's lane walks its own.
  constexpr std::size_t kRefused = std::numeric_limits<std::size_t>::max();
  std::size_t* const order = memory.order;
  std::uint64_t* const ends = memory.ends;
  for (std::size_t i = 0; i < size; ++i) {
    std::uint64_t shard = kRefused;
    const ShardError error = route(map, entries, i, &shard);
    if (shard != kRefused && !entries.given() && entries.requests->op == OP_LOOKUP) {
      entries.requests->results[i].shard = shard;
    }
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
  const CallSlot slot(*map);
  if (!slot.taken()) return fail_all(ShardError::BUSY);
  if (size == 0) return ShardError::NONE;
  if (map->shard_count == 0) return fail_all(ShardError::NO_WORKER);
  if (size == 1) {
    entries.set_error(0, ShardError::TIMED_OUT);
    run_single(*map, entries, wait);
  } else {
    run_batch(*map, entries, wait);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (entries.error(i) != ShardError::NONE) return entries.error(i);
  }
  return ShardError::NONE;
}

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
