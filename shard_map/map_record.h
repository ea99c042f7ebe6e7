// The pool's record: its worker handles, who owns it, and the memory its
// batches keep. The library's own, not installed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "shard_map/worker_link.h"

namespace pipeshard {

namespace detail {
struct EngineMemory;
// Frees every EngineMemory of a pool, from `memory` on (nullptr: nothing).
void engine_memory_free(EngineMemory* memory);
}  // namespace detail

// The pool. `workers[i]` is shard i's handle, in spawn order; a slot is
// nullptr where its worker could not be started.
// `owner_pid` is the process that created the pool: the only one whose
// requests and sweep reach its workers. `next_pool` links the pools that
// this process made and has not destroyed, while `pool_listed`, so that a
// process forked from it can let go of their life pipes.
struct ShardMap {
  std::uint64_t shard_count;
  WorkerHandle** workers;
  pid_t owner_pid = 0;
  bool indexed = false;  // ShardMapOptions::indexed, for shard_map_info.
  bool coalesced = false;  // ShardMapOptions::coalesced.
  ShardMap* next_pool = nullptr;
  bool pool_listed = false;
  // What the engine's batches work in, kept from one call to the next, one
  // for each batch that has run at once: buffers taken and given back on
  // every call would have the allocator consolidate and trim its heap each
  // time, and every page it touched since the workers were forked costs a
  // copy-on-write fault (bench/pool_bench.cpp, batch_get after the rows of a
  // field a call). `spare_memory` lists those not in use, under
  // `memory_lock`; `engine_memory` every one made.
  detail::LinkMutex memory_lock{};
  detail::EngineMemory* spare_memory = nullptr;
  detail::EngineMemory* engine_memory = nullptr;
};

}  // namespace pipeshard
