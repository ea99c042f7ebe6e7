// The program's entry and its exit sweep.
#pragma once

#include "../shard_map/shard_map.h"

namespace pipeshard {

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

// Starts the process-wide pool the way a program should: creates it with
// `options`, makes it g_shard_map and registers kill_workers with atexit
// (once per process). Returns the pool when every worker started. Otherwise
// the workers that did start are killed and reaped and the pool released at
// once, g_shard_map stays as it was, `*error` (when given) says why
// (WORKER_GONE for a pool that started short, NO_WORKER_PROGRAM when the
// worker program could not be run), and the result is nullptr.
// A call while g_shard_map is set fails with BUSY and starts nothing: one
// process-wide pool at a time. (A program that wants pools of its own, or
// to close one, uses pipeshard::Pool.)
ShardMap* pipeshard_start(const ShardMapOptions& options = {}, ShardError* error = nullptr);

// Releases the pool that pipeshard_start made (shard_map_destroy) and empties
// g_shard_map, so that a later pipeshard_start may make another. Does
// nothing while g_shard_map is empty. REQUIRES: no call on it is under way.
void pipeshard_stop();

// The entry's work: starts the plain pool (SHARD_MAP_PLAIN) with
// pipeshard_start and loads the seed dictionary. Returns the exit status: 0, or 1 when the pool could not be
// started whole or a seed entry could not be sent. Writes nothing to any
// stream.
int pipeshard_main();

}  // namespace pipeshard
