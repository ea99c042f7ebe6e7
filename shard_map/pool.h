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

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "shard_map.h"

namespace pipeshard {

class Pool {
 public:
  // Starts `options.shard_count` workers and returns the pool once every one
  // of them runs. With the default options each worker keeps a hash index
  // and requests and replies move in runs (ShardMapOptions). Otherwise returns nullopt, with whatever did start already
  // killed, reaped and released, and `*error` (when given) saying why:
  // REFUSED_INPUT for no shards, NO_MEMORY, NO_WORKER_PROGRAM when the
  // worker program (exec_worker) could not be run (worker_program_failure
  // names the path tried), or WORKER_GONE when a worker could not be
  // started. Any thread may open a pool; its workers end with the process,
  // not with the thread (shard_map_create).
  static std::optional<Pool> open(const ShardMapOptions& options = {}, ShardError* error = nullptr);

  // Move-only: one owner closes the pool. A moved-from pool is closed.
  Pool(Pool&& other) noexcept;
  Pool& operator=(Pool&& other) noexcept;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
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
  // for a closed pool, a key holding a zero byte, or no memory to pad a long key.
  std::optional<std::uint64_t> shard_of(std::string_view key) const;

  // The number of shards (0 once closed).
  std::uint64_t shard_count() const;

  bool is_open() const { return map_ != nullptr; }

  // The pool's figures and its workers' (shard_map_info): the store kind,
  // and each worker's pid, state, traffic and memory, read without sending
  // anything to a worker. NONE; or, with nothing filled in, NO_WORKER on a
  // closed pool, BUSY while another call is under way, NOT_OWNER in a
  // process forked from the owner.
  ShardError info(PoolInfo* pool, std::span<WorkerInfo> workers = {}) const;

  // Kills and reaps the workers, closes every descriptor and frees the pool
  // (shard_map_destroy); a closed pool answers every call with NO_WORKER.
  // In a process forked from the owner it signals and reaps nothing and only
  // releases that process's copies. Closing twice does nothing.
  // REQUIRES: no call on this pool is under way.
  void close();

  // The pool for the lower layer's functions (shard_map.h); nullptr once
  // closed. Still owned by this Pool: never pass it to shard_map_destroy.
  ShardMap* shard_map() const { return map_; }

 private:
  explicit Pool(ShardMap* map) : map_(map) {}
  ShardMap* map_ = nullptr;
};

}  // namespace pipeshard
