// The parent's side of the store: a fixed pool of shard workers, each reached
// through a request pipe and a reply pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "../worker/byte_buffer.h"
#include "../worker/protocol.h"

// Every request fails with one of these kinds, or succeeds with NONE.
enum class ShardError : std::uint8_t {
  NONE = 0,
  REFUSED_INPUT,  // The key or value holds a zero byte; nothing was sent.
  NO_WORKER,      // No map, no shards, or the key's slot has no worker.
  NO_MEMORY,      // The padded key or the reply's buffer could not be had.
  WORKER_GONE,    // The worker has ended (or was never seen to start whole).
  TIMED_OUT,      // The wait ran past its limit or was cancelled.
  BUSY,           // Another call on this pool is under way (another thread,
                  // or a signal handler that interrupted one).
  BROKEN,         // An earlier request to this worker failed part-way, so its
                  // stream is out of step; every later request fails at once.
  NOT_OWNER,      // The pool belongs to another process (this one was forked
                  // from it), or a pool was asked for off the main thread.
};

// A short name for `error`, such as "worker gone", for messages.
const char* shard_error_name(ShardError error);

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
  bool indexed = false;
};

// How a pool is made. See shard_map_create_with.
struct ShardMapOptions {
  std::uint64_t shard_count = 4;
  // Each worker keeps a hash index beside its list, so that a lookup and an
  // insert cost the same whatever the shard holds. Without it a worker scans
  // its list from the head: cheapest for small stores.
  bool indexed = false;
};

// How long a request may wait for its worker: for room in a full request pipe
// and for the reply. A negative timeout waits as long as the worker lives.
// `cancel`, when set, is a flag that a signal handler makes non-zero to end a
// wait at once; the handler must be installed without SA_RESTART. A request
// that runs out of time, or is cancelled, fails with TIMED_OUT.
inline constexpr std::chrono::milliseconds SHARD_WAIT_FOREVER{-1};
struct ShardWait {
  std::chrono::milliseconds timeout = SHARD_WAIT_FOREVER;
  const volatile std::sig_atomic_t* cancel = nullptr;
};

// The outcome of shard_map_put or shard_map_get. `shard` is the slot the key
// routes to, once routing got that far (else 0). For a lookup that succeeds,
// `found` tells a stored key, whose value is in `value` (no terminator; an
// empty value is an empty buffer), from a missing one.
struct ShardResult {
  ShardError error = ShardError::NONE;
  bool found = false;
  std::uint64_t shard = 0;
  ByteBuffer value;
};

// Starts `count` workers, one after another, and returns the map, or nullptr
// when `count` is 0, the map itself cannot be allocated, or the caller is not
// the process's main thread (no process is then started). A worker that
// cannot be started leaves its slot empty and creation goes on with the next.
// Nothing here is ever released: the pool lives until the process ends.
//
// The pool is single-threaded: one call at a time, from any thread; a call
// made while another is under way fails with BUSY and sends nothing. It is
// made on the main thread only, because a worker dies with the thread that
// forked it. A process forked from the owner cannot use the pool (NOT_OWNER).
ShardMap* shard_map_create(std::uint64_t count);

// shard_map_create with options. On nullptr, `*error` (when given) says why:
// NOT_OWNER off the main thread, REFUSED_INPUT for no shards, NO_MEMORY.
ShardMap* shard_map_create_with(const ShardMapOptions& options, ShardError* error = nullptr);

// Sends SIGKILL to every worker of `map` in index order, skipping empty slots,
// without waiting for them: through each worker's pidfd, or without one only
// while the worker is still this process's unreaped child, so that a pid
// reused by another process is never signalled. Does nothing unless this is
// the process that created `map`. Async-signal-safe.
void shard_map_kill_workers(const ShardMap* map);

// True when `map` exists and every slot holds a running worker's handle.
bool shard_map_is_complete(const ShardMap* map);

// Creates the request pipe and the reply pipe and forks a worker on them.
// In the parent, returns the worker's handle, or nullptr when the handle, a
// pipe or the fork could not be had (whatever was created is closed again and
// no process is left behind). In the child, never returns: it runs worker_main.
// No descriptor it makes is below 3.
WorkerHandle* worker_spawn();
WorkerHandle* worker_spawn_with(const ShardMapOptions& options);

// Stores `value` under `key` in the worker that the key's word hash chooses,
// replacing any value the key had, and returns without awaiting a reply.
// Succeeds (NONE) once the whole request is in the pipe of a worker that was
// seen alive at most WORKER_SEEN_ALIVE_NS before it was sent (an insert awaits
// no answer, so a worker that dies later loses what is in its pipe). Fails with REFUSED_INPUT, NO_WORKER, NO_MEMORY,
// BUSY or NOT_OWNER with nothing sent; with WORKER_GONE or BROKEN at once
// when the worker is known to be so; with WORKER_GONE or TIMED_OUT when the
// worker ends, or `wait` runs out, while its pipe is full (the worker is then
// marked, unless nothing had been written yet).
ShardResult shard_map_put(ShardMap* map, std::string_view key, std::string_view value,
                          ShardWait wait = {});

inline constexpr std::int64_t WORKER_SEEN_ALIVE_NS = 100'000;

// Looks `key` up and waits for the reply: NONE with `found` and `value`, or
// the failures of shard_map_put; NO_MEMORY also when the reply's buffer cannot
// be had (the reply is then read off and dropped, and the worker stays in
// step). A lookup that ends while its reply is owed leaves the worker BROKEN.
ShardResult shard_map_get(ShardMap* map, std::string_view key, ShardWait wait = {});

// Stores `value` under `key` in the worker that the key's word hash chooses,
// replacing any value the key had. Returns as soon as the request is in the
// pipe: no reply is awaited. Costs five writes; blocks only while that
// worker's pipe is full.
// Returns 1 when shard_map_put succeeds, 0 on any of its failures.
int shard_map_insert(ShardMap* map, std::string_view key, std::string_view value);

// Looks `key` up in the worker that its word hash chooses and waits for the
// reply. Returns the reply's bytes, which the caller owns: a stored value's
// characters, with no terminator (an empty value gives an empty buffer), or a
// single zero byte when the key is missing.
// Returns nullopt on any failure of shard_map_get.
std::optional<ByteBuffer> shard_map_lookup(ShardMap* map, std::string_view key);

// Writes one request to the worker of `handle`: the 24 header bytes, then the
// body that `header.op` selects, each field with a write of its own: for
// OP_INSERT the two lengths, the first key_length bytes of `padded_key` and the
// first value_length bytes of `value`; for OP_LOOKUP the key length and the key
// bytes, after which it reads the reply into `*reply` (making the handle's
// reply watch first if it has none yet); for any other op nothing beyond the
// header.
// Returns NONE when every field moved whole; otherwise the failure, after
// which the handle's `state` says whether the worker is gone or out of step.
// REQUIRES: header.key_length <= padded_key.size(), header.value_length <=
// value.size(), and `reply` is not null for OP_LOOKUP.
ShardError send_request(WorkerHandle& handle, std::span<const char> padded_key,
                        std::string_view value, RequestHeader header,
                        std::optional<ByteBuffer>* reply, ShardWait wait = {});
