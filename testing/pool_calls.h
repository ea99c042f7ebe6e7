// Calls on a Pool that tests share: a key on a given shard, a worker's pid,
// and a signal handler run while a get waits on a stopped worker.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "shard_map/pool.h"

namespace pipeshard {

// The first of "key-0", "key-1", ... that routes to `shard`.
std::string key_on(const Pool& pool, std::uint64_t shard);
// The pid of the pool's worker `shard` (from info()).
pid_t worker_pid(const Pool& pool, std::uint64_t shard);
// Runs `handler` as a SIGALRM handler that interrupts this thread's get of a
// key on worker 0 while that worker is stopped: the get waits 300 ms and
// times out, and the worker runs again after. Fails the test when the get
// answers otherwise.
void interrupt_a_stalled_get(Pool& pool, void (*handler)(int));

}  // namespace pipeshard
