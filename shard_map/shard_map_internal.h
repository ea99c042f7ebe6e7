// The pool's records and the calls that work on single workers: the library's
// own, not installed. The shard map, its tests and the benchmarks reach the
// handles through here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shard_map/shard_map.h"
#include "wire/byte_buffer.h"
#include "wire/pipe_io.h"
#include "wire/protocol.h"

namespace pipeshard {

// What the parent knows of one worker. The parent writes requests to
// `request_write_fd` and reads replies from `reply_read_fd`; it keeps the other
// two ends open without using them. `pid` is always the id of this handle's
// own worker, never -1 or 0. `pidfd` refers to the worker process and shows
// when it has ended; it is -1 where the kernel offers no pidfds.
// `reply_watch_fd` is the epoll instance that waits for a reply sleep in
// (pipe_read_watch_new over `reply_read_fd` and `pidfd`): -1 until a lookup
// makes it, and while it cannot be made (waits then poll both descriptors).
// `state` is WORKER_GONE once a request has seen the worker end and BROKEN
// once a request has failed part-way; either way every later request to it
// fails at once with that kind.
// `reply_spin_ns` is how long a wait for a reply tries the pipe again before
// it sleeps (PipePeer::read_spin_ns): set by shard_map_create_with, once,
// from the CPUs the process may run on; 0 where it has only one.
// `reply_spin` records how those spins have fared, so that they stop while
// they do not catch the worker's replies (detail::ReadSpin).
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
  detail::ReadSpin reply_spin{};
};

// The spin of a wait for a reply where the process may use more than one
// CPU: long enough to catch a worker that is awake on another CPU answering.
inline constexpr std::int64_t SHARD_REPLY_SPIN_NS = 20'000;

// The pool. `workers[i]` is shard i's handle, in spawn order; a slot is
// nullptr where its worker could not be started.
// `owner_pid` is the process that created the pool: the only one whose
// requests and sweep reach its workers. `in_call` is non-zero while a request
// is under way (see ShardError::BUSY).
struct ShardMap {
  std::uint64_t shard_count;
  WorkerHandle** workers;
  pid_t owner_pid = 0;
  std::uint32_t in_call = 0;
};

// Creates the request pipe and the reply pipe and forks a worker on them.
// In the parent, returns the worker's handle, or nullptr when the handle, a
// pipe or the fork could not be had (whatever was created is closed again and
// no process is left behind). In the child, never returns: it runs worker_main.
// No descriptor it makes is below 3.
WorkerHandle* worker_spawn();
WorkerHandle* worker_spawn_with(const ShardMapOptions& options);

// How long an insert takes a worker it has seen alive to be alive still,
// without looking again (see shard_map_put).
inline constexpr std::int64_t WORKER_SEEN_ALIVE_NS = 100'000;

// Writes one request to the worker of `handle` (request_write: the header,
// then the body that `header.op` selects, each field with a write of its
// own); for OP_LOOKUP it then reads the reply into `*reply` (making the
// handle's reply watch first if it has none yet).
// Returns NONE when every field moved whole; otherwise the failure, after
// which the handle's `state` says whether the worker is gone or out of step.
// REQUIRES: header.key_length <= padded_key.size(), header.value_length <=
// value.size(), and `reply` is not null for OP_LOOKUP.
ShardError send_request(WorkerHandle& handle, std::span<const char> padded_key,
                        std::string_view value, RequestHeader header,
                        std::optional<ByteBuffer>* reply, ShardWait wait = {});

}  // namespace pipeshard
