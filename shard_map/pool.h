// pipeshard::Pool: a pool of shard workers that a program owns. Open one,
// put and get through it, and close it (or let it go out of scope): closing
// kills and reaps its workers and releases every descriptor and byte it held.
//
//   std::optional<pipeshard::Pool> pool = pipeshard::Pool::open();
//   if (!pool) ...;
//   pool->put("abc", "hello");
//   pipeshard::ShardResult got = pool->get("abc");  // got.found, got.value
//
// The calls below share the contracts of the lower layer's functions
// (shard_map.h) that they stand on.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shard_map.h"

namespace pipeshard {

// One Pool serves every thread of the process that opened it, at once: a
// call may come from any thread, each with its own wait, and calls whose
// keys go to different workers run in parallel, while those to one worker
// go into its pipe one whole request after another and each reply goes to
// the call that asked for it. A call that gives up (TIMED_OUT) costs only
// itself and never holds up the others. Only a call made from a signal
// handler on a thread that is already in a call on the same pool cannot be
// served (BUSY). The lower layer's functions that the calls below stand on
// serve many threads alike; shard_map_insert, shard_map_lookup and
// send_request are for one caller at a time.
class Pool {
 public:
  // Starts `options.shard_count` workers and returns the pool once every one
  // of them runs. With the default options each worker keeps a hash index
  // and requests and replies move in runs (ShardMapOptions). Otherwise
  // returns nullopt, with whatever did start already killed, reaped and
  // released, and `*error` (when given) saying why: REFUSED_INPUT for no
  // shards, NO_MEMORY, NO_WORKER_PROGRAM when the worker program
  // (exec_worker) could not be run (worker_program_failure names the path
  // tried), or WORKER_GONE when a worker could not be started. Any thread
  // may open a pool; its workers end with the process, not with the thread
  // (shard_map_create).
  static std::optional<Pool> open(const ShardMapOptions& options = {}, ShardError* error = nullptr);

  // Move-only: one owner closes the pool. A moved-from pool is closed.
  // REQUIRES: no call on either pool is under way.
  Pool(Pool&& other) noexcept;
  Pool& operator=(Pool&& other) noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the pool, as close() does.
  ~Pool();

  // Stores `value` under `key`, replacing any value the key had, and returns
  // once the request is in its worker's pipe (shard_map_put). NONE on
  // success; otherwise the kind of failure, NO_WORKER on a closed pool.
  ShardResult put(std::string_view key, std::string_view value, ShardWait wait = {});

  // Looks `key` up and waits for the answer (shard_map_get): NONE with
  // `found` and `value`, or the kind of failure, NO_WORKER on a closed pool.
  ShardResult get(std::string_view key, ShardWait wait = {});

  // Many puts, or many lookups, in one call (shard_map_put_many,
  // shard_map_get_many): the requests to every worker in flight together,
  // one `wait` for the whole batch, and each entry's outcome in its slot of
  // `errors` (or `results`). NONE when every entry succeeded, else the kind
  // of the first that failed; NO_WORKER for every entry on a closed pool.
  ShardError put_many(std::span<const ShardEntry> entries, std::span<ShardError> errors,
                      ShardWait wait = {});
  ShardError get_many(std::span<const std::string_view> keys, std::span<ShardResult> results,
                      ShardWait wait = {});

  // The shard that `key` is stored on, without asking any worker; nullopt
  // for a closed pool or a key holding a zero byte.
  std::optional<std::uint64_t> shard_of(std::string_view key) const;

  // The number of shards (0 once closed).
  std::uint64_t shard_count() const;

  bool is_open() const { return map_.load() != nullptr; }

  // The pool's figures and its workers' (shard_map_info): the store kind,
  // and each worker's pid, state, traffic and memory, read without sending
  // anything to a worker, from any thread. NONE; or, with nothing filled in,
  // NO_WORKER on a closed pool, BUSY from a signal handler that interrupted
  // a call on this pool, NOT_OWNER in a process forked from the owner.
  ShardError info(PoolInfo* pool, std::span<WorkerInfo> workers = {}) const;

  // Kills and reaps the workers, closes every descriptor and frees the pool
  // (shard_map_destroy); a closed pool answers every call with NO_WORKER.
  // Calls under way on other threads end at once, those waiting on a worker
  // with WORKER_GONE (the workers are killed first), and close returns once
  // every one of them has returned: nothing they use is freed under them.
  // A call made after close began answers NO_WORKER. In a process forked
  // from the owner it signals and reaps nothing, waits for no call, and only
  // releases that process's copies. Closing twice does nothing.
  void close();

  // The pool for the lower layer's functions (shard_map.h); nullptr once
  // closed. Still owned by this Pool: never pass it to shard_map_destroy,
  // nor use it once close() may have begun.
  ShardMap* shard_map() const { return map_.load(); }

 private:
  class Call;
  explicit Pool(ShardMap* map) : map_(map) {}
  std::atomic<ShardMap*> map_{nullptr};
  // The calls under way, which close waits out once `closing_` is set.
  mutable std::atomic<std::uint32_t> calls_{0};
  std::atomic<bool> closing_{false};
};

}  // namespace pipeshard
