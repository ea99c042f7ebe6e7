// Making and ending a pool's workers: pipes, fork and exec, the descriptors a
// new worker closes, the life pipes that end it with its host (and the
// registry a fork walks to let go of them), kill and reap. The library's own,
// not installed.
#pragma once

#include <sys/types.h>

#include "shard_map/map_record.h"
#include "shard_map/shard_map.h"

namespace pipeshard {

// Creates the request pipe, the reply pipe and the life pipe and starts a
// worker on them as shard_map_create_with does, for `options` (its
// shard_count aside). In the parent, returns the worker's handle, or nullptr
// when the handle, a pipe, the fork or the worker program could not be had
// (whatever was created is closed again and no process is left behind). In a
// forked child, never returns: it runs worker_main. No descriptor it makes
// is below 3.
WorkerHandle* worker_spawn();
WorkerHandle* worker_spawn_with(const ShardMapOptions& options);

namespace detail {

// This process's id, read without a system call in the process that asked
// last; a child, however it was made, asks the kernel once.
pid_t this_process_id();

// shard_map_create_with: the pool's record, a handle for each worker, and the
// workers, each spawned as worker_spawn_with does.
ShardMap* pool_spawn(const ShardMapOptions& options, ShardError* error);

// shard_map_kill_workers. Async-signal-safe.
void pool_kill_workers(const ShardMap* map);

// The processes' part of shard_map_destroy: takes `map` off this process's
// list of pools, kills and reaps each worker (in the owner only), closes what
// each handle holds and frees it, leaving every slot empty.
void pool_release_workers(ShardMap& map);

}  // namespace detail

}  // namespace pipeshard
