// Pools for tests that run real workers on real pipes, torn down again when
// the test ends, and maps whose workers are pipes the test holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shard_map/pool.h"
#include "shard_map/shard_map_internal.h"

namespace pipeshard {

// Kills and reaps the worker, closes its descriptors and frees the handle.
// Shared by the tests and the benchmarks.
void release_worker(WorkerHandle* worker);
// Kills and reaps every worker of `map` (nullptr: nothing) and releases it
// all, as shard_map_destroy does.
void release_pool(ShardMap* map);

// The first of "key-0", "key-1", ... that routes to `shard`.
std::string key_on(const Pool& pool, std::uint64_t shard);
// The pid of the pool's worker `shard` (from info()).
pid_t worker_pid(const Pool& pool, std::uint64_t shard);
// Runs `handler` as a SIGALRM handler that interrupts this thread's get of a
// key on worker 0 while that worker is stopped: the get waits 300 ms and
// times out, and the worker runs again after. Fails the test when the get
// answers otherwise.
void interrupt_a_stalled_get(Pool& pool, void (*handler)(int));

// A pool for one test: shard_map_create on construction; on destruction every
// worker is killed and reaped, and every descriptor and record released.
class TestPool {
 public:
  explicit TestPool(std::uint64_t count) : map_(shard_map_create(count)) {}
  ~TestPool();
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  ShardMap* get() const { return map_; }
  WorkerHandle& worker(std::uint64_t index) const { return *map_->workers[index]; }

 private:
  ShardMap* map_;
};

// A map whose handles lead to pipes this test holds, with no process behind
// them: what the code under test writes can be read back byte for byte, and
// replies can be planted before a lookup. The handles' pid is the test's
// own, so a stray sweep would be seen at once. `coalesced`: the map moves
// runs of bytes, as a pool made with ShardMapOptions::coalesced does.
class PipeOnlyMap {
 public:
  explicit PipeOnlyMap(std::uint64_t count, bool coalesced = false);
  ~PipeOnlyMap();
  PipeOnlyMap(const PipeOnlyMap&) = delete;
  PipeOnlyMap& operator=(const PipeOnlyMap&) = delete;

  ShardMap* get() { return &map_; }
  // Every byte written so far to shard `index`'s request pipe.
  std::string take_requests(std::uint64_t index);
  // Puts `bytes` into shard `index`'s reply pipe, as if its worker answered.
  // They must fit in the pipe beside what it holds (64 KiB in all).
  void plant_reply(std::uint64_t index, std::string_view bytes);
  // Closes the worker's end of shard `index`'s reply pipe, as a worker that
  // ended would: once what was planted has been read, a wait for more ends
  // at once (WORKER_GONE) rather than at its deadline. Nothing can be planted
  // there afterwards.
  void close_replies(std::uint64_t index);
  // Every byte still in shard `index`'s reply pipe: what the code under test
  // has not read of what was planted.
  std::string take_replies(std::uint64_t index);

 private:
  ShardMap map_;
  std::vector<WorkerHandle> handles_;
  std::vector<WorkerHandle*> slots_;
};

}  // namespace pipeshard
