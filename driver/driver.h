// The program's entry and its exit sweep.
#pragma once

#include <cstdint>

#include "shard_map/shard_map.h"

inline constexpr std::uint64_t SHARD_COUNT = 4;

// The process-wide pool. Empty until the entry has started every worker, so
// the workers, forked before it is set, never hold it.
extern ShardMap* g_shard_map;

// The exit sweep, registered with atexit: sends SIGKILL to every worker of
// g_shard_map in index order, skipping empty slots, and does not wait for
// them. Does nothing while g_shard_map is empty.
void kill_workers();

// The entry's work: starts the pool, registers the sweep and loads the seed
// dictionary. Returns the exit status: 0, or 1 when the pool could not be
// started whole or a seed entry could not be sent. Writes nothing to any
// stream.
int pipeshard_main();
