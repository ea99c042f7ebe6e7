// The pool's record: its worker handles, who owns it, and the one call slot
// its requests take. The library's own, not installed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "shard_map/worker_link.h"

namespace pipeshard {

namespace detail {
struct EngineMemory;
// Frees what `memory` holds (nullptr: nothing).
void engine_memory_free(EngineMemory* memory);
}  // namespace detail

// The pool. `workers[i]` is shard i's handle, in spawn order; a slot is
// nullptr where its worker could not be started.
// `owner_pid` is the process that created the pool: the only one whose
// requests and sweep reach its workers. `in_call` is non-zero while a request
// is under way (see ShardError::BUSY). `next_pool` links the pools that this
// process made and has not destroyed, while `pool_listed`, so that a process
// forked from it can let go of their life pipes.
struct ShardMap {
  std::uint64_t shard_count;
  WorkerHandle** workers;
  pid_t owner_pid = 0;
  std::uint32_t in_call = 0;
  bool indexed = false;  // ShardMapOptions::indexed, for shard_map_info.
  bool coalesced = false;  // ShardMapOptions::coalesced.
  ShardMap* next_pool = nullptr;
  bool pool_listed = false;
  // What the engine's batches work in, kept from one call to the next (made
  // by the first batch): buffers taken and given back on every call would
  // have the allocator consolidate and trim its heap each time, and every
  // page it touched since the workers were forked costs a copy-on-write
  // fault (bench/pool_bench.cpp, batch_get after the rows of a field a call).
  detail::EngineMemory* engine_memory = nullptr;
};

namespace detail {

// Holds the pool's one call slot for the length of a request.
class CallSlot {
 public:
  explicit CallSlot(ShardMap& map) : in_call_(map.in_call) {
    taken_ = in_call_.exchange(1, std::memory_order_acquire) == 0;
  }
  ~CallSlot() {
    if (taken_) in_call_.store(0, std::memory_order_release);
  }
  CallSlot(const CallSlot&) = delete;
  CallSlot& operator=(const CallSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic_ref<std::uint32_t> in_call_;
  bool taken_;
};

}  // namespace detail

}  // namespace pipeshard
