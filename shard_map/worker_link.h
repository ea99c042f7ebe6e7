// What the parent knows of one running worker, and the one place that
// decides what has become of it: the handle (its pid, pidfd and pipe ends),
// whether it has ended, whether the pool's descriptors still lead to it, what
// its streams still owe after a request that ran out of time, and the traffic
// counted on them. The library's own, not installed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "shard_map/shard_map.h"
#include "wire/byte_buffer.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

namespace detail {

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
  // Replies owed and to be dropped, the one being read among them.
  std::uint64_t replies_owed = 0;
  // Where the reply stream stands: at a reply's start, or part-way into one.
  ReplyReader reader;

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
  // The traffic that shard_map_info reports, counted by detail::note_sent,
  // note_request_sent and note_reply below.
  std::uint64_t requests_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t replies_read = 0;
  std::uint64_t bytes_received = 0;
  int life_write_fd = -1;
  detail::StreamDebt debt = {};
  detail::WorkerDescriptorIds descriptor_ids = {};
  detail::ReadSpin reply_spin{};
  // ShardMapOptions::coalesced: requests go out, and replies come in, in runs
  // rather than a system call a field.
  bool coalesced = false;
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
inline void note_sent(WorkerHandle& handle, std::size_t bytes) { handle.bytes_sent += bytes; }
inline void note_request_sent(WorkerHandle& handle) { ++handle.requests_sent; }
inline void note_reply(WorkerHandle& handle, std::uint64_t length) {
  ++handle.replies_read;
  handle.bytes_received += sizeof length + length;
}

}  // namespace detail

}  // namespace pipeshard
