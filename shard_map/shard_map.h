// The parent's side of the store: a fixed pool of shard workers, each reached
// through a request pipe and a reply pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string_view>

#include "../wire/byte_buffer.h"

namespace pipeshard {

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

// The pool as the lower layer sees it: made by shard_map_create (or _with),
// used through the functions below, released by shard_map_destroy. What it
// holds is the library's own.
struct ShardMap;

// The number of shards of a pool unless its options say otherwise.
inline constexpr std::uint64_t SHARD_COUNT = 4;

// How a pool is made. See shard_map_create_with.
struct ShardMapOptions {
  std::uint64_t shard_count = SHARD_COUNT;
  // Each worker keeps a hash index beside its list, so that a lookup and an
  // insert cost the same whatever the shard holds. Without it a worker scans
  // its list from the head: cheapest for small stores.
  bool indexed = false;
  // Each worker reads its requests through a buffer and writes the replies to
  // a run of lookups with one call, rather than a call for each field: fewer
  // system calls and wakeups where requests come in runs. The bytes on the
  // pipes are the same either way.
  bool coalesced = false;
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
// The pool lives until shard_map_destroy releases it, or the process ends.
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

// Releases `map` (nullptr: nothing): kills its workers as
// shard_map_kill_workers does, waits until each has ended and reaps it,
// closes every descriptor the pool holds and frees its memory. In a process
// forked from the owner it signals and reaps nothing (the workers are not its
// children) and only releases this process's own copies. `map` is invalid
// afterwards. REQUIRES: no call on `map` is under way.
void shard_map_destroy(ShardMap* map);

// The number of shard slots of `map` (0 for nullptr).
std::uint64_t shard_map_shard_count(const ShardMap* map);

// True when `map` exists and every slot holds a running worker's handle.
bool shard_map_is_complete(const ShardMap* map);

// Stores `value` under `key` in the worker that the key's word hash chooses,
// replacing any value the key had, and returns without awaiting a reply.
// Succeeds (NONE) once the whole request is in the pipe of a worker that was
// seen alive shortly before it was sent (an insert awaits
// no answer, so a worker that dies later loses what is in its pipe). Fails with REFUSED_INPUT, NO_WORKER, NO_MEMORY,
// BUSY or NOT_OWNER with nothing sent; with WORKER_GONE or BROKEN at once
// when the worker is known to be so; with WORKER_GONE or TIMED_OUT when the
// worker ends, or `wait` runs out, while its pipe is full (the worker is then
// marked, unless nothing had been written yet).
ShardResult shard_map_put(ShardMap* map, std::string_view key, std::string_view value,
                          ShardWait wait = {});

// Looks `key` up and waits for the reply: NONE with `found` and `value`, or
// the failures of shard_map_put; NO_MEMORY also when the reply's buffer cannot
// be had (the reply is then read off and dropped, and the worker stays in
// step). A lookup that ends while its reply is owed leaves the worker BROKEN.
ShardResult shard_map_get(ShardMap* map, std::string_view key, ShardWait wait = {});

// Stores `value` under `key` in the worker that the key's word hash chooses,
// replacing any value the key had. Returns as soon as the request is in the
// pipe: no reply is awaited; blocks only while that worker's pipe is full.
// Returns 1 when shard_map_put succeeds, 0 on any of its failures.
int shard_map_insert(ShardMap* map, std::string_view key, std::string_view value);

// Looks `key` up in the worker that its word hash chooses and waits for the
// reply. Returns the reply's bytes, which the caller owns: a stored value's
// characters, with no terminator (an empty value gives an empty buffer), or a
// single zero byte when the key is missing.
// Returns nullopt on any failure of shard_map_get.
std::optional<ByteBuffer> shard_map_lookup(ShardMap* map, std::string_view key);

}  // namespace pipeshard
