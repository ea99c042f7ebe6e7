// The program's entry and its exit sweep.
#pragma once

#include <cstdint>

#include "../shard_map/shard_map.h"

inline constexpr std::uint64_t SHARD_COUNT = 4;

// The process-wide pool. Empty until the entry has started every worker, so
// the workers, forked before it is set, never hold it.
extern ShardMap* g_shard_map;

// The exit sweep, registered with atexit: sends SIGKILL to every worker of
// g_shard_map in index order, skipping empty slots, and does not wait for
// them. Does nothing while g_shard_map is empty, and nothing in any process
// but the one that created the pool (a forked child's exit leaves the
// parent's workers alone). Each signal goes through the worker's pidfd, or
// without one only while the worker is still this process's unreaped child,
// so a reused pid is never signalled. Safe to call from a signal handler.
void kill_workers();

// Makes sure descriptors 0, 1 and 2 are open, opening /dev/null on any that
// is closed, so that no descriptor the program makes later takes their
// place. Returns false when one could not be opened. Call it first in main.
bool pipeshard_open_standard_descriptors();

// Starts a pool the way a program should: creates it with `options`, makes it
// g_shard_map and registers kill_workers with atexit (once per process).
// Returns the pool when every worker started. Otherwise the workers that did
// start are killed at once, `*error` (when given) says why (WORKER_GONE for a
// pool that started short), and the result is nullptr.
// REQUIRES: called on the main thread, with g_shard_map not yet set.
ShardMap* pipeshard_start(const ShardMapOptions& options = {}, ShardError* error = nullptr);

// The entry's work: starts the pool with pipeshard_start and loads the seed
// dictionary. Returns the exit status: 0, or 1 when the pool could not be
// started whole or a seed entry could not be sent. Writes nothing to any
// stream.
int pipeshard_main();
